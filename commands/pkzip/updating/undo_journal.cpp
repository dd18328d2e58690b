#include "pkzip/updating/undo_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "host/dos/undo_journal_name.h"
#include "host/system/unique_fd.h"
#include "pkzip/format/zip_format.h"
#include "pkzip/reading/archive_file.h"

namespace pkzip {
namespace {

constexpr std::string_view kMagic = "PKZUNDO2";
constexpr std::string_view kTrailerMagic = "DONE";
constexpr size_t kHeaderSize = 96;
constexpr uint64_t kGuard = 64 * 1024;
constexpr size_t kSegmentSize = 24;
constexpr size_t kTrailerSize = 8;
constexpr size_t kChunk = 8 << 20;
constexpr size_t kCompareChunk = 1 << 20;
constexpr uint32_t kKeepDate = 1;
constexpr std::string_view kCheckedMagic = "PKZDONE2";
constexpr size_t kCheckedSize = 68;

Failure write_failure(std::string_view what, int error_number) {
  return {FailureKind::WriteFailed, std::string(what) + ": " + error_text(error_number)};
}

uint64_t literal_size(const UndoRecord& record) {
  uint64_t size = 0;
  for (const NewSegment& segment : record.segments) {
    if (!segment.moved) size += segment.length;
  }
  return size;
}

// Where the parts of a journal begin.
uint64_t literals_offset(const UndoRecord& record) {
  return record.at + kHeaderSize + kSegmentSize * static_cast<uint64_t>(record.segments.size());
}
uint64_t old_bytes_offset(const UndoRecord& record) {
  return literals_offset(record) + literal_size(record);
}

std::string header_bytes(const UndoRecord& record) {
  std::string out;
  ByteWriter w(out);
  w.bytes(kMagic);
  w.u64(record.device);
  w.u64(record.inode);
  w.u64(record.old_size);
  w.u64(record.start);
  w.u64(record.new_size);
  w.u64(static_cast<uint64_t>(record.mtime.tv_sec));
  w.u32(static_cast<uint32_t>(record.mtime.tv_nsec));
  w.u32(record.keep_date ? kKeepDate : 0);
  w.u64(record.segments.size());
  w.u64(literal_size(record));
  w.u64(record.guard_length);
  w.u32(record.guard_crc);
  w.u32(0);
  uint64_t literal_at = 0;
  for (const NewSegment& segment : record.segments) {
    w.u64(segment.length);
    w.u64(segment.moved ? segment.from : literal_at);
    w.u32(segment.moved ? 1 : 0);
    w.u32(0);
    if (!segment.moved) literal_at += segment.length;
  }
  return out;
}

uLong crc_of(uLong crc, std::string_view bytes) {
  return crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
}

std::string checked_bytes(const CheckedState& state) {
  std::string out;
  ByteWriter w(out);
  w.bytes(kCheckedMagic);
  w.u64(state.device);
  w.u64(state.inode);
  w.u64(state.size);
  w.u64(static_cast<uint64_t>(state.ctime.tv_sec));
  w.u32(static_cast<uint32_t>(state.ctime.tv_nsec));
  w.u32(0);
  w.u64(state.directory_offset);
  w.u64(state.tail_hash);
  w.u32(static_cast<uint32_t>(crc_of(crc32(0, nullptr, 0), out)));
  return out;
}

// A record cut short or changed after it was written is none.
std::optional<CheckedState> parse_checked(std::string_view bytes) {
  if (bytes.size() < kCheckedSize || bytes.substr(0, kCheckedMagic.size()) != kCheckedMagic) {
    return std::nullopt;
  }
  ByteReader in(bytes.substr(0, kCheckedSize));
  in.skip(kCheckedMagic.size());
  CheckedState state;
  state.device = in.u64();
  state.inode = in.u64();
  state.size = in.u64();
  state.ctime.tv_sec = static_cast<time_t>(in.u64());
  state.ctime.tv_nsec = static_cast<long>(in.u32());
  in.u32();
  state.directory_offset = in.u64();
  state.tail_hash = in.u64();
  uint32_t crc = in.u32();
  uLong expected = crc_of(crc32(0, nullptr, 0), bytes.substr(0, kCheckedSize - 4));
  if (!in.ok() || crc != static_cast<uint32_t>(expected)) return std::nullopt;
  return state;
}

enum class JournalState { Incomplete, Foreign, Complete };

// Reads the header and segments of the journal that fills [base, base + size) of `fd` and
// checks its size, its parts and its CRC-32 (reading it through once).
Expected<JournalState> inspect(int fd, uint64_t base, uint64_t size, UndoRecord& record) {
  record.at = base;
  std::string header;
  if (size < kMagic.size()) return JournalState::Incomplete;
  if (auto read = read_exactly(fd, base, kMagic.size(), header); !read) return read.failure();
  // Another magic is another program's file, or another make of journal: never applied.
  if (header != kMagic) return JournalState::Foreign;
  if (size < kHeaderSize + kTrailerSize) return JournalState::Incomplete;
  if (auto read = read_exactly(fd, base, kHeaderSize, header); !read) return read.failure();
  ByteReader in(header);
  in.skip(kMagic.size());
  record.device = in.u64();
  record.inode = in.u64();
  record.old_size = in.u64();
  record.start = in.u64();
  record.new_size = in.u64();
  record.mtime.tv_sec = static_cast<time_t>(in.u64());
  record.mtime.tv_nsec = static_cast<long>(in.u32());
  record.keep_date = (in.u32() & kKeepDate) != 0;
  uint64_t count = in.u64();
  uint64_t literals = in.u64();
  record.guard_length = in.u64();
  record.guard_crc = in.u32();
  uint64_t room = size - kHeaderSize - kTrailerSize;
  if (record.start > record.old_size || record.start > record.new_size ||
      record.guard_length != std::min(record.start, kGuard) ||
      record.mtime.tv_nsec < 0 || record.mtime.tv_nsec >= 1000000000 ||
      count > room / kSegmentSize || literals > room - kSegmentSize * count ||
      room - kSegmentSize * count - literals != record.old_size - record.start) {
    return JournalState::Incomplete;
  }
  std::string table;
  if (auto read =
          read_exactly(fd, base + kHeaderSize, static_cast<size_t>(kSegmentSize * count), table);
      !read) {
    return read.failure();
  }
  // The segments fill the new bytes exactly, literals one after another, moved bytes from
  // among the old bytes that the journal holds.
  ByteReader segments(table);
  uint64_t filled = 0;
  uint64_t literal_at = 0;
  record.segments.resize(static_cast<size_t>(count));
  for (NewSegment& segment : record.segments) {
    segment.length = segments.u64();
    uint64_t where = segments.u64();
    uint32_t kind = segments.u32();
    segments.u32();
    segment.moved = kind == 1;
    uint64_t stop = 0;
    if (kind > 1 || !add_checked(filled, segment.length, filled) ||
        !add_checked(where, segment.length, stop)) {
      return JournalState::Incomplete;
    }
    if (segment.moved) {
      if (where < record.start || stop > record.old_size) return JournalState::Incomplete;
      segment.from = where;
    } else {
      if (where != literal_at) return JournalState::Incomplete;
      literal_at = stop;
    }
  }
  if (literal_at != literals || filled != record.new_size - record.start) {
    return JournalState::Incomplete;
  }
  uLong crc = crc_of(crc_of(crc32(0, nullptr, 0), header), table);
  std::string chunk;
  uint64_t end = base + size;
  for (uint64_t at = literals_offset(record); at < end - kTrailerSize;) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(kChunk, end - kTrailerSize - at));
    if (auto read = read_exactly(fd, at, length, chunk); !read) return read.failure();
    crc = crc_of(crc, chunk);
    at += length;
  }
  std::string trailer;
  if (auto read = read_exactly(fd, end - kTrailerSize, kTrailerSize, trailer); !read) {
    return read.failure();
  }
  ByteReader tail(trailer);
  if (tail.u32() != static_cast<uint32_t>(crc) || tail.bytes(4) != kTrailerMagic) {
    return JournalState::Incomplete;
  }
  return JournalState::Complete;
}

// The old bytes at [at, at + length), from the journal.
Status old_bytes(int journal_fd, const UndoRecord& record, uint64_t at, size_t length,
                 std::string& out) {
  return read_exactly(journal_fd, old_bytes_offset(record) + (at - record.start), length, out);
}

// The new bytes at [at, at + length), made from the journal's segments.
Status new_bytes(int journal_fd, const UndoRecord& record, uint64_t at, size_t length,
                 std::string& out) {
  out.clear();
  std::string piece;
  uint64_t segment_start = record.start;
  uint64_t literal_at = literals_offset(record);
  for (const NewSegment& segment : record.segments) {
    uint64_t segment_end = segment_start + segment.length;
    uint64_t from = std::max(at, segment_start);
    uint64_t to = std::min<uint64_t>(at + length, segment_end);
    if (from < to) {
      size_t n = static_cast<size_t>(to - from);
      uint64_t inside = from - segment_start;
      Status read = segment.moved
                        ? old_bytes(journal_fd, record, segment.from + inside, n, piece)
                        : read_exactly(journal_fd, literal_at + inside, n, piece);
      if (!read) return read;
      out += piece;
    }
    if (!segment.moved) literal_at += segment.length;
    segment_start = segment_end;
  }
  return done();
}

}  // namespace

// Every byte the update may have reached is old or new (or, past the old end, a zero of a
// hole): writes go in order, but one cut short (or the disk's own order after a crash) may
// leave any of them.
Expected<ArchiveState> archive_state(int archive_fd, uint64_t size, int journal_fd,
                                     const UndoRecord& record) {
  uint64_t low = std::min(record.old_size, record.new_size);
  uint64_t high = std::max(record.old_size, record.new_size);
  // Writes only grow the file; the cut comes last.
  bool possible = size == record.old_size || size == record.new_size ||
                  (record.new_size > record.old_size && size > low && size < high);
  if (!possible) return ArchiveState::Other;
  std::string now, old, fresh;
  if (auto read = read_exactly(archive_fd, record.start - record.guard_length,
                               static_cast<size_t>(record.guard_length), now);
      !read) {
    return read.failure();
  }
  if (static_cast<uint32_t>(crc_of(crc32(0, nullptr, 0), now)) != record.guard_crc) {
    return ArchiveState::Other;
  }
  bool all_old = size == record.old_size;
  bool all_new = size == record.new_size;
  for (uint64_t at = record.start; at < size;) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(kCompareChunk, size - at));
    if (auto read = read_exactly(archive_fd, at, length, now); !read) return read.failure();
    size_t old_length = at < record.old_size
                            ? static_cast<size_t>(std::min<uint64_t>(length, record.old_size - at))
                            : 0;
    size_t new_length = at < record.new_size
                            ? static_cast<size_t>(std::min<uint64_t>(length, record.new_size - at))
                            : 0;
    if (auto read = old_bytes(journal_fd, record, at, old_length, old); !read) {
      return read.failure();
    }
    if (auto read = new_bytes(journal_fd, record, at, new_length, fresh); !read) {
      return read.failure();
    }
    for (size_t i = 0; i < length; ++i) {
      bool is_old = i < old_length && now[i] == old[i];
      bool is_new = i < new_length && now[i] == fresh[i];
      // Past the old end a power cut may leave a hole: the file's new size on the disk, a
      // write below it not.
      bool hole = i >= old_length && now[i] == 0;
      if (!is_old && !is_new && !hole) return ArchiveState::Other;
      all_old = all_old && is_old;
      all_new = all_new && is_new;
    }
    at += length;
  }
  if (all_new) return ArchiveState::New;
  if (all_old) return ArchiveState::Old;
  return ArchiveState::Mixed;
}

Status replay_from(FileWriter& writer, int journal_fd, int archive_fd, const UndoRecord& record) {
  std::string chunk;
  for (uint64_t at = record.start; at < record.old_size;) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(kChunk, record.old_size - at));
    if (auto read = old_bytes(journal_fd, record, at, length, chunk); !read) return read;
    if (int error = writer.write_at(archive_fd, chunk, at)) {
      return write_failure("cannot restore the archive", error);
    }
    at += length;
  }
  if (int error = writer.truncate(archive_fd, record.old_size)) {
    return write_failure("cannot restore the size of the archive", error);
  }
  // Bytes and size back make the archive what it was; only its owner may give it its date
  // again, and a journal that no one else could ever replay would keep the archive from
  // every later update.
  if (int error = writer.set_mtime(archive_fd, record.mtime); error != 0 && error != EPERM) {
    return write_failure("cannot restore the date of the archive", error);
  }
  if (int error = writer.sync(archive_fd)) return write_failure("cannot sync the archive", error);
  return done();
}

std::filesystem::path journal_path(const std::filesystem::path& archive) {
  return host::undo_journal_beside(archive);
}

namespace {
constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ull;
uint64_t rotate(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
}  // namespace

void TailHash::stripe(const unsigned char* p) {
  for (int i = 0; i < 4; ++i) {
    uint64_t word = 0;
    std::memcpy(&word, p + 8 * i, 8);
    lanes_[i] = rotate(lanes_[i] + word * kPrime2, 31) * kPrime1;
  }
}

void TailHash::add(std::string_view bytes) {
  if (bytes.empty()) return;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  total_ += n;
  if (carried_ > 0) {
    size_t take = std::min(n, sizeof carry_ - carried_);
    std::memcpy(carry_ + carried_, p, take);
    carried_ += take;
    p += take;
    n -= take;
    if (carried_ < sizeof carry_) return;
    stripe(carry_);
    carried_ = 0;
  }
  for (; n >= sizeof carry_; p += sizeof carry_, n -= sizeof carry_) stripe(p);
  if (n > 0) std::memcpy(carry_, p, n);
  carried_ = n;
}

uint64_t TailHash::value() const {
  uint64_t h = rotate(lanes_[0], 1) + rotate(lanes_[1], 7) + rotate(lanes_[2], 12) +
               rotate(lanes_[3], 18);
  for (size_t i = 0; i < carried_; ++i) h = rotate(h ^ (carry_[i] * kPrime3), 11) * kPrime1;
  h ^= total_;
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

// Written over the journal's first bytes, then the rest cut off. Neither is synced: the archive
// was synced in its new state before, and a record lost to a power cut leaves the complete
// journal of a finished update, which the next look removes; a record torn half way is no
// record and is removed as well.
int write_checked_state(FileWriter& writer, int fd, const CheckedState& state) {
  if (int error = writer.write_at(fd, checked_bytes(state), 0)) return error;
  return writer.truncate(fd, kCheckedSize);
}

int sync_folder(FileWriter& writer, const std::filesystem::path& folder) {
  host::UniqueFd fd(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return writer.sync(fd.get());
}

Status write_journal(FileWriter& writer, const std::filesystem::path& journal, int archive_fd,
                     const UndoRecord& record, const std::vector<std::string_view>& literals,
                     mode_t mode, std::string_view known) {
  host::UniqueFd fd;
  return write_journal(writer, journal, archive_fd, record, literals, mode, known, fd);
}

Expected<UndoRecord> emit_journal(int archive_fd, const UndoRecord& record,
                                  const std::vector<std::string_view>& literals,
                                  std::string_view known,
                                  const std::function<int(std::string_view)>& put,
                                  int& put_error) {
  put_error = 0;
  UndoRecord guarded = record;
  guarded.guard_length = std::min(record.start, kGuard);
  std::string guard;
  if (auto read = read_exactly(archive_fd, record.start - guarded.guard_length,
                               static_cast<size_t>(guarded.guard_length), guard);
      !read) {
    return read.failure();
  }
  guarded.guard_crc = static_cast<uint32_t>(crc_of(crc32(0, nullptr, 0), guard));
  auto failed = [&](int error) -> Expected<UndoRecord> {
    put_error = error;
    return write_failure("cannot write the undo journal", error);
  };

  // The saved bytes are read straight into what is written, in pieces of up to kChunk: one
  // write for the usual journal, which holds a central directory.
  std::string buffer = header_bytes(guarded);
  for (std::string_view literal : literals) buffer.append(literal);
  uLong crc = crc_of(crc32(0, nullptr, 0), buffer);
  auto flush = [&]() {
    int error = put(buffer);
    buffer.clear();
    return error;
  };
  known = known.substr(0, static_cast<size_t>(record.old_size - record.start));
  if (!known.empty()) {
    crc = crc_of(crc, known);
    if (int error = flush()) return failed(error);
    if (int error = put(known)) return failed(error);
  }
  for (uint64_t at = record.start + known.size(); at < record.old_size;) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(kChunk, record.old_size - at));
    size_t held = buffer.size();
    buffer.resize(held + length);
    if (auto read = read_exactly(archive_fd, at, std::span<char>(buffer.data() + held, length));
        !read) {
      return read.failure();
    }
    crc = crc_of(crc, std::string_view(buffer).substr(held));
    at += length;
    if (buffer.size() >= kChunk) {
      if (int error = flush()) return failed(error);
    }
  }
  ByteWriter(buffer).u32(static_cast<uint32_t>(crc));
  buffer.append(kTrailerMagic);
  if (int error = flush()) return failed(error);
  return guarded;
}

Status write_journal(FileWriter& writer, const std::filesystem::path& journal, int archive_fd,
                     const UndoRecord& record, const std::vector<std::string_view>& literals,
                     mode_t mode, std::string_view known, host::UniqueFd& fd) {
  bool reused = fd.valid();
  if (!reused) {
    int raw_fd = -1;
    if (int error = writer.create(journal, mode, raw_fd)) {
      return write_failure("cannot create the undo journal", error);
    }
    fd.reset(raw_fd);
  }
  auto drop = [&] {
    fd.reset();
    (void)writer.remove(journal);  // a journal left finds the archive untouched
  };
  auto fail = [&](std::string_view what, int error) -> Status {
    drop();
    return write_failure(what, error);
  };

  uint64_t written = 0;
  int put_error = 0;
  auto emitted = emit_journal(
      archive_fd, record, literals, known,
      [&](std::string_view bytes) {
        int error = writer.write_at(fd.get(), bytes, written);
        written += bytes.size();
        return error;
      },
      put_error);
  if (!emitted) {
    drop();
    return emitted.failure();
  }
  // A kept journal was longer or shorter; a reader takes its length for part of it.
  if (reused) {
    if (int error = writer.truncate(fd.get(), written)) {
      return fail("cannot write the undo journal", error);
    }
  }
  if (int error = writer.sync(fd.get())) return fail("cannot sync the undo journal", error);
  // A kept journal's name went to the disk with the folder's sync of the update that made it:
  // until this sync its bytes are the old record or a mix, which is no complete journal (the
  // CRC-32 at its end) and so never applied, or the record, which spares only a check; the
  // archive is not touched before the sync.
  if (!reused) {
    if (int error = sync_folder(writer, journal.parent_path())) {
      return fail("cannot sync the folder of the undo journal", error);
    }
  }
  return done();
}

Expected<std::optional<UndoRecord>> read_undo_journal(int fd, uint64_t base, uint64_t size) {
  UndoRecord record;
  auto state = inspect(fd, base, size, record);
  if (!state) return state.failure();
  if (*state != JournalState::Complete) return std::optional<UndoRecord>{};
  return std::optional<UndoRecord>(std::move(record));
}

Status replay_journal(FileWriter& writer, const std::filesystem::path& journal, int archive_fd,
                      const UndoRecord& record) {
  host::UniqueFd fd(::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return write_failure("cannot open the undo journal", errno);
  return replay_from(writer, fd.get(), archive_fd, record);
}

namespace {

// A journal found beside the archive: open (not followed, not waited for: a pipe), writable when
// it may be kept; `fd` stays closed for a link, and a missing journal is nothing.
struct FoundJournal {
  host::UniqueFd fd;
  bool writable = false;
  struct stat st {};
};

Expected<std::optional<FoundJournal>> open_found_journal(const std::filesystem::path& journal,
                                                         bool may_keep) {
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  FoundJournal found;
  if (may_keep) {
    found.fd.reset(::open(journal.c_str(), O_RDWR | kFlags));
    found.writable = found.fd.valid();
  }
  if (!found.fd.valid() && (!may_keep || (errno != ENOENT && errno != ELOOP))) {
    found.fd.reset(::open(journal.c_str(), O_RDONLY | kFlags));
  }
  if (!found.fd.valid()) {
    if (errno == ENOENT) return std::optional<FoundJournal>{};
    if (errno != ELOOP) {
      return Failure{FailureKind::CannotOpen, "cannot open the undo journal: " + error_text(errno)};
    }
    return std::optional<FoundJournal>(std::move(found));  // a link: removed, never read
  }
  if (::fstat(found.fd.get(), &found.st) != 0) {
    return Failure{FailureKind::CannotOpen, "cannot read the undo journal: " + error_text(errno)};
  }
  return std::optional<FoundJournal>(std::move(found));
}

Status remove_journal(FileWriter& writer, const std::filesystem::path& journal) {
  if (int error = writer.remove(journal); error != 0 && error != ENOENT) {
    return write_failure("cannot remove the undo journal", error);
  }
  return done();
}

// Whether the journal's first bytes are those of a checked-state record.
Expected<std::optional<std::string>> checked_record_head(const FoundJournal& found) {
  std::string head;
  size_t length = static_cast<size_t>(
      std::min<uint64_t>(kCheckedSize, static_cast<uint64_t>(found.st.st_size)));
  if (auto read = read_exactly(found.fd.get(), 0, length, head); !read) return read.failure();
  if (head.size() < kCheckedMagic.size() || head.substr(0, kCheckedMagic.size()) != kCheckedMagic) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(std::move(head));
}

// A record of a checked state undoes nothing. Kept only when it is this process's own file
// with no other name, since it is written over in place; else removed.
Expected<Recovery> settle_checked_record(FileWriter& writer, const std::filesystem::path& journal,
                                         FoundJournal& found, std::string_view head,
                                         KeptJournal* kept) {
  if (kept && found.writable && found.st.st_nlink == 1 && found.st.st_uid == ::geteuid()) {
    kept->checked = parse_checked(head);
    kept->fd = std::move(found.fd);
    return Recovery::Nothing;
  }
  found.fd.reset();
  if (auto removed = remove_journal(writer, journal); !removed) return removed.failure();
  return Recovery::Nothing;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What a complete journal of this very file does to the archive in the state it was found in.
Expected<Recovery> apply_found_state(FileWriter& writer, int journal_fd, int archive_fd,
                                     const struct stat& archive, const UndoRecord& record,
                                     ArchiveState found) {
  bool date_differs = !same_time(archive.st_mtim, record.mtime);
  int error = 0;
  switch (found) {
    case ArchiveState::Other:
      return Recovery::DiscardedForeign;
    case ArchiveState::New:
      // Only the date (-k) and the sync may have been left to do.
      if (record.keep_date && date_differs) error = writer.set_mtime(archive_fd, record.mtime);
      if (error == EPERM) error = 0;
      if (error == 0) error = writer.sync(archive_fd);
      if (error != 0) {
        return Failure{FailureKind::RollbackFailed,
                       "cannot finish an interrupted update: " + error_text(error)};
      }
      return Recovery::Finished;
    case ArchiveState::Old:
      // Nothing of it had been written: the bytes are left alone.
      if (date_differs) error = writer.set_mtime(archive_fd, record.mtime);
      if (error != 0 && error != EPERM) {
        return Failure{FailureKind::RollbackFailed,
                       "cannot restore the date of the archive: " + error_text(error)};
      }
      return Recovery::RolledBack;
    case ArchiveState::Mixed:
      if (auto replay = replay_from(writer, journal_fd, archive_fd, record); !replay) {
        return Failure{FailureKind::RollbackFailed,
                       "cannot roll back an interrupted update: " + replay.failure().message};
      }
      return Recovery::RolledBack;
  }
  return Recovery::DiscardedForeign;
}

// An undo journal: applied only when it is whole, of this very file, and the archive is in a
// state its update could have left.
Expected<Recovery> settle_undo_journal(FileWriter& writer, int journal_fd, int archive_fd,
                                       const struct stat& archive) {
  struct stat st {};
  if (::fstat(journal_fd, &st) != 0) {
    return Failure{FailureKind::CannotOpen, "cannot read the undo journal: " + error_text(errno)};
  }
  UndoRecord record;
  auto state = inspect(journal_fd, 0, static_cast<uint64_t>(st.st_size), record);
  if (!state) return state.failure();
  if (*state == JournalState::Incomplete) return Recovery::DiscardedIncomplete;
  bool same_file = record.device == static_cast<uint64_t>(archive.st_dev) &&
                   record.inode == static_cast<uint64_t>(archive.st_ino);
  if (*state != JournalState::Complete || !same_file) return Recovery::DiscardedForeign;
  auto found = archive_state(archive_fd, static_cast<uint64_t>(archive.st_size), journal_fd, record);
  if (!found) return found.failure();
  return apply_found_state(writer, journal_fd, archive_fd, archive, record, *found);
}

}  // namespace

Expected<Recovery> recover_from_journal(FileWriter& writer, const std::filesystem::path& journal,
                                        int archive_fd, const struct stat& archive,
                                        KeptJournal* kept) {
  auto found = open_found_journal(journal, kept != nullptr);
  if (!found) return found.failure();
  if (!*found) return Recovery::Nothing;
  Recovery outcome = Recovery::DiscardedForeign;  // a link, a folder, a FIFO: never read
  if ((*found)->fd.valid() && S_ISREG((*found)->st.st_mode)) {
    auto head = checked_record_head(**found);
    if (!head) return head.failure();
    if (*head) return settle_checked_record(writer, journal, **found, **head, kept);
    auto settled = settle_undo_journal(writer, (*found)->fd.get(), archive_fd, archive);
    if (!settled) return settled.failure();
    outcome = *settled;
  }
  (*found)->fd.reset();
  if (auto removed = remove_journal(writer, journal); !removed) return removed.failure();
  // A journal brought back finds the archive settled, which the next look sees again.
  (void)sync_folder(writer, journal.parent_path());
  return outcome;
}

}  // namespace pkzip
