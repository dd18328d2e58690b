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
  uint64_t eocd_offset = 0;  // the end of central directory record
  uint64_t entry_count = 0;
  uint64_t directory_offset = 0;
  uint64_t directory_size = 0;
  bool zip64 = false;
  std::string record;  // the end record as read, without the comment
  std::string comment;
};

// Every place in the last 65,557 bytes of the file where an end record could start and whose
// comment would end exactly at the end of the file, nearest the end first. Several are possible
// when a comment holds an end record of its own; none is a refusal with the reason.
Expected<std::vector<uint64_t>> find_end_record_candidates(int fd, uint64_t file_size);

// Reads and checks the end records whose end record is at `eocd_offset`: one disk, entry counts
// that agree, a ZIP64 end record exactly before its locator and agreeing with the end record, and a
// central directory that ends exactly where the end records begin.
Expected<EndRecords> read_end_records(int fd, uint64_t file_size, uint64_t eocd_offset);

// The end records for a central directory of `entry_count` entries, `directory_size` bytes, at
// `directory_offset`, with the comment. ZIP64 records are written when a value needs them or
// `keep_zip64` says the archive had them.
std::string end_records(uint64_t entry_count, uint64_t directory_offset, uint64_t directory_size,
                        std::string_view comment, bool keep_zip64);

}  // namespace pkzip
