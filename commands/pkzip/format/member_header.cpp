/*
 * Turns one MemberHeader into the bytes of either header kind in a single pass, with the
 * central-only fields slotted in at their places in the record.
 */
#include "pkzip/format/member_header.h"

#include "pkzip/format/zip_format.h"

namespace pkzip {

void append_member_header(std::string& out, const MemberHeader& header, HeaderKind kind) {
  bool central = kind == HeaderKind::Central;
  ByteWriter w(out);
  w.u32(central ? kCentralHeaderSignature : kLocalHeaderSignature);
  if (central) w.u16(header.version_made_by);
  w.u16(header.version_needed);
  w.u16(header.flags);
  w.u16(header.method);
  w.u16(header.time);
  w.u16(header.date);
  w.u32(header.crc);
  w.u32(header.compressed_size);
  w.u32(header.size);
  // Callers keep both lengths within 16 bits: 65,536 would be stored as 0 while all the bytes
  // still follow.
  w.u16(static_cast<uint16_t>(header.name.size()));
  w.u16(static_cast<uint16_t>(header.extra.size()));
  if (central) {
    w.u16(0);  // comment
    w.u16(0);  // disk
    w.u16(0);  // internal attributes
    w.u32(header.external_attributes);
    w.u32(header.local_offset);
  }
  w.bytes(header.name);
  w.bytes(header.extra);
}

}  // namespace pkzip
