/*
 * Turns one plain file on disk into the bytes an archive holds for it. The file is opened and
 * checked, then read once through deflate and CRC-32 into memory, so size, compressed size and
 * checksum are all known before a header is built. From that NewMember the local record (header
 * and data) and the central header are made separately, the latter once the caller knows the
 * offset of the local record. Sizes or offsets too wide for 32 bits go to ZIP64 fields.
 */
#include "pkzip/updating/new_member.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "host/system/unique_fd.h"
#include "pkzip/format/failure.h"
#include "pkzip/format/member_header.h"
#include "pkzip/format/zip_format.h"

namespace pkzip {
namespace {

constexpr size_t kReadChunk = 256 * 1024;
constexpr uint32_t kDosArchiveAttribute = 0x20;
constexpr uint32_t kDosReadOnlyAttribute = 0x01;

// What both headers say of the member; each header sets its version and its wide sizes.
MemberHeader shared_fields(const NewMember& member, std::string_view extra) {
  MemberHeader header;
  header.method = kMethodDeflated;
  header.time = member.modified.time;
  header.date = member.modified.date;
  header.crc = member.crc;
  // The casts may drop high bits; both callers put kMax32 over a size that is too wide, so the cut
  // value never reaches a header.
  header.compressed_size = static_cast<uint32_t>(member.deflated.size());
  header.size = static_cast<uint32_t>(member.size);
  header.name = member.name;
  header.extra = extra;
  return header;
}

Failure cannot_read(const std::filesystem::path& path, std::string_view why) {
  return {FailureKind::CannotOpen,
          "cannot read " + path.filename().string() + ": " + std::string(why)};
}

// Reads the whole file through deflate and CRC-32. `size` is what the file held when opened: a
// small file gets a window and buffers of its size, since a command that runs once per archive
// would spend more on the memory of the full ones than on the deflating.
Status deflate_file(int fd, uint64_t size, const std::filesystem::path& path, NewMember& member) {
  // A file of 3000 bytes stops at 12 bits (4096), which gives memory level 5; from 16385 bytes on
  // it is the full 15 bits and level 8.
  int window_bits = 9;  // the smallest that raw deflate takes
  while (window_bits < MAX_WBITS && (uint64_t{1} << window_bits) < size) ++window_bits;
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -window_bits, window_bits - 7,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return cannot_read(path, "out of memory");
  }
  // One byte more than the file, so that the first read can end it and the second sees its end.
  std::string input(static_cast<size_t>(std::min<uint64_t>(kReadChunk, size + 1)), '\0');
  // The output buffer need not hold all that one read yields, as the inner loop empties it as
  // often as needed.
  std::string output(
      std::min<size_t>(kReadChunk, deflateBound(&stream, static_cast<uLong>(input.size()))), '\0');
  uLong crc = crc32(0, nullptr, 0);
  Status status = done();
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    ssize_t got = ::read(fd, input.data(), input.size());
    // An interrupted read leaves flush at Z_NO_FLUSH, so the loop goes round again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      status = cannot_read(path, error_text(errno));
      break;
    }
    flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(got));
    // The size is counted from the bytes read, not taken from `size`, so it agrees with the CRC
    // and the data even when the file grows or shrinks meanwhile.
    member.size += static_cast<uint64_t>(got);
    stream.next_in = reinterpret_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(got);
    // A full output buffer means deflate may hold more, so it is called until it leaves room. An
    // empty file comes here once, with Z_FINISH, and still yields a valid deflate stream.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(output.data());
      stream.avail_out = static_cast<uInt>(output.size());
      deflate(&stream, flush);
      member.deflated.append(output.data(), output.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  member.crc = static_cast<uint32_t>(crc);
  return status;
}

}  // namespace

// Packs local time into the two 16-bit DOS fields; years outside 1980 to 2107 become the nearest
// end of that range. 2024-03-15 13:45:31 gives date (44 << 9) | (3 << 5) | 15 and time (13 << 11)
// | (45 << 5) | 15, which reads back as 13:45:30.
DosDateTime dos_date_time(const std::tm& local) {
  int year = local.tm_year + 1900;
  if (year < 1980) return {0, (1 << 5) | 1};  // 1980-01-01 00:00:00
  if (year > 2107) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
  DosDateTime out;
  // A leap second (60) is held at 59, since half of it would be 30, past the last valid value, 29.
  out.time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                   (std::min(local.tm_sec, 59) / 2));
  out.date =
      static_cast<uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  return out;
}

// Opens first and checks the descriptor, so the file that passed is the one later read through
// `fd`. `path` is opened, while `named` serves only the messages.
Status open_plain_file(const std::filesystem::path& path, const std::string& named,
                       host::UniqueFd& fd, struct stat& st) {
  auto refused = [&](std::string_view why) -> Failure {
    return {FailureKind::CannotOpen, "cannot read " + named + ": " + std::string(why)};
  };
  // O_NONBLOCK keeps a FIFO without a writer from hanging the open; the S_ISREG check then refuses
  // it. O_NOFOLLOW makes a link as the last part of the path fail with ELOOP.
  fd = host::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid() && errno == ELOOP) return refused(kSymbolicLink);
  if (!fd.valid()) return refused(error_text(errno));
  if (::fstat(fd.get(), &st) != 0) return refused(error_text(errno));
  if (!S_ISREG(st.st_mode)) return refused("not a file");
  if (st.st_nlink > 1) return refused(kHardLinks);
  return done();
}

Expected<NewMember> read_new_member(const std::filesystem::path& path, std::string name) {
  host::UniqueFd fd;
  struct stat st {};
  if (auto opened = open_plain_file(path, path.filename().string(), fd, st); !opened) {
    return opened.failure();
  }

  NewMember member;
  member.name = std::move(name);
  member.device = st.st_dev;
  member.inode = st.st_ino;
  std::tm local{};
  localtime_r(&st.st_mtime, &local);
  member.modified = dos_date_time(local);
  // Read-only is set only when owner, group and others all lack write permission.
  member.external_attributes =
      kDosArchiveAttribute | ((st.st_mode & 0222) == 0 ? kDosReadOnlyAttribute : 0);
  if (auto status = deflate_file(fd.get(), static_cast<uint64_t>(st.st_size), path, member);
      !status) return status.failure();
  return member;
}

// A value equal to kMax32 counts as too wide, since in a 32-bit field it is the mark that sends a
// reader to the ZIP64 field.
bool needs_zip64_sizes(const NewMember& member) {
  return member.size >= kMax32 || member.deflated.size() >= kMax32;
}

std::string local_record(const NewMember& member) {
  bool zip64 = needs_zip64_sizes(member);
  // A local ZIP64 field holds both sizes, whichever of them is wide.
  std::string extra;
  if (zip64) {
    ByteWriter z(extra);
    // The ZIP64 field is its id, the length of what follows (two 8-byte sizes, so 16), then the
    // uncompressed size before the compressed one.
    z.u16(kZip64ExtraId);
    z.u16(16);
    z.u64(member.size);
    z.u64(member.deflated.size());
  }
  MemberHeader header = shared_fields(member, extra);
  header.version_needed = zip64 ? kVersionZip64 : kVersionDeflate;
  if (zip64) header.compressed_size = header.size = kMax32;

  std::string out;
  out.reserve(kLocalHeaderSize + member.name.size() + extra.size() + member.deflated.size());
  append_member_header(out, header, HeaderKind::Local);
  out.append(member.deflated);
  return out;
}

std::string central_header(const NewMember& member, uint64_t local_offset) {
  bool wide_size = member.size >= kMax32;
  bool wide_compressed = member.deflated.size() >= kMax32;
  bool wide_offset = local_offset >= kMax32;
  // A central ZIP64 field holds only the values too wide for their own fields.
  std::string zip64;
  ByteWriter z(zip64);
  // The order is fixed: a reader assigns these values by which header fields hold kMax32. A member
  // of 5 GiB deflated to 1 GiB at a low offset stores just its size, 8 bytes, where its local
  // record stores 16.
  if (wide_size) z.u64(member.size);
  if (wide_compressed) z.u64(member.deflated.size());
  if (wide_offset) z.u64(local_offset);
  std::string extra;
  if (!zip64.empty()) {
    ByteWriter e(extra);
    e.u16(kZip64ExtraId);
    e.u16(static_cast<uint16_t>(zip64.size()));
    e.bytes(zip64);
  }
  MemberHeader header = shared_fields(member, extra);
  // A wide offset alone raises the version here, while the local record of the same member keeps
  // kVersionDeflate.
  header.version_needed =
      zip64.empty() && !needs_zip64_sizes(member) ? kVersionDeflate : kVersionZip64;
  header.version_made_by = header.version_needed;  // made by MS-DOS (high byte 0)
  if (wide_compressed) header.compressed_size = kMax32;
  if (wide_size) header.size = kMax32;
  header.external_attributes = member.external_attributes;
  header.local_offset = wide_offset ? kMax32 : static_cast<uint32_t>(local_offset);

  std::string out;
  append_member_header(out, header, HeaderKind::Central);
  return out;
}

}  // namespace pkzip
