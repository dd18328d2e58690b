#pragma once
// The end of a ZIP archive as a board receives it: the end record with the archive comment,
// which is the text of a DOS file up to its Ctrl-Z, and maybe transfer padding after it. The
// program's checks and pkzip read and write these by the same rules, so both take them from
// here.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace host {

// Ends a DOS text file: a comment is its file's bytes up to the first one.
inline constexpr char kCtrlZ = 0x1A;

// The bytes that open an end of central directory record ("PK", 5, 6).
inline constexpr std::string_view kEndRecordSignature{"PK\x05\x06", 4};
inline constexpr std::size_t kEndRecordSize = 22;  // without the comment
inline constexpr std::size_t kMostCommentBytes = 0xFFFF;
// Readers look for the end record in this many bytes at the end of a file.
inline constexpr std::size_t kEndRecordSearch = kEndRecordSize + kMostCommentBytes;

// The text of a comment file: its bytes up to the first Ctrl-Z, or all of them.
constexpr std::string_view up_to_ctrl_z(std::string_view bytes) {
  return bytes.substr(0, bytes.find(kCtrlZ));
}

// A place where an end record could start.
struct EndRecordCandidate {
  std::size_t position = 0;  // of its signature, in the bytes looked at
  std::size_t padding = 0;   // bytes after its comment up to the end: transfer padding
};

// Every end record in `tail`, the last bytes of a file (the last kEndRecordSearch of them, or
// the whole file when shorter), whose comment ends where the file ends or is followed only by
// transfer padding: bytes all Ctrl-Z (XMODEM and YMODEM fill their last block with them) or all
// zero (a pipe or a tape fills its last record). Nearest the end first.
std::vector<EndRecordCandidate> end_record_candidates(std::string_view tail);

// Where the archive that `tail` ends ends: the bytes of transfer padding after the comment of
// the end record nearest the end, preferring one whose comment ends the file; 0 when there is
// none or the file ends with its comment.
std::size_t transfer_padding(std::string_view tail);

}  // namespace host
