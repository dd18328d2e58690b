/*
 * Saves the tail of an archive before it is overwritten and puts it back when an update did not
 * finish. write_journal lays down header, old bytes and trailer with a running CRC-32, and returns
 * success only once file and folder are synced, so the archive must stay untouched until then. At
 * start-up recover_from_journal lets inspect judge the journal, replays it if it is complete and
 * of the same inode, and then removes it. header_bytes and inspect share one layout, and
 * replay_journal relies on the same header size, so a change to the format touches all of them.
 */
#include "pkzip/undo_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "pkzip/archive_file.h"
#include "host/unique_fd.h"
#include "pkzip/zip_format.h"

namespace pkzip {
namespace {

constexpr std::string_view kMagic = "PKZUNDO1";
constexpr std::string_view kTrailerMagic = "DONE";
constexpr size_t kHeaderSize = 48;
constexpr size_t kTrailerSize = 8;
constexpr size_t kChunk = 8 << 20;
constexpr size_t kNameMax = 255;

Failure write_failure(std::string_view what, int error_number) {
  return {FailureKind::WriteFailed, std::string(what) + ": " + error_text(error_number)};
}

// Eight bytes of magic, four 8-byte values and two 4-byte ones give 8 + 32 + 8 = 48, which must
// stay equal to kHeaderSize: inspect reads the fields back in this order, and replay_journal finds
// the saved bytes right after them.
std::string header_bytes(const UndoRecord& record) {
  std::string out;
  ByteWriter w(out);
  w.bytes(kMagic);
  w.u64(record.inode);
  w.u64(record.old_size);
  w.u64(record.start);
  // A time before 1970 is negative; the cast to unsigned here and back in inspect returns the same
  // value.
  w.u64(static_cast<uint64_t>(record.mtime.tv_sec));
  w.u32(static_cast<uint32_t>(record.mtime.tv_nsec));
  w.u32(0);
  return out;
}

uLong crc_of(uLong crc, std::string_view bytes) {
  return crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
}

enum class JournalState { Absent, Incomplete, Complete };

// Reads the journal's header and checks its size and CRC-32 (reading it through once).
Expected<JournalState> inspect(int fd, UndoRecord& record) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Failure{FailureKind::CannotOpen, "cannot read the undo journal: " + error_text(errno)};
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // Also keeps the subtractions of kTrailerSize from `size` below from wrapping.
  if (size < kHeaderSize + kTrailerSize) return JournalState::Incomplete;
  std::string header;
  if (auto read = read_exactly(fd, 0, kHeaderSize, header); !read) return read.failure();
  ByteReader in(header);
  if (in.bytes(kMagic.size()) != kMagic) return JournalState::Incomplete;
  record.inode = in.u64();
  record.old_size = in.u64();
  record.start = in.u64();
  record.mtime.tv_sec = static_cast<time_t>(in.u64());
  record.mtime.tv_nsec = static_cast<long>(in.u32());
  // The start is compared first because the unsigned difference would wrap otherwise. With old
  // size 1000 and start 900 the file must have exactly 48 + 100 + 8 = 156 bytes, so a journal cut
  // short is found without reading its content.
  if (record.start > record.old_size ||
      size != kHeaderSize + (record.old_size - record.start) + kTrailerSize) {
    return JournalState::Incomplete;
  }
  uLong crc = crc_of(crc32(0, nullptr, 0), header);
  std::string chunk;
  for (uint64_t at = kHeaderSize; at < size - kTrailerSize;) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(kChunk, size - kTrailerSize - at));
    if (auto read = read_exactly(fd, at, length, chunk); !read) return read.failure();
    crc = crc_of(crc, chunk);
    at += length;
  }
  std::string trailer;
  if (auto read = read_exactly(fd, size - kTrailerSize, kTrailerSize, trailer); !read) {
    return read.failure();
  }
  ByteReader tail(trailer);
  // The CRC-32 has to be read first: each call moves the reader on, and `||` evaluates from left
  // to right.
  if (tail.u32() != static_cast<uint32_t>(crc) || tail.bytes(4) != kTrailerMagic) {
    return JournalState::Incomplete;
  }
  return JournalState::Complete;
}

}  // namespace

std::filesystem::path journal_path(const std::filesystem::path& archive) {
  constexpr std::string_view kSuffix = ".pkzip-undo";
  std::string name = archive.filename().string();
  std::string journal = "." + name + std::string(kSuffix);
  // The dot and the suffix take 12 bytes, so names of up to 243 bytes are kept whole. A longer one
  // keeps its first 255 - 1 - 17 - 11 = 226 bytes, where 17 counts the "~" and 16 hex digits, and
  // the result is exactly 255 bytes long.
  if (journal.size() > kNameMax) {
    // Too long for a name: keep a readable start and tell long names apart by a hash.
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(std::hash<std::string>{}(name)));
    journal = "." + name.substr(0, kNameMax - 1 - 17 - kSuffix.size()) + "~" + hash +
              std::string(kSuffix);
  }
  return archive.parent_path() / journal;
}

int sync_folder(FileWriter& writer, const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, which stands for the current folder.
  host::UniqueFd fd(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return writer.sync(fd.get());
}

Status write_journal(FileWriter& writer, const std::filesystem::path& journal, int archive_fd,
                     const UndoRecord& record, mode_t mode, std::string_view known) {
  int raw_fd = -1;
  if (int error = writer.create(journal, mode, raw_fd)) {
    return write_failure("cannot create the undo journal", error);
  }
  host::UniqueFd fd(raw_fd);
  // Takes the error number by value, so closing and removing the journal can't change what is
  // reported.
  auto fail = [&](std::string_view what, int error) -> Status {
    fd.reset();
    writer.remove(journal);
    return write_failure(what, error);
  };

  // The saved bytes are read straight into what is written, in pieces of up to kChunk: one
  // write for the usual journal, which holds a central directory.
  std::string buffer = header_bytes(record);
  uLong crc = crc_of(crc32(0, nullptr, 0), buffer);
  uint64_t written = 0;
  auto write = [&](std::string_view bytes) {
    int error = writer.write_at(fd.get(), bytes, written);
    written += bytes.size();
    return error;
  };
  auto flush = [&]() {
    int error = write(buffer);
    buffer.clear();
    return error;
  };
  // Cuts off whatever the caller holds past the old end; record.start must not be above
  // record.old_size, or the difference wraps.
  known = known.substr(0, static_cast<size_t>(record.old_size - record.start));
  if (!known.empty()) {
    crc = crc_of(crc, known);
    // The header goes out alone here so that `known` can be written from the caller's memory
    // without a copy into the buffer.
    if (int error = flush()) return fail("cannot write the undo journal", error);
    if (int error = write(known)) return fail("cannot write the undo journal", error);
  }
  for (uint64_t at = record.start + known.size(); at < record.old_size;) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(kChunk, record.old_size - at));
    size_t held = buffer.size();
    buffer.resize(held + length);
    if (auto read = read_exactly(archive_fd, at, std::span<char>(buffer.data() + held, length));
        !read) {
      fd.reset();
      writer.remove(journal);
      return read;
    }
    // Only the bytes just read: those before `held`, such as the header in the first round, are in
    // the CRC-32 already.
    crc = crc_of(crc, std::string_view(buffer).substr(held));
    at += length;
    // For 10 MiB to save and nothing known, the first round writes the header with 8 MiB; the last
    // 2 MiB stay in the buffer and go out together with the trailer.
    if (buffer.size() >= kChunk) {
      if (int error = flush()) return fail("cannot write the undo journal", error);
    }
  }
  ByteWriter(buffer).u32(static_cast<uint32_t>(crc));
  buffer.append(kTrailerMagic);
  if (int error = flush()) return fail("cannot write the undo journal", error);
  if (int error = writer.sync(fd.get())) return fail("cannot sync the undo journal", error);
  if (int error = sync_folder(writer, journal.parent_path())) {
    return fail("cannot sync the folder of the undo journal", error);
  }
  return done();
}

// Checks nothing in the journal itself, so `record` must describe a complete one, as inspect
// establishes for recover_from_journal. Each round writes fixed bytes to fixed positions, which is
// why a replay that was interrupted can simply start over.
Status replay_journal(FileWriter& writer, const std::filesystem::path& journal, int archive_fd,
                      const UndoRecord& record) {
  host::UniqueFd fd(::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return write_failure("cannot open the undo journal", errno);
  std::string chunk;
  for (uint64_t at = record.start; at < record.old_size;) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(kChunk, record.old_size - at));
    if (auto read = read_exactly(fd.get(), kHeaderSize + (at - record.start), length, chunk);
        !read) {
      return read;
    }
    if (int error = writer.write_at(archive_fd, chunk, at)) {
      return write_failure("cannot restore the archive", error);
    }
    at += length;
  }
  // Drops what the update appended past the old end. When start equals the old size, this is all
  // there is to undo in the content.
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

Expected<Recovery> recover_from_journal(FileWriter& writer, const std::filesystem::path& journal,
                                        int archive_fd, uint64_t archive_inode) {
  host::UniqueFd fd(::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) return Recovery::Nothing;
    return Failure{FailureKind::CannotOpen, "cannot open the undo journal: " + error_text(errno)};
  }
  UndoRecord record;
  auto state = inspect(fd.get(), record);
  fd.reset();
  // A journal that can't be read is left in place, because it may still be needed to restore the
  // archive.
  if (!state) return state.failure();

  Recovery outcome = Recovery::DiscardedIncomplete;
  if (*state == JournalState::Complete) {
    if (record.inode != archive_inode) {
      outcome = Recovery::DiscardedForeign;
    } else {
      if (auto replay = replay_journal(writer, journal, archive_fd, record); !replay) {
        // Returns before the removal below, so the journal remains for another attempt.
        return Failure{FailureKind::RollbackFailed,
                       "cannot roll back an interrupted update: " + replay.failure().message};
      }
      outcome = Recovery::RolledBack;
    }
  }
  // Reached after a replay only once the archive is synced; removing the journal earlier could
  // lose the old bytes in a crash. One that is already gone is as good as removed.
  if (int error = writer.remove(journal); error != 0 && error != ENOENT) {
    return write_failure("cannot remove the undo journal", error);
  }
  sync_folder(writer, journal.parent_path());
  return outcome;
}

}  // namespace pkzip
