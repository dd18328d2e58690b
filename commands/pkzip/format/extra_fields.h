#pragma once
// The extra fields of a local or central header: their framing, the ZIP64 sizes and offset,
// and the Info-ZIP Unicode name and comment.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkzip/format/failure.h"

namespace pkzip {

struct ExtraField {
  uint16_t id = 0;
  std::string_view data;
  size_t data_position = 0;  // where `data` starts inside the extra block
};

// Splits an extra block into fields. Sound blocks hold whole fields, at most one of each kind
// that pkzip reads, and may end with fewer than four zero bytes of padding (some writers align
// with them).
Problem split_extra_fields(std::string_view block, std::vector<ExtraField>& fields);

const ExtraField* find_extra_field(const std::vector<ExtraField>& fields, uint16_t id);

// The values of a header, with those that its ZIP64 field holds filled in. A 32-bit field of
// 0xFFFFFFFF (16-bit 0xFFFF for the disk) means that the ZIP64 field has the value, in the
// order size, compressed size, local header offset, disk.
struct Zip64Values {
  uint64_t size = 0;
  uint64_t compressed_size = 0;
  uint64_t local_offset = 0;
  uint32_t disk = 0;
  // Where the local header offset lives inside the extra block, when it is in the ZIP64 field.
  std::optional<size_t> offset_position;
};
Problem apply_zip64_field(const std::vector<ExtraField>& fields, bool has_offset_and_disk,
                          Zip64Values& values);

// The modification time (Unix seconds) of an Info-ZIP extended timestamp field, when there is one.
std::optional<uint32_t> timestamp_mtime(const std::vector<ExtraField>& fields);

// The UTF-8 text of an Info-ZIP Unicode name or comment field: version 1, with the CRC-32 of
// the header's own text. A field that disagrees with its header is a problem.
Problem unicode_field_text(const ExtraField& field, std::string_view header_text,
                           std::string_view& utf8);

}  // namespace pkzip
