#pragma once
// A member's local header and its central directory header, written by one routine: the fields
// that both hold are written from one place, so the two can never tell a member differently.
#include <cstdint>
#include <string>
#include <string_view>

namespace pkzip {

struct MemberHeader {
  // Both headers.
  uint16_t version_needed = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t time = 0;  // DOS time and date
  uint16_t date = 0;
  uint32_t crc = 0;
  uint32_t compressed_size = 0;  // kMax32 where the ZIP64 field holds the value
  uint32_t size = 0;
  std::string_view name;
  std::string_view extra;  // the whole extra field
  // The central header only.
  uint16_t version_made_by = 0;
  uint32_t external_attributes = 0;
  uint32_t local_offset = 0;
};

enum class HeaderKind { Local, Central };

// Appends the header of that kind to `out`: no comment, disk 0, no internal attributes. The name
// and the extra field are at most 65,535 bytes each (their lengths are 16-bit fields).
void append_member_header(std::string& out, const MemberHeader& header, HeaderKind kind);

}  // namespace pkzip
