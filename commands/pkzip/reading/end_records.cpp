#include "pkzip/reading/end_records.h"

#include <algorithm>

#include "pkzip/format/zip_format.h"
#include "pkzip/reading/archive_file.h"

namespace pkzip {
namespace {

// A 32-bit or 16-bit field of the end record either holds the value or says "see ZIP64".
bool agrees(uint64_t field, uint64_t max, uint64_t zip64_value) {
  // With max 65,535 and a ZIP64 count of 70,000, a field of 65,535 agrees and one of 4,464 (70,000
  // cut to 16 bits) does not.
  return field == max || field == zip64_value;
}

struct PlainEnd {
  uint16_t disk, directory_disk, entries_on_disk, entries;
  uint32_t directory_size, directory_offset;
  uint16_t comment_length;
};

PlainEnd parse_plain_end(std::string_view record) {
  ByteReader in(record);
  in.u32();
  PlainEnd end{};
  end.disk = in.u16();
  end.directory_disk = in.u16();
  end.entries_on_disk = in.u16();
  end.entries = in.u16();
  end.directory_size = in.u32();
  end.directory_offset = in.u32();
  end.comment_length = in.u16();
  return end;
}

// Counts of 65,535 are also what a writer puts there for exactly that many members without
// ZIP64 records (Info-ZIP zip and Python's zipfile do): the central directory then tells, as it
// must hold exactly that many headers. The other fields at all ones have no such reading.
bool needs_zip64(const PlainEnd& end) {
  return end.disk == kMax16 || end.directory_disk == kMax16 || end.directory_size == kMax32 ||
         end.directory_offset == kMax32;
}

Status read_zip64_end(int fd, uint64_t eocd_offset, const PlainEnd& plain, EndRecords& out) {
  std::string locator;
  // The caller has checked that a locator and a ZIP64 end record fit before eocd_offset, so this
  // subtraction cannot wrap.
  if (auto read = read_exactly(fd, eocd_offset - kZip64LocatorSize, kZip64LocatorSize, locator);
      !read) {
    return read;
  }
  ByteReader loc(locator);
  loc.u32();
  uint32_t end_disk = loc.u32();
  uint64_t zip64_end_offset = loc.u64();
  uint32_t total_disks = loc.u32();
  if (end_disk != 0 || total_disks > 1) return refused("the archive spans several disks");
  // The offset comes from the file, so the sum is checked for overflow; it must then equal the
  // locator's start, which also puts the record read below inside the file.
  uint64_t zip64_end_stop = 0;
  if (!add_checked(zip64_end_offset, kZip64EndSize, zip64_end_stop) ||
      zip64_end_stop != eocd_offset - kZip64LocatorSize) {
    return refused("the ZIP64 end record is not right before its locator");
  }

  std::string record;
  if (auto read = read_exactly(fd, zip64_end_offset, kZip64EndSize, record); !read) return read;
  ByteReader in(record);
  uint32_t signature = in.u32();
  uint64_t record_size = in.u64();
  in.u16();  // made by
  in.u16();  // needed to extract
  uint32_t disk = in.u32();
  uint32_t directory_disk = in.u32();
  uint64_t entries_on_disk = in.u64();
  uint64_t entries = in.u64();
  uint64_t directory_size = in.u64();
  uint64_t directory_offset = in.u64();
  if (signature != kZip64EndSignature) {
    return refused("the ZIP64 locator points at no ZIP64 end record");
  }
  if (record_size != kZip64EndRecordSizeField) {
    return refused("the ZIP64 end record has a size that pkzip does not know");
  }
  if (disk != 0 || directory_disk != 0 || entries_on_disk != entries) {
    return refused("the archive spans several disks");
  }
  if (!agrees(plain.disk, kMax16, 0) || !agrees(plain.directory_disk, kMax16, 0) ||
      !agrees(plain.entries_on_disk, kMax16, entries) || !agrees(plain.entries, kMax16, entries) ||
      !agrees(plain.directory_size, kMax32, directory_size) ||
      !agrees(plain.directory_offset, kMax32, directory_offset)) {
    return refused("the end record and the ZIP64 end record disagree");
  }
  out.zip64 = true;
  // The directory must now end where the ZIP64 record starts, not at the plain end record;
  // read_end_records measures against this.
  out.end_offset = zip64_end_offset;
  out.entry_count = entries;
  out.directory_size = directory_size;
  out.directory_offset = directory_offset;
  return done();
}

// Why a file holds no end record: an archive cut short says how much of it is missing, as far
// as its local records tell (each central header takes at least its fixed part and the name
// that its local header gives).
std::string without_end_record(int fd, uint64_t file_size) {
  const std::string kNone = "there is no end of central directory record";
  std::string head;
  if (!read_exactly(fd, 0, static_cast<size_t>(std::min<uint64_t>(file_size, 4)), head)) {
    return kNone;
  }
  uint64_t at = head == kSpanningMarker || head == kOnePartMarker ? 4 : 0;
  std::vector<uint64_t> name_lengths;
  std::string fixed;
  while (at + 4 <= file_size) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(kLocalHeaderSize, file_size - at));
    if (!read_exactly(fd, at, length, fixed)) return kNone;
    ByteReader in(fixed);
    if (in.u32() != kLocalHeaderSignature) break;
    if (length < kLocalHeaderSize) {
      return "it is cut short within its members: its central directory and end record are missing";
    }
    in.skip(2);
    uint16_t flags = in.u16();
    in.skip(10);
    uint32_t compressed = in.u32();
    in.skip(4);
    uint16_t name_length = in.u16();
    uint16_t extra_length = in.u16();
    // Where a member's data ends is told only after it, or in a ZIP64 field: no count then.
    if ((flags & kFlagDescriptor) || compressed == kMax32) return kNone;
    uint64_t next = at + kLocalHeaderSize + name_length + extra_length + compressed;
    if (next > file_size) {
      return "it is cut short within its members: its central directory and end record are missing";
    }
    name_lengths.push_back(name_length);
    at = next;
  }
  if (name_lengths.empty()) return kNone;

  // The central headers that are there, whole or in part.
  uint64_t missing = 0;
  size_t headers = 0;
  while (at < file_size && headers < name_lengths.size()) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(kCentralHeaderSize, file_size - at));
    if (!read_exactly(fd, at, length, fixed)) return kNone;
    std::string_view signature = std::string_view(fixed).substr(0, 4);
    if (signature != kCentralHeaderSignatureBytes.substr(0, signature.size())) return kNone;
    uint64_t size = kCentralHeaderSize + name_lengths[headers];
    if (length == kCentralHeaderSize) {
      ByteReader in(std::string_view(fixed).substr(28));
      size = kCentralHeaderSize + in.u16() + in.u16() + in.u16();
    }
    ++headers;
    if (at + size > file_size) {
      missing += at + size - file_size;
      at = file_size;
      break;
    }
    at += size;
  }
  if (at != file_size) return kNone;  // other bytes after the members or the headers
  for (size_t k = headers; k < name_lengths.size(); ++k) {
    missing += kCentralHeaderSize + name_lengths[k];
  }
  if (missing == 0) return "it is cut short: its end record is missing";
  return "it is cut short: its end record and at least " + std::to_string(missing) +
         " bytes of its central directory are missing";
}

// Whether the `size` bytes at `offset` are exactly `count` central headers, one after another.
bool holds_central_headers(int fd, uint64_t offset, uint64_t size, uint64_t count) {
  std::string fixed;
  uint64_t at = offset;
  for (uint64_t k = 0; k < count; ++k) {
    if (at + kCentralHeaderSize > offset + size) return false;
    if (!read_exactly(fd, at, kCentralHeaderSize, fixed)) return false;
    ByteReader in(fixed);
    if (in.u32() != kCentralHeaderSignature) return false;
    in.skip(24);
    at += kCentralHeaderSize + in.u16() + in.u16() + in.u16();
  }
  return at == offset + size;
}

}  // namespace

Expected<std::vector<EndCandidate>> find_end_record_candidates(int fd, uint64_t file_size) {
  if (file_size == 0) return refused("the file is empty");
  if (file_size < kEndSize) return refused("the file is too short to be a ZIP archive");
  size_t tail_length = static_cast<size_t>(std::min<uint64_t>(file_size, kEndSearch));
  uint64_t tail_offset = file_size - tail_length;
  std::string tail;
  if (auto read = read_exactly(fd, tail_offset, tail_length, tail); !read) return read.failure();

  std::vector<EndCandidate> candidates;
  for (const host::EndRecordCandidate& found : host::end_record_candidates(tail)) {
    candidates.push_back({tail_offset + found.position, file_size - found.padding});
  }
  if (!candidates.empty()) return candidates;
  std::string_view searched = std::string_view(tail).substr(0, tail_length - kEndSize + 4);
  if (searched.find(kEndRecordSignature) != std::string_view::npos) {
    return refused("the archive comment does not end where the file ends");
  }
  return refused(without_end_record(fd, file_size));
}

Expected<EndRecords> read_end_records(int fd, const EndCandidate& candidate) {
  uint64_t eocd_offset = candidate.eocd_offset;
  std::string record;
  if (auto read = read_exactly(fd, eocd_offset, candidate.archive_end - eocd_offset, record);
      !read) {
    return read.failure();
  }
  PlainEnd plain = parse_plain_end(record);
  EndRecords out;
  out.eocd_offset = eocd_offset;
  out.archive_end = candidate.archive_end;
  out.record = record.substr(0, kEndSize);
  out.comment = record.substr(kEndSize, plain.comment_length);

  // A locator's signature right before the end record is a locator to every reader, also where
  // no ZIP64 end record would fit before it (a prefix may end so): then it is refused.
  bool has_locator = false;
  if (eocd_offset >= kZip64LocatorSize) {
    std::string signature;
    if (auto read = read_exactly(fd, eocd_offset - kZip64LocatorSize, 4, signature); !read) {
      return read.failure();
    }
    has_locator = ByteReader(signature).u32() == kZip64LocatorSignature;
  }
  if (has_locator) {
    if (auto zip64 = read_zip64_end(fd, eocd_offset, plain, out); !zip64) return zip64.failure();
  } else {
    if (needs_zip64(plain)) {
      return refused("the end record calls for ZIP64 records that are not there");
    }
    if (plain.disk != 0 || plain.directory_disk != 0 || plain.entries_on_disk != plain.entries) {
      return refused("the archive spans several disks");
    }
    out.end_offset = eocd_offset;
    out.entry_count = plain.entries;
    out.directory_size = plain.directory_size;
    out.directory_offset = plain.directory_offset;
  }

  uint64_t directory_end = 0;
  if (!add_checked(out.directory_offset, out.directory_size, directory_end) ||
      directory_end > out.end_offset) {
    return refused("the central directory runs into the end records");
  }
  if (directory_end < out.end_offset) {
    // A prefix put before the archive by a tool that left the offsets as they were: the
    // directory is there, all of it, that many bytes further on.
    uint64_t shift = out.end_offset - directory_end;
    if (out.entry_count > 0 && holds_central_headers(fd, out.directory_offset + shift,
                                                     out.directory_size, out.entry_count)) {
      return refused("its offsets are off by " + std::to_string(shift) +
                     " bytes (a prefix added without adjusting them)");
    }
    return refused("there are stray bytes between the central directory and the end records");
  }
  if (out.entry_count > out.directory_size / kCentralHeaderSize) {
    return refused("the end record counts more members than the central directory can hold");
  }
  return out;
}

std::string end_records(uint64_t entry_count, uint64_t directory_offset, uint64_t directory_size,
                        std::string_view comment, bool keep_zip64) {
  // All ones is the marker for "see ZIP64", so the limits use >=: 65,535 members already get ZIP64
  // records, 65,534 do not unless something else calls for them.
  bool zip64 =
      keep_zip64 || entry_count >= kMax16 || directory_size >= kMax32 || directory_offset >= kMax32;
  std::string out;
  ByteWriter w(out);
  if (zip64) {
    // The ZIP64 record is taken to follow the directory directly, so the caller must place these
    // bytes right at the directory's end for the locator to point at it.
    uint64_t zip64_end_offset = directory_offset + directory_size;
    w.u32(kZip64EndSignature);
    w.u64(kZip64EndRecordSizeField);
    w.u16(kVersionZip64);  // made by MS-DOS, format 4.5
    w.u16(kVersionZip64);
    w.u32(0);
    w.u32(0);
    w.u64(entry_count);
    w.u64(entry_count);
    w.u64(directory_size);
    w.u64(directory_offset);
    w.u32(kZip64LocatorSignature);
    w.u32(0);
    w.u64(zip64_end_offset);
    w.u32(1);
  }
  // With keep_zip64 and small values the plain fields hold the real numbers beside the ZIP64 ones,
  // which agrees accepts on the next read.
  uint16_t entries16 = entry_count >= kMax16 ? kMax16 : static_cast<uint16_t>(entry_count);
  w.u32(kEndSignature);
  w.u16(0);
  w.u16(0);
  w.u16(entries16);
  w.u16(entries16);
  w.u32(directory_size >= kMax32 ? kMax32 : static_cast<uint32_t>(directory_size));
  w.u32(directory_offset >= kMax32 ? kMax32 : static_cast<uint32_t>(directory_offset));
  w.u16(static_cast<uint16_t>(comment.size()));
  w.bytes(comment);
  return out;
}

}  // namespace pkzip
