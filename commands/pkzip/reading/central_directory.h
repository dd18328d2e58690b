#pragma once
// The central directory: one header per member, kept as the bytes it was read as, so that an
// update copies every old member's header unchanged (only a moved member's offset changes).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkzip/format/extra_fields.h"
#include "pkzip/format/failure.h"
#include "pkzip/format/zip_format.h"
#include "pkzip/reading/archive_file.h"
#include "pkzip/reading/large_memory.h"

namespace pkzip {

// One per member, so kept small: a directory of 20,000 members is read on every update. The
// fixed fields that only the checked members need are read from the header when asked for, and
// so are the extended timestamp and where the offset lives.
struct CentralEntry {
  std::string_view name;          // in the directory's bytes, right after the fixed header
  std::string_view unicode_name;  // from a Unicode path field, else empty
  uint64_t compressed_size = 0;
  uint64_t size_uncompressed = 0;
  uint64_t local_offset = 0;
  uint32_t size = 0;  // of the header with its name, extra field and comment
  uint16_t flags = 0;
  bool has_unicode_name = false;

  std::string_view header() const { return {name.data() - kCentralHeaderSize, size}; }
  std::string_view extra_block() const;
  // At their places in the fixed header.
  uint16_t method() const { return ByteReader(header().substr(10)).u16(); }
  uint16_t time() const { return ByteReader(header().substr(12)).u16(); }
  uint16_t date() const { return ByteReader(header().substr(14)).u16(); }
  uint32_t crc() const { return ByteReader(header().substr(16)).u32(); }
};

using CentralEntries = std::vector<CentralEntry, LargeAllocator<CentralEntry>>;

class CentralDirectory {
 public:
  CentralDirectory() = default;
  // Splits and checks the directory's bytes, which must hold exactly `entry_count` headers.
  static Expected<CentralDirectory> parse(ReadBuffer bytes, uint64_t entry_count);

  const CentralEntries& entries() const { return entries_; }
  // Indexes of the entries in the order of their local headers in the file.
  const std::vector<uint32_t>& file_order() const { return file_order_; }
  std::string_view header_bytes(const CentralEntry& entry) const { return entry.header(); }
  std::string_view bytes() const { return bytes_.view(); }

 private:
  ReadBuffer bytes_;
  CentralEntries entries_;
  std::vector<uint32_t> file_order_;
};

// A copy of an entry's header whose local header offset says `new_offset`.
std::string header_with_offset(const CentralDirectory& directory, const CentralEntry& entry,
                               uint64_t new_offset);

}  // namespace pkzip
