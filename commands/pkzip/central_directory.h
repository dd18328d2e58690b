#pragma once
// The central directory: one header per member, kept as the bytes it was read as, so that an
// update copies every old member's header unchanged (only a moved member's offset changes).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkzip/extra_fields.h"
#include "pkzip/failure.h"

namespace pkzip {

struct CentralEntry {
  size_t position = 0;  // of the header in the directory's bytes
  size_t size = 0;      // of the header with its name, extra field and comment
  std::string_view name;
  std::string_view unicode_name;  // from a Unicode path field, else empty
  bool has_unicode_name = false;
  std::optional<uint32_t> timestamp;  // modification time of an extended timestamp field
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t time = 0;
  uint16_t date = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size_uncompressed = 0;
  uint64_t local_offset = 0;
  // Where the local header offset is stored inside the header, and in how many bytes.
  size_t offset_position = 0;
  size_t offset_width = 4;
  // Where a ZIP64 field that holds all its values (sizes, then offset) repeats an offset that
  // the header holds itself: readers such as libzip check that the two agree.
  std::optional<size_t> offset_copy_position;
};

class CentralDirectory {
 public:
  CentralDirectory() = default;
  // Splits and checks the directory's bytes, which must hold exactly `entry_count` headers.
  static Expected<CentralDirectory> parse(std::vector<char> bytes, uint64_t entry_count);

  const std::vector<CentralEntry>& entries() const { return entries_; }
  // Indexes of the entries in the order of their local headers in the file.
  const std::vector<size_t>& file_order() const { return file_order_; }
  std::string_view header_bytes(const CentralEntry& entry) const {
    return std::string_view(bytes_.data() + entry.position, entry.size);
  }
  std::string_view bytes() const { return std::string_view(bytes_.data(), bytes_.size()); }

 private:
  std::vector<char> bytes_;  // a vector, so that moving it keeps the views into it valid
  std::vector<CentralEntry> entries_;
  std::vector<size_t> file_order_;
};

// A copy of an entry's header whose local header offset says `new_offset`.
std::string header_with_offset(const CentralDirectory& directory, const CentralEntry& entry,
                               uint64_t new_offset);

}  // namespace pkzip
