#pragma once
// DOS names pinned to host files. A run pins the names of the folder it works through, so that
// each name keeps the file it named when the run listed it while uploads arrive around it (a
// new long name can take an alias that an older file had), and it hands the pin of the archive
// in hand to the commands it starts, which then find that file without reading its folder.
//
// Handed on in the environment: DOS_PINNED_NAMES=NAME:HEX;NAME:HEX;... where NAME is the 8.3
// name and HEX the host path's bytes in hexadecimal (an 8.3 name holds no ":" or ";"). The
// archive in hand is handed on as NAME:HEX:DEVICE.INODE.BIRTH:KEYHEX: the identity of the file
// the run holds (decimal numbers), so that its commands act on that file or on none, and the
// host path of the board's key (hexadecimal), which seals the stamp journal of its folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/system/synced_file.h"

namespace host {

struct PinnedName {
  std::string dos_name;              // 8.3, upper case, code page 850
  std::filesystem::path host_path;   // absolute, of a file that is not hidden
  // The archive in hand only: the file the run holds, and the board's key (absolute).
  std::optional<FileIdentity> identity{};
  std::filesystem::path key_path{};
  bool operator==(const PinnedName&) const = default;
};

inline constexpr std::string_view kPinnedNamesVariable = "DOS_PINNED_NAMES";

// "DOS_PINNED_NAMES=..." for an environment.
std::string pinned_names_entry(const std::vector<PinnedName>& pins);

// The pins of a DOS_PINNED_NAMES value. Malformed entries are left out, and so is any pin that
// a run could not have made: a relative host path, one with "." or ".." in it, a hidden file.
std::vector<PinnedName> parse_pinned_names(std::string_view value);

}  // namespace host
