#pragma once
// The records at the end of an archive: the end of central directory record with the archive
// comment, and the ZIP64 end record and its locator before it when the archive has them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkzip/format/failure.h"

namespace pkzip {

struct EndRecords {
  uint64_t end_offset = 0;   // first byte of the end records (the ZIP64 end record when there)
  uint64_t archive_end = 0;  // where the comment ends: after it, transfer padding to the file's end
  uint64_t eocd_offset = 0;  // the end of central directory record
  uint64_t entry_count = 0;
  uint64_t directory_offset = 0;
  uint64_t directory_size = 0;
  bool zip64 = false;
  std::string record;  // the end record as read, without the comment
  std::string comment;
};

// A place where the end record could start, and where its comment ends (the file's end, or the
// start of the transfer padding after it).
struct EndCandidate {
  uint64_t eocd_offset = 0;
  uint64_t archive_end = 0;
};

// Every place in the last 65,557 bytes of the file where an end record could start and whose
// comment would end exactly at the end of the file, or where only transfer padding follows it
// (bytes all Ctrl-Z or all zero, as XMODEM, YMODEM or a pipe add), nearest the end first.
// Several are possible when a comment holds an end record of its own; none is a refusal with
// the reason (an archive cut short says so).
Expected<std::vector<EndCandidate>> find_end_record_candidates(int fd, uint64_t file_size);

// Reads and checks the end records of `candidate`: one disk, entry counts that agree, a ZIP64
// end record exactly before its locator and agreeing with the end record, and a central
// directory that ends exactly where the end records begin. Directory offsets that are all off
// by the length of a prefix, and a directory that the file lacks bytes of, are told as such.
Expected<EndRecords> read_end_records(int fd, const EndCandidate& candidate);

// The end records for a central directory of `entry_count` entries, `directory_size` bytes, at
// `directory_offset`, with the comment. ZIP64 records are written when a value needs them or
// `keep_zip64` says the archive had them.
std::string end_records(uint64_t entry_count, uint64_t directory_offset, uint64_t directory_size,
                        std::string_view comment, bool keep_zip64);

}  // namespace pkzip
