/*
 * Splits a header's extra block into fields and reads the kinds that matter here: ZIP64 values,
 * Unicode names and comments, and timestamps. split_extra_fields comes first; the other functions
 * look fields up in its list or take one from it. The fields are views, so the block must outlive
 * them.
 */
#include "pkzip/format/extra_fields.h"

#include <zlib.h>

#include <algorithm>
#include <iterator>

#include "pkzip/format/zip_format.h"

namespace pkzip {

Problem split_extra_fields(std::string_view block, std::vector<ExtraField>& fields) {
  fields.clear();
  // Other fields may repeat, but of those that pkzip reads, two would leave it unclear which
  // one holds.
  constexpr uint16_t kReadOnce[] = {kZip64ExtraId, kUnicodePathExtraId, kUnicodeCommentExtraId,
                                    kTimestampExtraId};
  // One bit per entry of kReadOnce. A repeat is reported only after the loop, so a broken field is
  // named first.
  unsigned seen = 0;
  bool repeated = false;
  ByteReader in(block);
  while (in.remaining() >= 4) {
    ExtraField field;
    field.id = in.u16();
    uint16_t length = in.u16();
    field.data_position = in.position();
    if (length > in.remaining()) return "an extra field runs past the end of its block";
    field.data = in.bytes(length);
    fields.push_back(field);
    for (unsigned kind = 0; kind < std::size(kReadOnce); ++kind) {
      if (field.id != kReadOnce[kind]) continue;
      repeated = repeated || (seen & (1u << kind)) != 0;
      seen |= 1u << kind;
    }
  }
  std::string_view rest = in.bytes(in.remaining());
  // Fewer than 4 bytes are left here, too few for a field header; zeros pass as padding.
  if (std::any_of(rest.begin(), rest.end(), [](char c) { return c != 0; })) {
    return "an extra block ends in a piece of a field";
  }
  if (repeated) return "an extra block holds two fields of a kind that may occur once";
  return std::nullopt;
}

const ExtraField* find_extra_field(const std::vector<ExtraField>& fields, uint16_t id) {
  for (const ExtraField& field : fields) {
    if (field.id == id) return &field;
  }
  return nullptr;
}

Problem apply_zip64_field(const std::vector<ExtraField>& fields, bool has_offset_and_disk,
                          Zip64Values& values) {
  bool need_size = values.size == kMax32;
  bool need_compressed = values.compressed_size == kMax32;
  bool need_offset = has_offset_and_disk && values.local_offset == kMax32;
  bool need_disk = has_offset_and_disk && values.disk == kMax16;
  if (!need_size && !need_compressed && !need_offset && !need_disk) return std::nullopt;

  const ExtraField* field = find_extra_field(fields, kZip64ExtraId);
  if (field == nullptr) return "a header says its sizes are in a ZIP64 field that is not there";
  ByteReader in(field->data);
  // The field holds just the values whose header slots are filled with ones, in this order, so the
  // reads must not be rearranged. If only the compressed size and the offset are left to it and
  // the field comes first, the offset lies at 4 + 8 = 12 in the block.
  if (need_size) values.size = in.u64();
  if (need_compressed) values.compressed_size = in.u64();
  if (need_offset) {
    values.offset_position = field->data_position + in.position();
    values.local_offset = in.u64();
  }
  if (need_disk) values.disk = in.u32();
  if (!in.ok()) return "a ZIP64 field is too short for the values that its header leaves to it";
  return std::nullopt;
}

std::optional<uint32_t> timestamp_mtime(const std::vector<ExtraField>& fields) {
  const ExtraField* field = find_extra_field(fields, kTimestampExtraId);
  if (field == nullptr) return std::nullopt;
  ByteReader in(field->data);
  std::string_view flags = in.bytes(1);
  uint32_t mtime = in.u32();
  // With bit 0 clear, the four bytes read are not a modification time.
  if (!in.ok() || (flags[0] & 1) == 0) return std::nullopt;
  return mtime;
}

Problem unicode_field_text(const ExtraField& field, std::string_view header_text,
                           std::string_view& utf8) {
  ByteReader in(field.data);
  std::string_view version = in.bytes(1);
  uint32_t crc = in.u32();
  if (!in.ok() || version[0] != 1) return "a Unicode name or comment field has an unknown layout";
  // The field carries the CRC of the header text it was made for, so a name changed without its
  // field is caught here.
  uint32_t header_crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(header_text.data()),
                                  static_cast<uInt>(header_text.size())));
  if (crc != header_crc) return "a Unicode name or comment field belongs to another text";
  utf8 = in.bytes(in.remaining());
  return std::nullopt;
}

}  // namespace pkzip
