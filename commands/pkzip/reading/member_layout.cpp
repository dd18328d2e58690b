#include "pkzip/reading/member_layout.h"

#include <zlib.h>

#include <algorithm>

#include "pkzip/format/failure.h"
#include "pkzip/format/zip_format.h"
#include "pkzip/reading/archive_file.h"

namespace pkzip {
namespace {

// A local header with its name and extra field fits in the first window most of the time; members
// that lie close together make the windows grow. A page-sized window had big archives copy a
// whole page per member for a header a fraction of its size.
constexpr size_t kWindow = 512;
constexpr size_t kLargestWindow = 256 * 1024;
// A record this close after the window counts as the next one: copying the few KiB between them
// costs less than a read of its own.
constexpr size_t kNearby = 4096;

// Serves byte ranges below `limit` from one window of the file, reading a new window when a
// range is not in the current one. A view stays valid until the
// next call of get().
class RecordReader {
 public:
  RecordReader(int fd, uint64_t limit) : fd_(fd), limit_(limit) {}

  Status preload_all() {
    window_start_ = 0;
    ++reads_;
    return read_exactly(fd_, 0, static_cast<size_t>(limit_), window_);
  }

  Expected<std::string_view> get(uint64_t offset, size_t length) {
    uint64_t end = 0;
    if (!add_checked(offset, length, end) || end > limit_) {
      return refused("a local record runs into the central directory");
    }
    if (offset < window_start_ || end > window_start_ + window_.size()) {
      // Records read one after another (small members) get ever larger windows, like read-ahead;
      // a jump (large members) goes back to a small one.
      bool next_door = offset >= window_start_ && offset < window_start_ + window_.size() + kNearby;
      window_size_ = next_door ? std::min(window_size_ * 2, kLargestWindow) : kWindow;
      size_t span =
          static_cast<size_t>(std::min<uint64_t>(std::max(length, window_size_), limit_ - offset));
      // The window's memory is taken once, at its largest: growing it step by step would
      // copy what the next read overwrites anyway.
      if (window_.capacity() < span) window_.reserve(std::max(span, kLargestWindow));
      ++reads_;
      bytes_read_ += span;
      window_start_ = offset;
      if (auto read = read_exactly(fd_, offset, span, window_); !read) {
        window_.clear();
        return read.failure();
      }
    }
    return std::string_view(window_).substr(static_cast<size_t>(offset - window_start_), length);
  }

  size_t reads() const { return reads_; }
  uint64_t bytes_read() const { return bytes_read_; }
  std::string_view whole() const { return window_; }  // after preload_all()

 private:
  int fd_;
  uint64_t limit_;
  uint64_t window_start_ = 0;
  size_t window_size_ = kWindow;
  std::string window_;
  size_t reads_ = 0;
  uint64_t bytes_read_ = 0;
};

struct LocalFields {
  uint16_t flags, method, time, date;
  uint32_t crc;
  Zip64Values values;
  uint16_t name_length, extra_length;
};

// The central values that a data descriptor or local header must repeat.
bool same_values(const CentralEntry& c, uint32_t crc, uint64_t compressed, uint64_t size) {
  return c.crc() == crc && c.compressed_size == compressed && c.size_uncompressed == size;
}

Problem check_descriptor(std::string_view bytes, const CentralEntry& c) {
  ByteReader in(bytes);
  bool signed_form = bytes.size() == 16 || bytes.size() == 24;
  bool wide = bytes.size() >= 20;
  if (signed_form && in.u32() != kDescriptorSignature) {
    return "its data descriptor has no signature";
  }
  uint32_t crc = in.u32();
  uint64_t compressed = wide ? in.u64() : in.u32();
  uint64_t size = wide ? in.u64() : in.u32();
  if (!same_values(c, crc, compressed, size)) {
    return "its data descriptor disagrees with the central directory";
  }
  return std::nullopt;
}

// Whether each header holds a field that the other lacks: one header may carry fields that the
// other leaves out, but a field given in place of another is a contradiction (a damaged id).
Problem fields_in_place_of_others(std::string_view central_block,
                                  const std::vector<ExtraField>& local) {
  std::vector<ExtraField> central;
  // Sound: checked with the directory.
  if (split_extra_fields(central_block, central)) return std::nullopt;
  auto lacks = [](const std::vector<ExtraField>& in, const std::vector<ExtraField>& of) {
    return std::any_of(of.begin(), of.end(),
                       [&](const ExtraField& f) { return find_extra_field(in, f.id) == nullptr; });
  };
  if (lacks(local, central) && lacks(central, local)) {
    return "its local header holds other extra fields than its central header, not only fewer or "
           "more";
  }
  return std::nullopt;
}

// Checks one member's local record, which must end exactly at `next_start`; gives where its
// data starts.
Problem check_local(RecordReader& reader, const CentralEntry& c, uint64_t next_start,
                    std::vector<ExtraField>& fields, uint64_t& data_start) {
  // A central extended timestamp is a shortened copy of the local one. Its block was checked
  // with the directory.
  split_extra_fields(c.extra_block(), fields);
  std::optional<uint32_t> central_time = timestamp_mtime(fields);

  auto fixed = reader.get(c.local_offset, kLocalHeaderSize);
  if (!fixed) return fixed.failure().message;
  ByteReader in(*fixed);
  if (in.u32() != kLocalHeaderSignature) return "no local header where the central directory says";
  LocalFields local{};
  in.u16();  // needed to extract
  local.flags = in.u16();
  local.method = in.u16();
  local.time = in.u16();
  local.date = in.u16();
  local.crc = in.u32();
  local.values.compressed_size = in.u32();
  local.values.size = in.u32();
  local.name_length = in.u16();
  local.extra_length = in.u16();

  auto record =
      reader.get(c.local_offset, kLocalHeaderSize + local.name_length + local.extra_length);
  if (!record) return record.failure().message;
  std::string_view name = record->substr(kLocalHeaderSize, local.name_length);
  std::string_view extra = record->substr(kLocalHeaderSize + local.name_length);

  if (name != c.name) return "its local header has another name";
  if (local.method != c.method()) return "its local header has another compression method";
  if ((local.flags ^ c.flags) & kFlagsThatMustAgree) return "its local header has other flags";
  if (local.time != c.time() || local.date != c.date()) return "its local header has another date";
  if (Problem p = split_extra_fields(extra, fields)) return "in its local header, " + *p;
  if (Problem p = apply_zip64_field(fields, false, local.values)) {
    return "in its local header, " + *p;
  }
  // A field that one header has and the other lacks is no contradiction: some writers put the
  // extended timestamp in one header only, or the Unicode name in the central one only. Where
  // both give a value it agrees, and a local Unicode name is the name that the central header
  // gives.
  std::optional<uint32_t> local_time = timestamp_mtime(fields);
  if (central_time && local_time && local_time != central_time) {
    return "its local header has another date";
  }
  if (Problem p = fields_in_place_of_others(c.extra_block(), fields)) return p;
  if (const ExtraField* field = find_extra_field(fields, kUnicodePathExtraId)) {
    std::string_view local_unicode;
    if (Problem p = unicode_field_text(*field, name, local_unicode)) {
      return "in its local header, " + *p;
    }
    std::string_view central_unicode = c.has_unicode_name ? c.unicode_name : c.name;
    if (local_unicode != central_unicode) return "its local header has another Unicode name";
  }

  data_start = c.local_offset + kLocalHeaderSize + local.name_length + local.extra_length;
  uint64_t data_end = 0;
  if (!add_checked(data_start, c.compressed_size, data_end) || data_end > next_start) {
    return "its data runs into the next record";
  }
  bool local_matches = same_values(c, local.crc, local.values.compressed_size, local.values.size);
  if ((c.flags & kFlagDescriptor) == 0) {
    if (!local_matches) return "its local header has another CRC-32 or size";
    if (data_end != next_start) return "stray bytes follow its data";
    return std::nullopt;
  }
  // With a data descriptor each value is zero or the right one: Info-ZIP zip -fd writes the
  // size it knew before compressing and zeros for the others.
  auto zero_or = [](uint64_t local_value, uint64_t central_value) {
    return local_value == 0 || local_value == central_value;
  };
  bool local_zero = zero_or(local.crc, c.crc()) &&
                    zero_or(local.values.compressed_size, c.compressed_size) &&
                    zero_or(local.values.size, c.size_uncompressed);
  if (!local_matches && !local_zero) return "its local header has another CRC-32 or size";
  uint64_t gap = next_start - data_end;
  if (gap != 12 && gap != 16 && gap != 20 && gap != 24) {
    return "its data descriptor does not fill the space before the next record";
  }
  auto descriptor = reader.get(data_end, static_cast<size_t>(gap));
  if (!descriptor) return descriptor.failure().message;
  return check_descriptor(*descriptor, c);
}

// Whether a stored or deflated member's data gives its CRC-32 and size; other methods and
// encrypted members are not looked into.
Problem check_data(std::string_view data, const CentralEntry& c, z_stream& inflater,
                   std::string& scratch) {
  if (c.flags & (kFlagEncrypted | kFlagStrongEncryption)) return std::nullopt;
  if (c.method() == kMethodStored) {
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    if (crc != c.crc()) return "its data does not have its CRC-32";
    return std::nullopt;
  }
  if (c.method() != kMethodDeflated) return std::nullopt;

  inflateReset(&inflater);
  inflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  inflater.avail_in = static_cast<uInt>(data.size());
  uLong crc = crc32(0, nullptr, 0);
  uint64_t size = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    inflater.next_out = reinterpret_cast<Bytef*>(scratch.data());
    inflater.avail_out = static_cast<uInt>(scratch.size());
    status = inflate(&inflater, Z_NO_FLUSH);
    size_t produced = scratch.size() - inflater.avail_out;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(scratch.data()), static_cast<uInt>(produced));
    size += produced;
    if (size > c.size_uncompressed) return "its data does not have its size";
  }
  if (status != Z_STREAM_END) return "its deflated data is damaged";
  if (inflater.avail_in != 0) return "stray bytes follow its deflated data";
  if (static_cast<uint32_t>(crc) != c.crc() || size != c.size_uncompressed) {
    return "its data does not have its CRC-32 or size";
  }
  return std::nullopt;
}

// Where the record that follows the member at order[k] begins: the next member, or the
// directory after the last one.
uint64_t next_record(const CentralEntries& entries, const std::vector<uint32_t>& order, size_t k,
                     uint64_t directory_offset) {
  return k + 1 < order.size() ? entries[order[k + 1]].local_offset : directory_offset;
}

// From the directory alone: what lies before the first member is a prefix (a self-extractor's
// stub, a script, a split archive's marker) that the offsets account for, and each member fits
// before the next record.
Status check_offsets(int fd, const CentralEntries& entries, const std::vector<uint32_t>& order,
                     uint64_t directory_offset) {
  uint64_t prefix = order.empty() ? directory_offset : entries[order.front()].local_offset;
  if (prefix >= 4) {
    // A local header there is a member that the directory does not list, which a reader that
    // goes through the file from its start takes for one of the archive's.
    std::string head;
    if (auto read = read_exactly(fd, 0, 4, head); !read) return read;
    if (ByteReader(head).u32() == kLocalHeaderSignature) {
      return refused("a member that the central directory does not list precedes the first one");
    }
  }
  for (size_t k = 0; k < order.size(); ++k) {
    const CentralEntry& c = entries[order[k]];
    uint64_t next = next_record(entries, order, k, directory_offset);
    if (k + 1 < order.size() && next == c.local_offset) {
      return refused(member_problem(order[k], c.name, "another member has the same local header"));
    }
    uint64_t least = kLocalHeaderSize + c.name.size() + ((c.flags & kFlagDescriptor) ? 12 : 0);
    uint64_t least_end = 0;
    if (!add_checked(c.local_offset, least, least_end) ||
        !add_checked(least_end, c.compressed_size, least_end) || least_end > next) {
      return refused(member_problem(order[k], c.name, "its data runs into the next record"));
    }
  }
  return done();
}

// Whether an Android package's signing block lies right before the directory: its signature
// covers the bytes from the first member to the end records, so any stamp would break it.
bool has_apk_signing_block(int fd, uint64_t directory_offset) {
  if (directory_offset < kApkSigningBlockMagic.size()) return false;
  std::string magic;
  return read_exactly(fd, directory_offset - kApkSigningBlockMagic.size(),
                      kApkSigningBlockMagic.size(), magic) &&
         magic == kApkSigningBlockMagic;
}

// Whether the members are few and small enough to be read whole and their data checked.
bool data_is_checked(const CentralEntries& entries, uint64_t directory_offset,
                     const LayoutLimits& limits) {
  if (directory_offset > limits.data_check_region) return false;
  uint64_t expanded = 0;
  for (const CentralEntry& c : entries) {
    if (!add_checked(expanded, c.size_uncompressed, expanded)) return false;
  }
  return expanded <= limits.data_check_expanded;
}

// The local records: those of `must_check` first, then the others in file order while the read
// budget lasts (all of them when `all`). Gives where each checked member's data starts.
Status check_local_records(RecordReader& reader, const CentralDirectory& directory,
                           uint64_t directory_offset, const std::vector<size_t>& must_check,
                           const LayoutLimits& limits, bool all,
                           std::vector<uint64_t>& data_start) {
  const CentralEntries& entries = directory.entries();
  const std::vector<uint32_t>& order = directory.file_order();
  std::vector<ExtraField> fields;
  std::vector<char> checked(entries.size(), 0);
  auto check = [&](size_t k) -> Status {
    size_t index = order[k];
    if (checked[index]) return done();
    checked[index] = 1;
    uint64_t start = 0;
    if (Problem p = check_local(reader, entries[index],
                                next_record(entries, order, k, directory_offset), fields, start)) {
      return refused(member_problem(index, entries[index].name, *p));
    }
    if (all) data_start[index] = start;
    return done();
  };
  auto before = [&](uint32_t e, uint64_t offset) { return entries[e].local_offset < offset; };
  for (size_t index : must_check) {
    // Its place in file order, where its offset is (offsets are distinct: checked before).
    auto at = std::lower_bound(order.begin(), order.end(), entries[index].local_offset, before);
    if (auto status = check(static_cast<size_t>(at - order.begin())); !status) return status;
  }
  size_t budget_end = reader.reads() + limits.read_budget;
  uint64_t bytes_end = reader.bytes_read() + limits.read_bytes_budget;
  for (size_t k = 0; k < order.size(); ++k) {
    if (!all && (reader.reads() >= budget_end || reader.bytes_read() >= bytes_end)) break;
    if (auto status = check(k); !status) return status;
  }
  return done();
}

// Every stored or deflated member's data against its CRC-32 and size, in an archive read whole.
Status check_member_data(std::string_view whole, const CentralDirectory& directory,
                         const std::vector<uint64_t>& data_start) {
  z_stream inflater{};
  if (inflateInit2(&inflater, -MAX_WBITS) != Z_OK) {
    return Failure{FailureKind::CannotOpen, "out of memory"};
  }
  std::string scratch(64 * 1024, '\0');
  Problem problem;
  for (size_t index : directory.file_order()) {
    const CentralEntry& c = directory.entries()[index];
    std::string_view data = whole.substr(static_cast<size_t>(data_start[index]),
                                         static_cast<size_t>(c.compressed_size));
    problem = check_data(data, c, inflater, scratch);
    if (problem) {
      problem = member_problem(index, c.name, *problem);
      break;
    }
  }
  inflateEnd(&inflater);
  if (problem) return refused(*problem);
  return done();
}

// The offsets, then the local records and, in a small archive, the data.
Status check_records(int fd, const CentralDirectory& directory, uint64_t directory_offset,
                     const std::vector<size_t>& must_check, const LayoutLimits& limits) {
  const CentralEntries& entries = directory.entries();
  if (auto offsets = check_offsets(fd, entries, directory.file_order(), directory_offset);
      !offsets) {
    return offsets;
  }
  if (entries.empty()) return done();

  RecordReader reader(fd, directory_offset);
  bool whole = data_is_checked(entries, directory_offset, limits);
  if (whole) {
    if (auto read = reader.preload_all(); !read) return read;
  }
  // Only the data check needs to know where data starts (and it is for small archives).
  std::vector<uint64_t> data_start(whole ? entries.size() : 0, 0);
  if (auto records = check_local_records(reader, directory, directory_offset, must_check, limits,
                                         whole, data_start);
      !records) {
    return records;
  }
  if (whole) return check_member_data(reader.whole(), directory, data_start);
  return done();
}

}  // namespace

Status check_member_layout(int fd, const CentralDirectory& directory, uint64_t directory_offset,
                           const std::vector<size_t>& must_check, const LayoutLimits& limits) {
  Status layout = check_records(fd, directory, directory_offset, must_check, limits);
  // The block lies between the last member and the directory, which the checks find as bytes
  // that belong to no member; the reason is the block.
  if (!layout && layout.failure().kind == FailureKind::Refused &&
      has_apk_signing_block(fd, directory_offset)) {
    return refused("it holds an APK signing block, whose signature a stamp would break");
  }
  return layout;
}

}  // namespace pkzip
