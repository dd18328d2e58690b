/*
 * Turns the raw bytes of a central directory into checked entries, and patches a header's offset
 * when its member moves. parse takes the headers one after another through parse_entry, each
 * starting where the last one ended, then refuses repeated names and builds the order by local
 * offset. Names in the entries are views into the directory's own bytes. parse_entry also notes
 * where each header stores its offset, so that header_with_offset can overwrite just those bytes.
 */
#include "pkzip/central_directory.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>

#include "pkzip/member_problem.h"
#include "pkzip/zip_format.h"

namespace pkzip {
namespace {

constexpr size_t kOffsetField = 42;  // the local header offset inside a central header

Problem parse_entry(std::string_view bytes, size_t position, CentralEntry& entry,
                    std::vector<ExtraField>& fields) {
  ByteReader in(bytes.substr(position));
  uint32_t signature = in.u32();
  in.u16();  // made by
  in.u16();  // needed to extract
  entry.flags = in.u16();
  entry.method = in.u16();
  entry.time = in.u16();
  entry.date = in.u16();
  entry.crc = in.u32();
  Zip64Values values;
  values.compressed_size = in.u32();
  values.size = in.u32();
  uint16_t name_length = in.u16();
  uint16_t extra_length = in.u16();
  uint16_t comment_length = in.u16();
  values.disk = in.u16();
  in.u16();  // internal attributes
  in.u32();  // external attributes
  values.local_offset = in.u32();
  entry.name = in.bytes(name_length);
  std::string_view extra = in.bytes(extra_length);
  std::string_view comment = in.bytes(comment_length);
  // The reads above run unchecked; in.ok() answers for them together. The name is already set, so
  // that parse can pass it on with the refusal.
  if (signature != kCentralHeaderSignature) return "no central header where the directory has one";
  if (!in.ok()) return "its central header runs past the central directory";
  entry.position = position;
  entry.size = in.position();

  if (entry.name.find('\0') != std::string_view::npos) return "its name holds a NUL byte";
  if (Problem p = split_extra_fields(extra, fields)) return p;
  // Taken before apply_zip64_field, which overwrites the kMax32 marker with the real offset.
  bool offset_in_zip64 = values.local_offset == kMax32;
  if (Problem p = apply_zip64_field(fields, true, values)) return p;
  if (values.disk != 0) return "it lies on another disk";
  entry.compressed_size = values.compressed_size;
  entry.size_uncompressed = values.size;
  entry.local_offset = values.local_offset;
  if (offset_in_zip64) {
    // The ZIP64 position counts from the start of the extra block, which follows the fixed header
    // and the name. With a name of 8 bytes and a ZIP64 field that comes first and holds only the
    // offset, that is 46 + 8 + 4 = 58.
    entry.offset_position = kCentralHeaderSize + name_length + *values.offset_position;
    entry.offset_width = 8;
  } else {
    entry.offset_position = kOffsetField;
    entry.offset_width = 4;
    const ExtraField* zip64 = find_extra_field(fields, kZip64ExtraId);
    constexpr size_t kFullOffset = 16;  // after the two sizes
    if (zip64 != nullptr && zip64->data.size() >= kFullOffset + 8 &&
        ByteReader(zip64->data.substr(kFullOffset)).u64() == values.local_offset) {
      entry.offset_copy_position = kCentralHeaderSize + name_length + zip64->data_position + kFullOffset;
    }
  }

  entry.timestamp = timestamp_mtime(fields);
  if (const ExtraField* field = find_extra_field(fields, kUnicodePathExtraId)) {
    if (Problem p = unicode_field_text(*field, entry.name, entry.unicode_name)) return p;
    entry.has_unicode_name = true;
  }
  if (const ExtraField* field = find_extra_field(fields, kUnicodeCommentExtraId)) {
    std::string_view unused;
    if (Problem p = unicode_field_text(*field, comment, unused)) return p;
  }
  // Encrypted members are exempt because encryption adds bytes of its own to the stored data.
  if (entry.method == kMethodStored && (entry.flags & kFlagEncrypted) == 0 &&
      entry.compressed_size != entry.size_uncompressed) {
    return "it is stored, yet its two sizes differ";
  }
  return std::nullopt;
}

// The first entry whose name an earlier entry has, by an open-addressing table of indexes (no
// allocation per name: directories of 20,000 members are read on every update). Each slot keeps
// the name's hash too, so that only names of the same hash are looked at.
std::optional<size_t> first_twin(const std::vector<CentralEntry>& entries) {
  struct Slot {
    uint32_t index = UINT32_MAX;
    uint32_t hash = 0;
  };
  // A power of two lets `& (slots - 1)` wrap the index, and at least half the slots stay empty, so
  // a probe always ends. 20,000 entries get 65,536 slots.
  size_t slots = 16;
  while (slots < entries.size() * 2) slots *= 2;
  std::vector<Slot> table(slots);
  std::hash<std::string_view> hash;
  for (size_t index = 0; index < entries.size(); ++index) {
    size_t full = hash(entries[index].name);
    auto tag = static_cast<uint32_t>(full >> 32);
    for (size_t slot = full & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
      Slot& s = table[slot];
      if (s.index == UINT32_MAX) {
        s = {static_cast<uint32_t>(index), tag};
        break;
      }
      if (s.hash == tag && entries[s.index].name == entries[index].name) return index;
    }
  }
  return std::nullopt;
}

}  // namespace

Expected<CentralDirectory> CentralDirectory::parse(std::vector<char> bytes, uint64_t entry_count) {
  CentralDirectory directory;
  // Moved in before the view is taken, since the names parsed below point into bytes_.
  directory.bytes_ = std::move(bytes);
  std::string_view all(directory.bytes_.data(), directory.bytes_.size());
  // Checked before the reserve, so that a false count cannot ask for a huge allocation: 100 bytes
  // hold at most 2 headers of 46.
  if (entry_count > all.size() / kCentralHeaderSize) {
    return refused("the end record counts more members than the central directory can hold");
  }
  directory.entries_.reserve(static_cast<size_t>(entry_count));

  std::vector<ExtraField> fields;
  size_t position = 0;
  for (uint64_t index = 0; index < entry_count; ++index) {
    CentralEntry& entry = directory.entries_.emplace_back();
    if (Problem p = parse_entry(all, position, entry, fields)) {
      return refused(member_problem(index, entry.name, *p));
    }
    position += entry.size;
  }
  if (position != all.size()) {
    return refused("the central directory holds more than the members that the end record counts");
  }

  // Names are compared byte for byte, so `A.TXT` and `a.txt` are two members.
  if (auto twin = first_twin(directory.entries_)) {
    return refused(
        member_problem(*twin, directory.entries_[*twin].name, "another member has the same name"));
  }

  // Sorting indexes leaves the entries themselves in directory order. Local offsets 0, 900, 400
  // give the order 0, 2, 1.
  auto& order = directory.file_order_;
  order.resize(directory.entries_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const auto& entries = directory.entries_;
  auto by_offset = [&](size_t a, size_t b) {
    return entries[a].local_offset < entries[b].local_offset;
  };
  if (!std::is_sorted(order.begin(), order.end(), by_offset)) {
    std::sort(order.begin(), order.end(), by_offset);
  }
  return directory;
}

std::string header_with_offset(const CentralDirectory& directory, const CentralEntry& entry,
                               uint64_t new_offset) {
  std::string header(directory.header_bytes(entry));
  // The width is kept, so a new offset for a 4-byte slot must fit in 4 bytes.
  store_le(header, entry.offset_position, new_offset, entry.offset_width);
  if (entry.offset_copy_position) store_le(header, *entry.offset_copy_position, new_offset, 8);
  return header;
}

}  // namespace pkzip
