#include "pkzip/reading/central_directory.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>

#include "pkzip/format/failure.h"
#include "pkzip/format/zip_format.h"

namespace pkzip {
namespace {

static_assert(sizeof(CentralEntry) <= 64, "one per member: keep it small");

constexpr size_t kOffsetField = 42;        // the local header offset inside a central header
constexpr size_t kExtraLengthField = 30;  // the length of the extra block

// What the reading of a central header needs from its fixed part (CentralEntry reads the rest
// when asked).
struct FixedHeader {
  uint32_t signature = 0;
  uint16_t flags = 0, method = 0;
  Zip64Values values;
  uint16_t name_length = 0, extra_length = 0, comment_length = 0;
};

FixedHeader read_fixed_header(ByteReader& in) {
  FixedHeader h;
  h.signature = in.u32();
  in.u16();  // made by
  in.u16();  // needed to extract
  h.flags = in.u16();
  h.method = in.u16();
  in.u16();  // time
  in.u16();  // date
  in.u32();  // CRC-32
  h.values.compressed_size = in.u32();
  h.values.size = in.u32();
  h.name_length = in.u16();
  h.extra_length = in.u16();
  h.comment_length = in.u16();
  h.values.disk = in.u16();
  in.u16();  // internal attributes
  in.u32();  // external attributes
  h.values.local_offset = in.u32();
  return h;
}

Problem parse_entry(std::string_view bytes, size_t position, CentralEntry& entry,
                    std::vector<ExtraField>& fields) {
  ByteReader in(bytes.substr(position));
  FixedHeader h = read_fixed_header(in);
  entry.name = in.bytes(h.name_length);
  std::string_view extra = in.bytes(h.extra_length);
  std::string_view comment = in.bytes(h.comment_length);
  if (h.signature != kCentralHeaderSignature) {
    return "no central header where the directory has one";
  }
  if (!in.ok()) return "its central header runs past the central directory";
  entry.size = static_cast<uint32_t>(in.position());
  entry.flags = h.flags;

  if (entry.name.find('\0') != std::string_view::npos) return "its name holds a NUL byte";
  if (Problem p = split_extra_fields(extra, fields)) return p;
  Zip64Values& values = h.values;
  if (Problem p = apply_zip64_field(fields, true, values)) return p;
  if (values.disk != 0) return "it lies on another disk";
  entry.compressed_size = values.compressed_size;
  entry.size_uncompressed = values.size;
  entry.local_offset = values.local_offset;

  if (const ExtraField* field = find_extra_field(fields, kUnicodePathExtraId)) {
    if (Problem p = unicode_field_text(*field, entry.name, entry.unicode_name)) return p;
    entry.has_unicode_name = true;
  }
  if (const ExtraField* field = find_extra_field(fields, kUnicodeCommentExtraId)) {
    std::string_view unused;
    if (Problem p = unicode_field_text(*field, comment, unused)) return p;
  }
  if (h.method == kMethodStored && (entry.flags & kFlagEncrypted) == 0 &&
      entry.compressed_size != entry.size_uncompressed) {
    return "it is stored, yet its two sizes differ";
  }
  return std::nullopt;
}

// The first entry whose name an earlier entry has, by an open-addressing table of indexes (no
// allocation per name: directories of 20,000 members are read on every update). Each slot keeps
// the name's hash too, so that only names of the same hash are looked at. Filled up to two
// thirds, the table takes half the memory (and so half the cache misses) of one kept half
// empty, for a few more probes.
std::optional<size_t> first_twin(const CentralEntries& entries) {
  struct Slot {
    uint32_t index = UINT32_MAX;
    uint32_t hash = 0;
  };
  size_t slots = 16;
  while (slots < entries.size() + entries.size() / 2) slots *= 2;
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

Expected<CentralDirectory> CentralDirectory::parse(ReadBuffer bytes, uint64_t entry_count) {
  CentralDirectory directory;
  directory.bytes_ = std::move(bytes);
  std::string_view all = directory.bytes_.view();
  if (entry_count > all.size() / kCentralHeaderSize) {
    return refused("the end record counts more members than the central directory can hold");
  }
  directory.entries_.reserve(static_cast<size_t>(entry_count));

  std::vector<ExtraField> fields;
  size_t position = 0;
  for (uint64_t index = 0; index < entry_count; ++index) {
    // Filled here and copied once, rather than zeroed in the vector and then filled.
    CentralEntry entry;
    if (Problem p = parse_entry(all, position, entry, fields)) {
      return refused(member_problem(index, entry.name, *p));
    }
    directory.entries_.push_back(entry);
    position += entry.size;
  }
  if (position != all.size()) {
    return refused("the central directory holds more than the members that the end record counts");
  }

  if (auto twin = first_twin(directory.entries_)) {
    return refused(
        member_problem(*twin, directory.entries_[*twin].name, "another member has the same name"));
  }

  auto& order = directory.file_order_;
  order.resize(directory.entries_.size());
  std::iota(order.begin(), order.end(), uint32_t{0});
  const auto& entries = directory.entries_;
  auto by_offset = [&](uint32_t a, uint32_t b) {
    return entries[a].local_offset < entries[b].local_offset;
  };
  if (!std::is_sorted(order.begin(), order.end(), by_offset)) {
    std::sort(order.begin(), order.end(), by_offset);
  }
  return directory;
}

std::string_view CentralEntry::extra_block() const {
  uint16_t extra_length = ByteReader(header().substr(kExtraLengthField)).u16();
  return header().substr(kCentralHeaderSize + name.size(), extra_length);
}

std::string header_with_offset(const CentralDirectory& directory, const CentralEntry& entry,
                               uint64_t new_offset) {
  std::string header(directory.header_bytes(entry));
  ByteReader in(header);
  FixedHeader h = read_fixed_header(in);
  size_t extra_start = kCentralHeaderSize + h.name_length;
  std::vector<ExtraField> fields;
  // Sound: the directory was checked when it was read.
  split_extra_fields(std::string_view(header).substr(extra_start, h.extra_length), fields);
  bool offset_in_zip64 = h.values.local_offset == kMax32;
  apply_zip64_field(fields, true, h.values);
  if (offset_in_zip64) {
    store_le(header, extra_start + *h.values.offset_position, new_offset, 8);
    return header;
  }
  store_le(header, kOffsetField, new_offset, 4);
  // A ZIP64 field that holds all its values (sizes, then offset) may repeat an offset that the
  // header holds itself: readers such as libzip check that the two agree.
  const ExtraField* zip64 = find_extra_field(fields, kZip64ExtraId);
  constexpr size_t kFullOffset = 16;  // after the two sizes
  if (zip64 != nullptr && zip64->data.size() >= kFullOffset + 8 &&
      ByteReader(zip64->data.substr(kFullOffset)).u64() == h.values.local_offset) {
    store_le(header, extra_start + zip64->data_position + kFullOffset, new_offset, 8);
  }
  return header;
}

}  // namespace pkzip
