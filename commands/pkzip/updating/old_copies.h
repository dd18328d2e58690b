#pragma once
// The copies of a board's former publicity files among an archive's members, which a stamp
// with new publicity takes out. A member is such a copy only when its name has the shape that
// a run gives its copies (8 of A-Z and 0-9, ".", the last three characters of the publicity
// file's DOS path) and its data is that file followed by 0 to 77 zero bytes, or the file with
// its last byte made zero and then 0 to 77 zero bytes (how a run pads its copy). Names, sizes
// and CRC-32s pick the candidates from the central directory; only those are read and
// expanded, and only one whose data is such a copy byte for byte is taken out. A member of the
// shape with any other data, or encrypted, or stored by another method, is kept.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pkzip/format/failure.h"
#include "pkzip/reading/central_directory.h"

namespace pkzip {

// Most zero bytes that a run's copy has after its file's bytes.
inline constexpr uint64_t kMostCopyPadding = 77;

struct OldPublicity {
  std::string named;      // as given on the command line, for what pkzip says
  std::string extension;  // the last three characters of its DOS path, upper-cased
  std::string bytes;      // the file's contents
};

// Reads the old publicity file at `path` (a plain file, as a file to add is read), named
// `dos_path` on the command line.
Expected<OldPublicity> read_old_publicity(const std::filesystem::path& path,
                                          std::string dos_path);

// Whether `name` has the shape of a copy with that extension.
bool has_copy_shape(std::string_view name, std::string_view extension);

struct OldCopy {
  size_t entry = 0;  // index into the directory
  size_t file = 0;   // index into the old publicity files
};

// Candidates from the directory alone: the name's shape, then the size and the CRC-32 of one
// of the two forms. Each member once, with the first old file it may be a copy of.
std::vector<OldCopy> copy_candidates(const CentralDirectory& directory,
                                     const std::vector<OldPublicity>& files);

// The candidates whose data, read at their local records in the file open at `fd`, is a copy
// byte for byte. The local records must have been checked (read_archive's must_check).
Expected<std::vector<OldCopy>> find_old_copies(int fd, const CentralDirectory& directory,
                                               const std::vector<OldPublicity>& files);

}  // namespace pkzip
