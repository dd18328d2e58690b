// libFuzzer target: pkzip's undo journal and the update that goes wrong. The input is 16 control
// bytes and an upload (the seeds are the update target's archives behind a few control bytes);
// the control bytes choose the update (add and comment, add, comment, replace, delete; -k or
// not) and one of three scenes, each in a scratch folder of this process:
//
//   fail  the Nth change that the update makes (write, cut, sync, date, create, rename, remove,
//         through the FileWriter seam) fails, and maybe a later one too (the rollback's);
//   stop  the process is as good as killed at the Nth change: that write is cut short (a prefix
//         of its bytes, or for the archive any bytes of it, as a crash leaves them) and no later
//         change reaches the disk;
//   scene the journal of the update, made by pkzip itself (its run stopped just before the
//         archive's first byte is written), is laid beside the archive in a state the update may
//         have left (old, new, a prefix or any mix of the new bytes, a size between) or in none
//         (a byte changed, the guard changed), and the journal is changed too (a byte, a cut, a
//         header field, junk after it), with its CRC-32 made right again or not; or a link, a
//         FIFO or a folder stands in the journal's place.
// A few inputs instead make a missing archive with a fault at a change (also on a file system
// without unnamed files), or give pkzip a file it must leave alone (a link, a file with another
// name, a read-only file, the archive added to itself).
// A quarter go through a run's add (which keeps its journal as the record of the state it
// checked, for the comment that follows) and then the comment, -k or not:
//   - with a fault or a kill at the Nth change of either call, then pkzip -t (or the comment
//     once more): the archive is the old, the added or the stamped one, and the run again from
//     there stamps it exactly once;
//   - with the record changed before the comment (a byte, a field, cut, junk after it, its CRC-32
//     made right or not; the archive rewritten, or a byte of it changed, and the record forged to
//     name that state exactly; a link, a FIFO or a second name in its place): the comment stamps
//     the added archive, or over a changed one changes only its end record and comment (or is
//     refused and changes nothing), and never writes through a second name;
//   - with the record met by another update (an add, an add that keeps a record of its own, the
//     copy's delete, -t): it does what it does without the record, and the record is removed.
//
// Then pkzip runs again (`pkzip -t`, or the update once more), and these hold:
//   - after fail and stop, the archive is exactly the old one (bytes and date) or exactly the
//     one that the update makes without a fault, never another; a run that said it failed and
//     rolled back left the old one at once; one that said the rollback failed left the journal;
//     the journal is never taken for another file's; the update run again gives the stamped
//     archive exactly once;
//   - in a scene, what pkzip does is what README's rules for a journal found at start say,
//     worked out here from the journal's documented layout (decoded by this file, not by
//     pkzip): untouched where the journal is another file's, unfinished, or the archive is in
//     no state of its update; else the old bytes, size and date put back, or the finished
//     update's date;
//   - either way no journal is left once the archive is settled, and nothing else either.
// A broken rule aborts with a message saying which, so libFuzzer keeps the input as a crash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_rules.h"
#include "host/system/unique_fd.h"
#include "pkzip/format/failure.h"
#include "pkzip/reading/archive_file.h"
#include "pkzip/reading/archive_reader.h"
#include "pkzip/updating/file_writer.h"
#include "pkzip/updating/in_place_update.h"
#include "pkzip/updating/new_member.h"
#include "pkzip/updating/undo_journal.h"
#include "zip_oracle.h"

namespace {

namespace fs = std::filesystem;
using namespace pkzip;

constexpr size_t kControl = 16;
constexpr timespec kUploadDate{981173106, 0};  // 2001-02-03 04:05:06 UTC
constexpr timespec kOtherDate{1234567890, 123456789};
constexpr const char* kUploadName = "UPLOAD.ZIP";
const std::string kPublicity = "Uploaded to the TULVEXA board, 24h, 14k4\r\n" + std::string(37, '\0');
const std::string kBoardComment = "\x1b[1;37m TULVEXA \x1b[0m\r\n";

using fuzz_rules::broken;
using fuzz_rules::require;

// ---------------------------------------------------------------------------------------------
// Files of the scratch folder.

struct Scratch {
  fs::path live;       // the folder of the archive that goes through the scene
  fs::path reference;  // the folder of the same update without a fault
  NewMember publicity;
};
Scratch* g_scratch = nullptr;
uint64_t g_scenes[3] = {0, 0, 0};
uint64_t g_recoveries[5] = {0, 0, 0, 0, 0};  // of the journal scenes, by what the journal came to

fs::path scratch_base() {
  if (const char* named = std::getenv("TULVEXA_FUZZ_SCRATCH"); named != nullptr && *named != '\0') return named;
  std::error_code error;
  if (fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

// Writes `bytes` into the file at `path` in place (the same inode where it exists) and dates it.
void put_file(const fs::path& path, std::string_view bytes, const timespec& date) {
  host::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  require(fd.valid(), "the scratch folder takes a file");
  PosixFileWriter writer;
  require(writer.write_at(fd.get(), bytes, 0) == 0, "the scratch folder takes the bytes");
  timespec times[2] = {{0, UTIME_OMIT}, date};
  require(::futimens(fd.get(), times) == 0, "a scratch file takes its date");
}

std::optional<std::string> contents(const fs::path& path) {
  host::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  std::string bytes;
  require(read_exactly(fd.get(), 0, static_cast<size_t>(st.st_size), bytes).ok(), "a scratch file reads back");
  return bytes;
}

timespec date_of(const fs::path& path) {
  struct stat st {};
  require(::stat(path.c_str(), &st) == 0, "the archive is there");
  return st.st_mtim;
}

// Whether pkzip's reader takes the file for an archive.
bool readable(const fs::path& path) {
  host::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  return fd.valid() && ::fstat(fd.get(), &st) == 0 && read_archive(fd.get(), static_cast<uint64_t>(st.st_size)).ok();
}

bool same_date(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

void require_only(const fs::path& folder, bool journal_allowed) {
  std::string journal = journal_path(folder / kUploadName).filename().string();
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name == kUploadName || (journal_allowed && name == journal)) continue;
    broken("pkzip left " + name + " beside the archive");
  }
}

void clear(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
}

// ---------------------------------------------------------------------------------------------
// The FileWriter seam: counts the changes, makes the Nth (and maybe a later one) fail, or stops
// every change from the Nth on as a kill would.

class FaultyWriter final : public FileWriter {
 public:
  enum class Mode { None, Fail, Stop };
  Mode mode = Mode::None;
  uint64_t at = UINT64_MAX;         // the change that fails or stops
  uint64_t again = UINT64_MAX;      // a second change that fails (Fail)
  int error = EIO;
  uint8_t torn = 0;                 // Stop: how much of that write is done, of 255
  bool scattered = false;           // Stop: the archive's write done byte by byte in any order
  uint64_t changes = 0;
  bool archive_written = false;     // a byte of the archive reached the disk
  std::vector<int> created;         // the journal's (and a new archive's) descriptors
  bool no_unnamed = false;          // a file system without unnamed files

  int write_at(int fd, std::string_view bytes, uint64_t offset) override {
    bool journal = std::find(created.begin(), created.end(), fd) != created.end();
    if (auto stop = next()) {
      if (!bytes.empty() && stopped_here_) {
        size_t done = bytes.size() * torn / 255;
        if (scattered && !journal) {
          // A crash leaves any of the bytes of a write that was under way, within the file's
          // size (the file grows only by bytes written in order).
          std::string now = bytes_at(fd, offset, bytes.size());
          for (size_t i = 0; i < now.size(); ++i) {
            if (((i * 2654435761u) >> 7) % 255 < torn) now[i] = bytes[i];
          }
          real_.write_at(fd, now, offset);
          archive_written = true;
        } else if (done > 0) {
          real_.write_at(fd, bytes.substr(0, done), offset);
          archive_written = archive_written || !journal;
        }
      }
      return *stop;
    }
    archive_written = archive_written || !journal;
    return real_.write_at(fd, bytes, offset);
  }
  int truncate(int fd, uint64_t size) override {
    if (auto stop = next()) return *stop;
    archive_written = archive_written || std::find(created.begin(), created.end(), fd) == created.end();
    return real_.truncate(fd, size);
  }
  int sync(int fd) override {
    if (auto stop = next()) return *stop;
    return real_.sync(fd);
  }
  int set_mtime(int fd, const timespec& mtime) override {
    if (auto stop = next()) return *stop;
    return real_.set_mtime(fd, mtime);
  }
  int create(const fs::path& path, mode_t mode_bits, int& fd) override {
    if (auto stop = next()) return *stop;
    int result = real_.create(path, mode_bits, fd);
    if (result == 0) created.push_back(fd);
    return result;
  }
  int create_unnamed(const fs::path& folder, mode_t mode_bits, int& fd) override {
    if (auto stop = next()) return *stop;
    if (no_unnamed) return EOPNOTSUPP;
    int result = real_.create_unnamed(folder, mode_bits, fd);
    if (result == 0) created.push_back(fd);
    return result;
  }
  int publish(int fd, const fs::path& path) override {
    if (auto stop = next()) return *stop;
    return real_.publish(fd, path);
  }
  int rename_new(const fs::path& from, const fs::path& to) override {
    if (auto stop = next()) return *stop;
    return real_.rename_new(from, to);
  }
  int remove(const fs::path& path) override {
    if (auto stop = next()) return *stop;
    return real_.remove(path);
  }

 private:
  // The error this change gets, if any.
  std::optional<int> next() {
    uint64_t index = changes++;
    stopped_here_ = false;
    if (mode == Mode::Stop && index >= at) {
      stopped_here_ = index == at;
      return error;
    }
    if (mode == Mode::Fail && (index == at || index == again)) return error;
    return std::nullopt;
  }
  std::string bytes_at(int fd, uint64_t offset, size_t length) {
    std::string out(length, '\0');
    ssize_t got = ::pread(fd, out.data(), length, static_cast<off_t>(offset));
    out.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return out;
  }
  PosixFileWriter real_;
  bool stopped_here_ = false;
};

// Stops the update right before its first write into the archive: the journal is whole then.
class JournalOnlyWriter final : public FileWriter {
 public:
  bool stopped = false;
  int write_at(int fd, std::string_view bytes, uint64_t offset) override {
    if (stopped || std::find(created_.begin(), created_.end(), fd) == created_.end()) {
      stopped = true;
      return EIO;
    }
    return real_.write_at(fd, bytes, offset);
  }
  int truncate(int fd, uint64_t size) override { return stopped ? EIO : real_.truncate(fd, size); }
  int sync(int fd) override { return stopped ? EIO : real_.sync(fd); }
  int set_mtime(int fd, const timespec& mtime) override { return stopped ? EIO : real_.set_mtime(fd, mtime); }
  int create(const fs::path& path, mode_t mode, int& fd) override {
    if (stopped) return EIO;
    int result = real_.create(path, mode, fd);
    if (result == 0) created_.push_back(fd);
    return result;
  }
  int create_unnamed(const fs::path&, mode_t, int&) override { stopped = true; return EIO; }
  int publish(int, const fs::path&) override { return EIO; }
  int rename_new(const fs::path&, const fs::path&) override { return EIO; }
  int remove(const fs::path& path) override { return stopped ? EIO : real_.remove(path); }

 private:
  PosixFileWriter real_;
  std::vector<int> created_;
};

// ---------------------------------------------------------------------------------------------
// The journal as its documented layout has it (undo_journal.h, commands/pkzip/README.md),
// decoded here on its own, and what a journal found at start does by README's rules.

struct Journal {
  enum class Kind { ShortOrCut, OtherMagic, Whole } kind = Kind::ShortOrCut;
  uint64_t device = 0, inode = 0, old_size = 0, start = 0, new_size = 0;
  timespec mtime{};
  bool keep_date = false;
  uint64_t guard_length = 0;
  uint32_t guard_crc = 0;
  std::string old_bytes;  // from start to old size
  std::string new_bytes;  // from start to new size, made from the segments
};

constexpr std::string_view kMagic = "PKZUNDO2";
constexpr size_t kHeader = 96;

Journal decode(std::string_view j) {
  using oracle::le;
  Journal out;
  if (j.size() < kMagic.size()) {
    // Too short to have its magic: a journal cut short, or another file.
    out.kind = kMagic.substr(0, j.size()) == j ? Journal::Kind::ShortOrCut : Journal::Kind::OtherMagic;
    return out;
  }
  if (j.substr(0, 8) != kMagic) {
    out.kind = Journal::Kind::OtherMagic;
    return out;
  }
  if (j.size() < kHeader + 8) return out;
  out.device = le(j, 8, 8);
  out.inode = le(j, 16, 8);
  out.old_size = le(j, 24, 8);
  out.start = le(j, 32, 8);
  out.new_size = le(j, 40, 8);
  out.mtime.tv_sec = static_cast<time_t>(le(j, 48, 8));
  out.mtime.tv_nsec = static_cast<long>(le(j, 56, 4));
  out.keep_date = (le(j, 60, 4) & 1) != 0;
  uint64_t count = le(j, 64, 8), literals = le(j, 72, 8);
  out.guard_length = le(j, 80, 8);
  out.guard_crc = static_cast<uint32_t>(le(j, 88, 4));
  // Every part where the layout puts it, and nothing more: a journal whose sizes do not add up
  // to its length was cut short (or never finished).
  uint64_t room = j.size() - kHeader - 8;
  if (out.start > out.old_size || out.start > out.new_size || out.mtime.tv_nsec >= 1000000000 ||
      out.guard_length != std::min<uint64_t>(out.start, 64 * 1024) || count > room / 24 ||
      literals > room - 24 * count || room - 24 * count - literals != out.old_size - out.start) {
    return out;
  }
  size_t literal_base = kHeader + 24 * count;
  out.old_bytes = std::string(j.substr(literal_base + literals, out.old_size - out.start));
  uint64_t literal_at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    size_t at = kHeader + 24 * i;
    uint64_t length = le(j, at, 8), where = le(j, at + 8, 8), kind = le(j, at + 16, 4);
    if (length > out.new_size - out.start - out.new_bytes.size()) return out;
    if (kind == 0) {
      // The next literal bytes, in order.
      if (where != literal_at || length > literals - literal_at) return out;
      out.new_bytes += j.substr(literal_base + where, length);
      literal_at += length;
    } else if (kind == 1) {
      // Old bytes that move: from among those the journal holds.
      if (where < out.start || where > out.old_size || length > out.old_size - where) return out;
      out.new_bytes += out.old_bytes.substr(where - out.start, length);
    } else {
      return out;
    }
  }
  if (literal_at != literals || out.new_bytes.size() != out.new_size - out.start) return out;
  if (le(j, j.size() - 8, 4) != oracle::crc_of(j.substr(0, j.size() - 8)) || j.substr(j.size() - 4) != "DONE") {
    return out;
  }
  out.kind = Journal::Kind::Whole;
  return out;
}

// The CRC-32 and "DONE" of a changed journal made right again, so that its other parts are what
// the reading judges.
void seal(std::string& j) {
  if (j.size() < 8) return;
  uint32_t crc = oracle::crc_of(std::string_view(j).substr(0, j.size() - 8));
  for (int i = 0; i < 4; ++i) j[j.size() - 8 + i] = static_cast<char>(crc >> (8 * i));
  j.replace(j.size() - 4, 4, "DONE");
}

struct Expected {
  std::vector<Recovery> recoveries;  // any of these
  std::string bytes;
  std::optional<timespec> date;      // nothing: as it was
  // Zeros past the old end, where the new bytes are not, are a hole that a power cut may leave
  // in a growing archive, or another file: either reading holds.
  std::vector<Expected> or_else;
};

// What README says a journal found at start does to `archive` (its bytes; its file's ids).
Expected expect(const Journal& j, const std::string& archive, uint64_t device, uint64_t inode) {
  Expected e;
  e.bytes = archive;
  bool other_file = j.device != device || j.inode != inode;
  switch (j.kind) {
    case Journal::Kind::OtherMagic:
      // Another program's file, or another make of journal: never applied (a record that
      // undoes nothing may be removed without a word).
      e.recoveries = {Recovery::DiscardedForeign, Recovery::DiscardedIncomplete, Recovery::Nothing};
      return e;
    case Journal::Kind::ShortOrCut:
      // A cut journal may be another file's as well: either word will do.
      e.recoveries = {Recovery::DiscardedIncomplete};
      if (other_file) e.recoveries.push_back(Recovery::DiscardedForeign);
      return e;
    case Journal::Kind::Whole:
      break;
  }
  e.recoveries = {Recovery::DiscardedForeign};
  if (other_file) return e;
  uint64_t size = archive.size();
  uint64_t low = std::min(j.old_size, j.new_size), high = std::max(j.old_size, j.new_size);
  // The sizes an update passes through: the old one, the new one, and while it grows those between.
  if (size != j.old_size && size != j.new_size && !(j.new_size > j.old_size && size > low && size < high)) return e;
  if (oracle::crc_of(std::string_view(archive).substr(j.start - j.guard_length, j.guard_length)) != j.guard_crc) {
    return e;
  }
  bool all_old = size == j.old_size, all_new = size == j.new_size, hole = false;
  for (uint64_t at = j.start; at < size; ++at) {
    char c = archive[at];
    bool is_old = at < j.old_size && j.old_bytes[at - j.start] == c;
    bool is_new = at < j.new_size && j.new_bytes[at - j.start] == c;
    if (!is_old && !is_new && at >= j.old_size && c == 0) {
      hole = true;
    } else if (!is_old && !is_new) {
      return e;
    }
    all_old = all_old && is_old;
    all_new = all_new && is_new;
  }
  if (hole) {
    Expected rolled_back{{Recovery::RolledBack}, archive.substr(0, j.start) + j.old_bytes, j.mtime, {}};
    e.or_else.push_back(rolled_back);
    return e;
  }
  if (all_new) {
    e.recoveries = {Recovery::Finished};
    if (j.keep_date) e.date = j.mtime;
    return e;
  }
  e.recoveries = {Recovery::RolledBack};
  e.date = j.mtime;
  if (!all_old) e.bytes = archive.substr(0, j.start) + j.old_bytes;
  return e;
}

const char* recovery_name(Recovery r) {
  switch (r) {
    case Recovery::Nothing: return "nothing";
    case Recovery::RolledBack: return "rolled back";
    case Recovery::Finished: return "finished";
    case Recovery::DiscardedIncomplete: return "discarded as unfinished";
    case Recovery::DiscardedForeign: return "discarded as another file's";
  }
  return "?";
}

// ---------------------------------------------------------------------------------------------
// The updates.

struct Control {
  uint8_t b[kControl] = {};
  uint64_t u16(size_t at) const { return b[at] | (uint64_t{b[at + 1]} << 8); }
};

// The update that the control bytes choose, for the upload at `archive`.
Update make_update(const Scratch& scratch, const Control& c, const fs::path& archive) {
  Update update;
  update.keep_date = (c.b[1] & 0x10) == 0;
  auto read_name = [&]() -> std::optional<std::string> {
    host::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    auto read = read_archive(fd.get(), static_cast<uint64_t>(st.st_size));
    if (!read || read->directory.entries().empty()) return std::nullopt;
    const auto& entries = read->directory.entries();
    std::string name(entries[c.b[5] % entries.size()].name);
    if (name.empty()) return std::nullopt;
    return (c.b[5] & 0x80) ? oracle::dos_upper(name) : name;
  };
  switch (c.b[0] % 5) {
    case 0:
      update.members.push_back(scratch.publicity);
      update.comment = kBoardComment;
      break;
    case 1:
      update.members.push_back(scratch.publicity);
      break;
    case 2:
      update.comment = std::string(c.b[6] % 3 == 0 ? "" : kBoardComment);
      break;
    case 3: {
      NewMember member = scratch.publicity;
      if (auto name = read_name()) member.name = *name;
      update.members.push_back(member);
      update.comment = kBoardComment;
      break;
    }
    default:
      update.deletions = {read_name().value_or(scratch.publicity.name)};
      break;
  }
  return update;
}

struct Reference {
  bool accepted = false;
  std::string bytes;  // the archive that the update makes without a fault
  timespec date{};
  uint64_t changes = 0;
  bool sound = false;  // pkzip -t finds it sound
};

Reference reference_run(const Scratch& scratch, const std::string& upload, const Update& update) {
  clear(scratch.reference);
  fs::path archive = scratch.reference / kUploadName;
  put_file(archive, upload, kUploadDate);
  FaultyWriter counting;
  Reference ref;
  auto report = update_archive(counting, archive, update);
  ref.accepted = report.ok();
  ref.bytes = *contents(archive);
  ref.date = date_of(archive);
  ref.changes = counting.changes;
  require_only(scratch.reference, false);
  if (!ref.accepted) require(ref.bytes == upload, "a refused update leaves the archive as it was");
  // Member data is looked into only in a small archive: an update that makes a big upload small
  // may make one whose damaged data -t then finds, fault or no fault.
  PosixFileWriter real;
  ref.sound = settle_archive(real, archive).ok();
  return ref;
}

// pkzip once more, as `pkzip -t` or as the update again; what the journal came to.
Recovery run_again(const Scratch& scratch, const Update& update, bool as_update, bool& failed,
                   std::string& why) {
  fs::path archive = scratch.live / kUploadName;
  PosixFileWriter writer;
  Recovery recovered = Recovery::Nothing;
  if (as_update) {
    auto report = update_archive(writer, archive, update, {}, &recovered);
    failed = !report.ok();
    if (failed) why = report.failure().message;
  } else {
    auto settled = settle_archive(writer, archive, {}, &recovered);
    failed = !settled.ok();
    if (failed) why = settled.failure().message;
  }
  require(!fs::exists(journal_path(archive)), "no journal is left once the archive is settled");
  require_only(scratch.live, false);
  return recovered;
}

// fail and stop.
void cut_update(const Scratch& scratch, const Control& c, const std::string& upload) {
  fs::path archive = scratch.live / kUploadName;
  Update update = make_update(scratch, c, archive);
  Reference ref = reference_run(scratch, upload, update);
  bool stop = (c.b[1] & 3) == 1 || (c.b[1] & 3) == 3;
  FaultyWriter writer;
  writer.mode = stop ? FaultyWriter::Mode::Stop : FaultyWriter::Mode::Fail;
  writer.at = c.b[2] % (ref.changes + 1);
  if (!stop && c.b[3] != 0) writer.again = writer.at + 1 + c.b[3] % 16;
  static constexpr int kErrors[] = {EIO, ENOSPC, EDQUOT, EPERM};
  writer.error = kErrors[(c.b[3] >> 4) % 4];
  writer.torn = c.b[4];
  writer.scattered = (c.b[1] & 0x20) != 0;
  auto report = update_archive(writer, archive, update);
  std::string after = *contents(archive);
  fs::path journal = journal_path(archive);

  if (!ref.accepted) {
    require(!report.ok() && after == upload, "an update refused without a fault is refused with one too");
  } else if (!stop) {
    if (report.ok()) {
      require(after == ref.bytes, "an update that says it worked made the stamped archive");
    } else if (report.failure().kind == FailureKind::WriteFailed && writer.again == UINT64_MAX) {
      require(after == upload, "a failed write rolled back leaves the archive byte for byte as it was");
      require(same_date(date_of(archive), kUploadDate), "a failed write rolled back leaves the archive's date");
      require(!fs::exists(journal), "a failed write rolled back leaves no journal");
    } else if (report.failure().kind == FailureKind::RollbackFailed) {
      require(fs::exists(journal), "a rollback that failed leaves the journal for the next run");
    } else {
      require(report.failure().kind == FailureKind::WriteFailed,
              ("a fault in a write is a failed write, not: " + report.failure().message).c_str());
    }
  }
  require_only(scratch.live, true);

  bool as_update = (c.b[1] & 0x08) != 0;
  bool failed = false;
  std::string why;
  bool was_old = *contents(archive) == upload && upload != ref.bytes;
  Recovery recovered = run_again(scratch, update, as_update, failed, why);
  require(recovered != Recovery::DiscardedForeign, "the update's own journal is never taken for another file's");
  std::string settled = *contents(archive);
  timespec date = date_of(archive);
  // The update run again starts from the old archive where the first one had written nothing,
  // or its journal put it back.
  bool from_old = was_old || recovered == Recovery::RolledBack || recovered == Recovery::DiscardedIncomplete;
  if (as_update && ref.accepted && from_old) {
    if (failed) broken("the update run again after a fault works, not: " + why);
    require(settled == ref.bytes, "the update run again after a fault stamps the archive exactly once");
    if (update.keep_date && writer.error != EPERM) require(same_date(date, kUploadDate), "the update run again keeps the date");
    return;
  }
  if (as_update) return;  // a finished update run again adds its member once more
  bool old = settled == upload, fresh = settled == ref.bytes;
  // An upload that pkzip takes for a new archive (an empty file) is no sound archive for -t.
  if (failed && !(old && !readable(archive)) && !(fresh && !ref.sound)) broken("pkzip -t finds the archive sound after a fault, not: " + why);
  require(old || fresh, "after a fault and pkzip -t the archive is the old one or the stamped one, byte for byte");
  // (An update that writes the bytes the archive had, without -k, may count as done.)
  // (A rollback that may not set the date, EPERM: not the owner's file, puts back the rest.)
  if (old && !fresh && writer.error != EPERM) require(same_date(date, kUploadDate), "an archive put back has its date");
  if (fresh && update.keep_date && writer.error != EPERM) {
    require(same_date(date, kUploadDate), "a finished -k update has the old date");
  }
  if (!writer.archive_written) require(old, "an archive that was never written is the old one");
  if (!stop && report.ok()) require(fresh, "an update that said it worked stays done");
  if (!stop && !report.ok() && report.failure().kind == FailureKind::WriteFailed) {
    require(old || writer.again != UINT64_MAX, "an update that said it was rolled back stays undone");
  }
}

// A missing archive, made by the update in a file that gets its name when it is whole (or, on a
// file system without unnamed files, a hidden one renamed), with a change that fails or stops:
// there is then no archive or exactly the new one, and the update run again makes it.
void new_archive(const Scratch& scratch, const Control& c) {
  Update update;
  update.keep_date = (c.b[1] & 0x10) == 0;
  if (c.b[0] % 3 != 2) update.members.push_back(scratch.publicity);
  if (c.b[0] % 3 != 1) update.comment = kBoardComment;
  bool no_unnamed = (c.b[14] & 0x20) != 0;
  clear(scratch.reference);
  FaultyWriter counting;
  counting.no_unnamed = no_unnamed;
  auto made = update_archive(counting, scratch.reference / kUploadName, update);
  require(made.ok() && made->created, "a missing archive is made");
  std::string fresh = *contents(scratch.reference / kUploadName);
  require_only(scratch.reference, false);

  clear(scratch.live);
  fs::path archive = scratch.live / kUploadName;
  bool stop = (c.b[1] & 1) != 0;
  FaultyWriter writer;
  writer.no_unnamed = no_unnamed;
  writer.mode = stop ? FaultyWriter::Mode::Stop : FaultyWriter::Mode::Fail;
  writer.at = c.b[2] % (counting.changes + 1);
  if (!stop && c.b[3] != 0) writer.again = writer.at + 1 + c.b[3] % 8;
  writer.torn = c.b[4];
  auto report = update_archive(writer, archive, update);
  auto now = contents(archive);
  require(!now || *now == fresh, "a new archive is there only whole");
  require(!report.ok() || (now && report->created), "a new archive that pkzip says it made is there");
  // A hidden file being made may stay where the process was killed, or where removing it failed
  // too; with a name of its process's number it is in the way of no other run.
  std::string temp = "." + std::string(kUploadName) + ".pkzip-new-" + std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator(scratch.live)) {
    std::string name = entry.path().filename().string();
    if (name == kUploadName) continue;
    if (name == temp && no_unnamed && (stop || writer.again != UINT64_MAX)) {
      fs::remove(entry.path());
      continue;
    }
    broken("making an archive left " + name);
  }
  if (now) return;
  PosixFileWriter real;
  auto again = update_archive(real, archive, update);
  require(again.ok() && again->created, "the update run again makes the archive");
  require(*contents(archive) == fresh, "the update run again makes the archive that it makes without a fault");
  require_only(scratch.live, false);
}

// An archive that pkzip must leave alone whatever the update: a symbolic link, a file with
// another name, a read-only file, the archive added to itself. Nothing changes and nothing is left.
void left_alone(const Scratch& scratch, const Control& c, const std::string& upload) {
  clear(scratch.live);
  fs::path archive = scratch.live / kUploadName;
  fs::path target = scratch.live / "TARGET.ZIP";
  Update update = make_update(scratch, c, target);
  int kind = (c.b[14] >> 1) % 4;
  put_file(target, upload, kUploadDate);
  switch (kind) {
    case 0: fs::create_symlink(target.filename(), archive); break;
    case 1: fs::create_hard_link(target, archive); break;
    case 2:
      fs::rename(target, archive);
      fs::permissions(archive, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
      target = archive;
      break;
    default: {
      fs::rename(target, archive);
      target = archive;
      struct stat st {};
      require(::stat(archive.c_str(), &st) == 0, "the archive is there");
      NewMember self = scratch.publicity;
      self.device = st.st_dev;
      self.inode = st.st_ino;
      update = Update{};
      update.members.push_back(self);
      update.keep_date = true;
      break;
    }
  }
  PosixFileWriter writer;
  bool refused = kind == 3 || (c.b[1] & 0x08) ? !update_archive(writer, archive, update).ok()
                                              : !settle_archive(writer, archive).ok();
  require(refused, "a link, a file with another name, a read-only file or the archive added to itself is refused");
  require(*contents(target) == upload && same_date(date_of(target), kUploadDate),
          "a refused file is left byte for byte as it was, with its date");
  require(!fs::exists(journal_path(archive)), "a refused file gets no journal");
  for (const auto& entry : fs::directory_iterator(scratch.live)) {
    std::string name = entry.path().filename().string();
    if (name != kUploadName && name != "TARGET.ZIP") broken("a refused file left " + name);
  }
  clear(scratch.live);
}

// In the journal's place, a link (to the archive itself, or to nothing), a FIFO or a folder: it
// is never read as a journal nor waited for, the archive is left as it is (or updated), and the
// name is removed; a folder, which cannot be, may make the update fail, and leaves the archive.
void odd_journal(const Scratch& scratch, const Control& c, const std::string& upload, const Update& update,
                 const Reference& ref) {
  fs::path archive = scratch.live / kUploadName;
  fs::path journal = journal_path(archive);
  int kind = c.b[13] % 4;
  switch (kind) {
    case 0: fs::create_symlink(archive.filename(), journal); break;
    case 1: fs::create_symlink("NOWHERE.ZIP", journal); break;
    case 2: require(::mkfifo(journal.c_str(), 0644) == 0, "the scratch folder takes a FIFO"); break;
    default: fs::create_directory(journal); break;
  }
  bool as_update = (c.b[1] & 0x08) != 0;
  PosixFileWriter writer;
  Recovery recovered = Recovery::Nothing;
  bool failed = as_update ? !update_archive(writer, archive, update, {}, &recovered).ok()
                          : !settle_archive(writer, archive, {}, &recovered).ok();
  std::error_code error;
  bool left = fs::symlink_status(journal, error).type() != fs::file_type::not_found;
  if (kind == 3 && left) {
    require(failed && fs::is_directory(journal), "a folder in the journal's place that stays fails the run");
  } else {
    require(!failed, "a link or a FIFO in the journal's place keeps no run from working");
    require(!left, "a link or a FIFO in the journal's place is removed");
    require(recovered == Recovery::DiscardedForeign, "a link or a FIFO in the journal's place is another file's");
  }
  std::string now = *contents(archive);
  if (as_update && !failed) {
    require(now == ref.bytes, "the update beside an odd journal stamps the archive once");
  } else {
    require(now == upload && same_date(date_of(archive), kUploadDate),
            "an odd file in the journal's place leaves the archive as it was");
  }
  if (left) fs::remove(journal);
  require_only(scratch.live, false);
}

// The date as the file system keeps it: a journal's date changed to one beyond its range comes
// back clamped.
timespec as_kept(const Scratch& scratch, const timespec& date) {
  fs::path probe = scratch.reference / "DATE.TMP";
  put_file(probe, "", kUploadDate);
  timespec times[2] = {{0, UTIME_OMIT}, date};
  host::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CLOEXEC));
  timespec kept = date;
  if (fd.valid() && ::futimens(fd.get(), times) == 0) kept = date_of(probe);
  fs::remove(probe);
  return kept;
}

// A journal of the update, changed, beside the archive in a state of the update or in none.
void journal_scene(const Scratch& scratch, const Control& c, const std::string& upload) {
  fs::path archive = scratch.live / kUploadName;
  Update update = make_update(scratch, c, archive);
  Reference ref = reference_run(scratch, upload, update);
  if (!ref.accepted) return;
  if (c.b[12] % 8 >= 6) {
    odd_journal(scratch, c, upload, update, ref);
    return;
  }
  JournalOnlyWriter writer;
  auto report = update_archive(writer, archive, update);
  require(!report.ok(), "the update stopped before its first write fails");
  fs::path journal = journal_path(archive);
  auto made = contents(journal);
  if (!made) return;  // refused before the journal (a comment update of an archive...)
  require(*contents(archive) == upload, "an archive not yet written is the old one");
  Journal real = decode(*made);
  if (real.kind != Journal::Kind::Whole) broken("the journal pkzip writes does not decode by its documented layout");
  struct stat st {};
  require(::stat(archive.c_str(), &st) == 0, "the archive is there");
  require(real.device == static_cast<uint64_t>(st.st_dev) && real.inode == static_cast<uint64_t>(st.st_ino),
          "the journal names its archive's device and inode");
  require(real.old_size == upload.size() && real.new_size == ref.bytes.size(), "the journal has the old and new sizes");
  require(upload.substr(real.start) == real.old_bytes, "the journal holds the old bytes from the first change on");
  require(ref.bytes.substr(0, real.start) == upload.substr(0, real.start) &&
              ref.bytes.substr(real.start) == real.new_bytes,
          "the journal's segments make the stamped archive");
  require(same_date(real.mtime, kUploadDate) && real.keep_date == update.keep_date, "the journal has the old date");

  // The archive in a state of the update, or in none.
  std::string state = upload;
  const std::string& fresh = ref.bytes;
  uint64_t pick = c.u16(7);
  switch (c.b[6] % 7) {
    case 0: break;
    case 1: state = fresh; break;
    case 2:  // the writes in order, cut at some byte (the file grown to its new size, or not)
      state = fresh.substr(0, real.start + pick % (fresh.size() - real.start + 1));
      if (state.size() < upload.size()) state += upload.substr(state.size());
      break;
    case 3:  // any mix of old and new bytes
      for (size_t i = real.start; i < std::min(state.size(), fresh.size()); ++i) {
        if (((i * 2654435761u + pick) >> 5) & 1) state[i] = fresh[i];
      }
      break;
    case 4:  // a size between, while it grows
      if (fresh.size() > upload.size()) state = fresh.substr(0, upload.size() + pick % (fresh.size() - upload.size()));
      break;
    case 5:  // a byte that is neither
      if (!state.empty()) state[pick % state.size()] ^= static_cast<char>(c.b[9] | 1);
      break;
    default:  // another size
      state.resize(state.size() + 1 + pick % 7, static_cast<char>(c.b[9]));
      break;
  }
  timespec state_date = (c.b[14] & 1) ? kOtherDate : kUploadDate;
  put_file(archive, state, state_date);
  require(::stat(archive.c_str(), &st) == 0, "the archive is there");

  // The journal changed.
  std::string changed = *made;
  uint64_t where = c.u16(10) % (changed.size() + 1);
  switch (c.b[12] % 8) {
    case 0: break;
    case 1:
      if (where < changed.size()) changed[where] ^= static_cast<char>(c.b[13] | 1);
      break;
    case 2: changed.resize(where); break;
    case 3: {  // a field of the header, or of the first segments, to a value near its own
      size_t field = 8 + 8 * (c.b[13] % 14);
      if (field + 8 <= changed.size()) {
        uint64_t value = oracle::le(changed, field, 8) + static_cast<int8_t>(c.b[15]);
        for (int i = 0; i < 8; ++i) changed[field + i] = static_cast<char>(value >> (8 * i));
      }
      break;
    }
    case 4: changed += std::string(1 + c.b[13] % 9, static_cast<char>(c.b[15])); break;
    default: changed.replace(0, std::min<size_t>(8, changed.size()), "PKZUNDO1"); break;
  }
  if (c.b[12] & 0x80) seal(changed);
  put_file(journal, changed, kUploadDate);

  Expected expected = expect(decode(changed), state, static_cast<uint64_t>(st.st_dev),
                             static_cast<uint64_t>(st.st_ino));
  bool as_update = (c.b[1] & 0x08) != 0;
  bool failed = false;
  std::string why;
  Recovery recovered = run_again(scratch, update, as_update, failed, why);
  auto fits = [&](const Expected& e) {
    return std::find(e.recoveries.begin(), e.recoveries.end(), recovered) != e.recoveries.end();
  };
  if (!fits(expected)) {
    for (const Expected& other : expected.or_else) {
      if (!fits(other)) continue;
      Expected chosen = other;
      expected = std::move(chosen);
      break;
    }
  }
  if (!fits(expected)) {
    broken(std::string("the journal found at start was ") + recovery_name(recovered) + ", not " +
           recovery_name(expected.recoveries.front()));
  }
  ++g_recoveries[static_cast<int>(recovered)];
  std::string settled = *contents(archive);
  if (as_update) {
    if (expected.bytes == upload && !failed) {
      require(settled == fresh, "an archive put back and updated again is stamped exactly once");
    }
    return;
  }
  require(settled == expected.bytes, "the journal found at start left the archive's bytes as README's rules say");
  timespec want = as_kept(scratch, expected.date.value_or(state_date));
  if (!same_date(date_of(archive), want)) {
    broken(std::string("the journal found at start (") + recovery_name(recovered) + ") left the archive's date " +
           std::to_string(date_of(archive).tv_sec) + " as README's rules say: " + std::to_string(want.tv_sec));
  }
}


// ---------------------------------------------------------------------------------------------
// The record an add keeps for the comment that follows it (README, "A run sets the comment right
// after it adds its copy"): `PKZDONE2`, device, inode, size, change time (8 + 4), 4 zeros, the
// directory's offset, a hash of the bytes from there to the end, the CRC-32 of all that.

constexpr std::string_view kCheckedMagic = "PKZDONE2";
constexpr size_t kCheckedSize = 68;
uint64_t g_kept[4] = {0, 0, 0, 0};  // faults, records changed, records met by another update, forged

struct Stamping {
  Update add;      // the run's add, with the comment to follow
  Update comment;  // the comment right after it
  bool accepted = false;
  std::string added;    // the archive after the add
  std::string stamped;  // after the comment too
  uint64_t add_changes = 0, comment_changes = 0;
  bool kept = false;    // the add left its record
};

// The directory offset that the end record of `zip` names, where it has a plain one: the end
// record whose comment ends the file and whose directory ends right before it (a comment may
// hold what looks like another).
std::optional<uint64_t> directory_offset_of(const std::string& zip) {
  if (zip.size() < 22) return std::nullopt;
  for (size_t at = zip.size() > 65557 ? zip.size() - 65557 : 0; at + 22 <= zip.size(); ++at) {
    if (oracle::le(zip, at, 4) != 0x06054b50 || at + 22 + oracle::le(zip, at + 20, 2) != zip.size()) continue;
    uint64_t size = oracle::le(zip, at + 12, 4), offset = oracle::le(zip, at + 16, 4);
    if (offset + size == at) return offset;
  }
  return std::nullopt;
}

void seal_record(std::string& r) {
  if (r.size() < kCheckedSize) return;
  uint32_t crc = oracle::crc_of(std::string_view(r).substr(0, kCheckedSize - 4));
  for (int i = 0; i < 4; ++i) r[kCheckedSize - 4 + i] = static_cast<char>(crc >> (8 * i));
}

void put_u64(std::string& r, size_t at, uint64_t value) {
  for (int i = 0; i < 8 && at + i < r.size(); ++i) r[at + i] = static_cast<char>(value >> (8 * i));
}

// The record beside `archive` is what README says an add keeps: this archive, at its size and
// change time, its directory's offset, and a CRC-32 that holds.
void require_record(const fs::path& archive, const std::string& added) {
  auto record = contents(journal_path(archive));
  require(record.has_value(), "an add that a comment follows keeps its record");
  const std::string& r = *record;
  require(r.size() == kCheckedSize && r.substr(0, 8) == kCheckedMagic, "the kept record has its layout");
  struct stat st {};
  require(::stat(archive.c_str(), &st) == 0, "the archive is there");
  using oracle::le;
  require(le(r, 8, 8) == static_cast<uint64_t>(st.st_dev) && le(r, 16, 8) == static_cast<uint64_t>(st.st_ino),
          "the kept record names its archive");
  require(le(r, 24, 8) == added.size() && le(r, 24, 8) == static_cast<uint64_t>(st.st_size),
          "the kept record has the archive's size");
  require(le(r, 32, 8) == static_cast<uint64_t>(st.st_ctim.tv_sec) &&
              le(r, 40, 4) == static_cast<uint64_t>(st.st_ctim.tv_nsec) && le(r, 44, 4) == 0,
          "the kept record has the archive's change time");
  if (auto offset = directory_offset_of(added)) {
    if (le(r, 48, 8) != *offset) {
      broken("the kept record has the directory's offset " + std::to_string(*offset) + ", not " +
             std::to_string(le(r, 48, 8)));
    }
  }
  require(le(r, 64, 4) == oracle::crc_of(std::string_view(r).substr(0, 64)), "the kept record's CRC-32 holds");
}

// The add and the comment, without a fault, in the reference folder.
Stamping stamping_run(const Scratch& scratch, const Control& c, const std::string& upload) {
  Stamping s;
  s.add.members.push_back(scratch.publicity);
  s.add.keep_date = (c.b[1] & 0x10) == 0;
  s.add.comment_follows = true;
  s.comment.comment = kBoardComment;
  s.comment.keep_date = s.add.keep_date;
  clear(scratch.reference);
  fs::path archive = scratch.reference / kUploadName;
  put_file(archive, upload, kUploadDate);
  FaultyWriter counting;
  auto added = update_archive(counting, archive, s.add);
  s.added = *contents(archive);
  s.add_changes = counting.changes;
  if (!added.ok()) {
    require(s.added == upload, "a refused add leaves the archive as it was");
    require_only(scratch.reference, false);
    return s;
  }
  s.kept = fs::exists(journal_path(archive));
  // Only an add of new members keeps a record (a copy of that name already there is replaced).
  if (s.kept) require_record(archive, s.added);
  require_only(scratch.reference, true);
  auto commented = update_archive(counting, archive, s.comment);
  require(commented.ok(), "the comment right after the run's add is set");
  s.comment_changes = counting.changes - s.add_changes;
  s.stamped = *contents(archive);
  require_only(scratch.reference, false);
  if (s.add.keep_date) require(same_date(date_of(archive), kUploadDate), "a -k add and comment keep the date");
  s.accepted = true;
  return s;
}

// After whatever pkzip did, the run again from where the archive is: from the old one the add
// and the comment, from the added one the comment; either way stamped exactly once.
void finish_stamping(const Scratch& scratch, const Stamping& s, const std::string& upload) {
  fs::path archive = scratch.live / kUploadName;
  PosixFileWriter writer;
  std::string now = *contents(archive);
  if (now == upload && upload != s.added) {
    require(update_archive(writer, archive, s.add).ok(), "the add run again works");
    now = *contents(archive);
  }
  if (now == s.added && s.added != s.stamped) {
    require(update_archive(writer, archive, s.comment).ok(), "the comment run again works");
    now = *contents(archive);
  }
  require(now == s.stamped, "the run again from a settled archive stamps it exactly once");
  if (s.add.keep_date) require(same_date(date_of(archive), kUploadDate), "the run again keeps the date");
  require_only(scratch.live, false);
}

// The add and the comment with the Nth change of either failing, or the process killed there;
// then pkzip -t, or the call that broke once more.
void kept_fault(const Scratch& scratch, const Control& c, const std::string& upload, const Stamping& s) {
  fs::path archive = scratch.live / kUploadName;
  bool stop = (c.b[1] & 1) != 0;
  FaultyWriter writer;
  writer.mode = stop ? FaultyWriter::Mode::Stop : FaultyWriter::Mode::Fail;
  writer.at = c.b[2] % (s.add_changes + s.comment_changes + 1);
  if (!stop && c.b[3] != 0) writer.again = writer.at + 1 + c.b[3] % 16;
  writer.error = (c.b[3] & 0x10) ? ENOSPC : EIO;
  writer.torn = c.b[4];
  writer.scattered = (c.b[1] & 0x20) != 0;
  auto added = update_archive(writer, archive, s.add);
  bool in_add = !added.ok();
  if (added.ok()) {
    require(*contents(archive) == s.added, "an add that says it worked made the added archive");
    // A record that could not be written costs only a check: the add is done either way.
    auto commented = update_archive(writer, archive, s.comment);
    if (commented.ok()) require(*contents(archive) == s.stamped, "a comment that says it worked stamped the archive");
    if (!stop && !commented.ok() && commented.failure().kind == FailureKind::WriteFailed &&
        writer.again == UINT64_MAX) {
      require(*contents(archive) == s.added, "a comment rolled back leaves the added archive");
      require(!fs::exists(journal_path(archive)), "a comment rolled back leaves no journal");
    }
  } else if (!stop && added.failure().kind == FailureKind::WriteFailed && writer.again == UINT64_MAX) {
    require(*contents(archive) == upload && same_date(date_of(archive), kUploadDate),
            "an add rolled back leaves the archive as it was");
    require(!fs::exists(journal_path(archive)), "an add rolled back leaves no journal");
  }
  require_only(scratch.live, true);
  PosixFileWriter real;
  if ((c.b[1] & 0x08) && !in_add) {
    // The comment once more, over whatever its fault left: its journal, the add's record or none.
    require(update_archive(real, archive, s.comment).ok(), "the comment run again after a fault works");
    require(*contents(archive) == s.stamped, "the comment run again after a fault stamps the archive once");
    require_only(scratch.live, false);
  } else {
    auto settled = settle_archive(real, archive);
    std::string now = *contents(archive);
    require(now == upload || now == s.added || now == s.stamped,
            "after a fault in the add or the comment and pkzip -t the archive is the old, the added or the stamped one");
    if (!settled.ok()) require(now == upload && !readable(archive), "pkzip -t finds a settled archive sound");
    require(!fs::exists(journal_path(archive)), "pkzip -t leaves no journal and no record");
    require_only(scratch.live, false);
  }
  finish_stamping(scratch, s, upload);
  ++g_kept[0];
}

// The add's record changed, or something else in its place, before the comment: it may only
// cost a full check.
void kept_changed(const Scratch& scratch, const Control& c, const Stamping& s) {
  fs::path archive = scratch.live / kUploadName;
  fs::path journal = journal_path(archive);
  PosixFileWriter writer;
  require(update_archive(writer, archive, s.add).ok() && *contents(archive) == s.added, "the add works");
  if (!s.kept) return;
  require_record(archive, s.added);
  std::string record = *contents(journal);
  std::string before = s.added;
  fs::path other = scratch.live / "RECORD.LNK";
  bool linked = false;
  bool forged = false;
  size_t where = c.u16(10);
  switch (c.b[12] % 9) {
    case 0: break;
    case 1: record[where % record.size()] ^= static_cast<char>(c.b[13] | 1); break;
    case 2: {  // a field to a value near its own: device, inode, size, change time, offset, hash
      static constexpr size_t kFields[] = {8, 16, 24, 32, 40, 48, 56};
      size_t field = kFields[c.b[13] % 7];
      put_u64(record, field, oracle::le(record, field, field == 40 ? 4 : 8) + static_cast<int8_t>(c.b[15] | 1));
      break;
    }
    case 3: record.resize(where % record.size()); break;
    case 4: record += std::string(1 + c.b[13] % 9, static_cast<char>(c.b[15])); break;
    case 5: {  // the archive written again with its bytes (another change time), or a byte
               // before its directory changed
      if (c.b[13] & 1) {
        before[where % std::max<size_t>(1, directory_offset_of(s.added).value_or(1))] ^= static_cast<char>(c.b[15] | 1);
      }
      put_file(archive, before, kUploadDate);
      // Forged: the record made right for the changed file, so that it names its state exactly.
      if (c.b[13] & 2) {
        struct stat st {};
        require(::stat(archive.c_str(), &st) == 0, "the archive is there");
        put_u64(record, 32, static_cast<uint64_t>(st.st_ctim.tv_sec));
        for (int i = 0; i < 4; ++i) record[40 + i] = static_cast<char>(st.st_ctim.tv_nsec >> (8 * i));
        seal_record(record);
        forged = true;
      }
      break;
    }
    default: {  // a link to the archive, to nothing, a FIFO or a second name of the record
      fs::remove(journal);
      switch (c.b[13] % 4) {
        case 0: fs::create_symlink(archive.filename(), journal); break;
        case 1: fs::create_symlink("NOWHERE.ZIP", journal); break;
        case 2: require(::mkfifo(journal.c_str(), 0644) == 0, "the scratch folder takes a FIFO"); break;
        default:
          put_file(other, record, kUploadDate);
          fs::create_hard_link(other, journal);
          linked = true;
          break;
      }
      record.clear();
      break;
    }
  }
  if (!record.empty() || c.b[12] % 9 < 5) {
    if (c.b[12] & 0x80) seal_record(record);
    // Written in place, as an editor (or a hostile uploader with the folder) would.
    put_file(journal, record, kUploadDate);
  }
  std::string kept_bytes = linked ? *contents(other) : std::string();
  auto commented = update_archive(writer, archive, s.comment);
  std::string now = *contents(archive);
  // Only the end record and comment may change: the stamped archive's bytes from where it first
  // differs from the added one, over the file as it is.
  size_t common = 0;
  while (common < s.added.size() && common < s.stamped.size() && s.added[common] == s.stamped[common]) ++common;
  std::string want = before.substr(0, common) + s.stamped.substr(common);
  if (before == s.added) {
    require(commented.ok() && now == s.stamped, "the comment after a changed record stamps the archive");
  } else if (commented.ok()) {
    require(now == want, "a comment over a changed archive changes only its end record and comment");
  } else {
    require(now == before, "a refused comment leaves the archive as it was");
  }
  if (forged) ++g_kept[3];
  if (linked) {
    require(*contents(other) == kept_bytes, "a record with a second name is never written through");
    fs::remove(other);
  }
  require(!fs::exists(journal) && !fs::is_symlink(journal), "the comment leaves no journal and no record");
  require_only(scratch.live, false);
  ++g_kept[1];
}

// The add's record beside the archive, met by another update: an add, a delete, -t, or the add
// again (another record).
void kept_met(const Scratch& scratch, const Control& c, const std::string& upload, const Stamping& s) {
  fs::path archive = scratch.live / kUploadName;
  fs::path journal = journal_path(archive);
  PosixFileWriter writer;
  require(update_archive(writer, archive, s.add).ok(), "the add works");
  if (!s.kept) return;
  Update other;
  other.keep_date = s.add.keep_date;
  int kind = c.b[13] % 4;
  NewMember second = scratch.publicity;
  second.name = "TVX04218.TXT";
  switch (kind) {
    case 0: other.members.push_back(second); break;
    case 1: other.members.push_back(second); other.comment_follows = true; break;
    case 2: other.deletions = {scratch.publicity.name}; break;
    default: break;
  }
  // The same update on the added archive without a record beside it.
  std::string reference;
  if (kind != 3) {
    clear(scratch.reference);
    fs::path ref = scratch.reference / kUploadName;
    put_file(ref, s.added, kUploadDate);
    Update plain = other;
    plain.comment_follows = false;
    auto made = update_archive(writer, ref, plain);
    require(made.ok(), "an add or the delete of the copy on the added archive works");
    reference = *contents(ref);
    clear(scratch.reference);
  }
  Recovery recovered = Recovery::Finished;
  if (kind == 3) {
    require(settle_archive(writer, archive, {}, &recovered).ok(), "pkzip -t finds the added archive sound");
    require(*contents(archive) == s.added, "pkzip -t beside a record changes nothing");
  } else {
    require(update_archive(writer, archive, other, {}, &recovered).ok(), "an update beside a record works");
    require(*contents(archive) == reference, "an update beside a record does what it does without one");
    if (kind == 2) {
      std::string now = *contents(archive);
      auto offset = directory_offset_of(upload);
      if (offset && *offset <= now.size()) {
        require(now.substr(0, *offset) == upload.substr(0, *offset),
                "the copy taken out leaves the archive as before the add up to its directory");
      }
    }
  }
  require(recovered == Recovery::Nothing, "a record undoes nothing and is removed without a word");
  // A second add that replaces a member of its name keeps no record (only an add of new members
  // does): the upload may hold one, in any case (the name among its bytes may be no member's).
  std::string upper = s.added;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  bool namesake = upper.find(second.name) != std::string::npos;
  if (kind == 1 && (!namesake || fs::exists(journal))) {
    // Its own record now, of the new state; the comment then stamps it.
    require_record(archive, reference);
    require(update_archive(writer, archive, s.comment).ok(), "the comment after the second add works");
  }
  require(!fs::exists(journal), "a record met by another update is removed");
  require_only(scratch.live, false);
  ++g_kept[2];
}

void kept_scene(const Scratch& scratch, const Control& c, const std::string& upload) {
  Stamping s = stamping_run(scratch, c, upload);
  if (!s.accepted) return;
  switch (c.b[1] & 3) {
    case 0: case 1: kept_fault(scratch, c, upload, s); break;
    case 2: kept_changed(scratch, c, s); break;
    default: kept_met(scratch, c, upload, s); break;
  }
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

// Most changes go to the control bytes alone, so that a sound upload stays sound and its update
// is cut at other places.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  if (size > kControl && seed % 4 != 0) {
    LLVMFuzzerMutate(data, kControl, kControl);
    return size;
  }
  return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto* scratch = new Scratch;
  std::string pattern = (scratch_base() / "pkzip-journal-fuzz-XXXXXX").string();
  require(::mkdtemp(pattern.data()) != nullptr, "a scratch folder can be made");
  fs::path folder = pattern;
  scratch->live = folder / "live";
  scratch->reference = folder / "reference";
  fs::create_directory(scratch->live);
  fs::create_directory(scratch->reference);
  fs::path source = folder / "publicity";
  put_file(source, kPublicity, kUploadDate);
  auto member = read_new_member(source, "TVX04217.TXT");
  require(member.ok(), "the publicity file reads as a member");
  fs::remove(source);
  scratch->publicity = std::move(*member);
  scratch->publicity.device = 0;
  scratch->publicity.inode = 0;
  g_scratch = scratch;
  std::atexit([] {
    auto n = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::fprintf(stderr,
                 "pkzip_journal_fuzz: %llu failed, %llu stopped and %llu journal scenes checked; journals "
                 "rolled back %llu, finished %llu, unfinished %llu, another file's %llu\n",
                 n(g_scenes[0]), n(g_scenes[1]), n(g_scenes[2]), n(g_recoveries[1]), n(g_recoveries[2]),
                 n(g_recoveries[3]), n(g_recoveries[4]));
    std::fprintf(stderr,
                 "pkzip_journal_fuzz: the add's record for the comment: %llu faulted adds and comments, "
                 "%llu records changed (%llu forged), %llu met by another update\n",
                 n(g_kept[0]), n(g_kept[1]), n(g_kept[3]), n(g_kept[2]));
    std::error_code ignored;
    fs::remove_all(g_scratch->live.parent_path(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Control c;
  std::memcpy(c.b, data, std::min(size, kControl));
  std::string upload(reinterpret_cast<const char*>(data) + std::min(size, kControl), size - std::min(size, kControl));
  const Scratch& scratch = *g_scratch;
  clear(scratch.live);
  put_file(scratch.live / kUploadName, upload, kUploadDate);
  // A few inputs in 64 make the archive, and as many find a file that must be left alone.
  if ((c.b[14] & 0xc0) == 0xc0 && (c.b[15] & 7) == 0) {
    new_archive(scratch, c);
    clear(scratch.live);
    return 0;
  }
  if ((c.b[14] & 0xc0) == 0x80 && (c.b[15] & 7) == 0) {
    left_alone(scratch, c, upload);
    return 0;
  }
  // A quarter go through the run's add and the comment that follows it.
  if ((c.b[14] & 0xc0) == 0x40) {
    kept_scene(scratch, c, upload);
    clear(scratch.live);
    return 0;
  }
  switch (c.b[1] & 3) {
    case 0:
      cut_update(scratch, c, upload);
      ++g_scenes[0];
      break;
    case 1: case 3:
      cut_update(scratch, c, upload);
      ++g_scenes[1];
      break;
    default:
      journal_scene(scratch, c, upload);
      ++g_scenes[2];
      break;
  }
  clear(scratch.live);
  return 0;
}
