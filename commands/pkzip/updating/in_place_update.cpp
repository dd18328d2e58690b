#include "pkzip/updating/in_place_update.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/system/unique_fd.h"
#include "pkzip/format/zip_format.h"
#include "pkzip/reading/archive_file.h"
#include "pkzip/reading/archive_reader.h"
#include "pkzip/updating/archive_lock.h"
#include "pkzip/updating/stamp_journal.h"

namespace pkzip {
namespace {

// Whether an end record in `comment`, ending a file of `file_size` bytes, describes a directory
// that ends right where that record lies: a reader that takes the last end record it finds would
// read another archive there.
bool end_record_in_comment_lines_up(std::string_view comment, uint64_t file_size) {
  const std::string_view signature = kEndRecordSignature;
  uint64_t comment_at = file_size - comment.size();
  for (size_t k = comment.find(signature); k != std::string_view::npos;
       k = comment.find(signature, k + 1)) {
    if (comment.size() - k < kEndSize) break;  // no whole record: the comment ends first
    ByteReader in(comment.substr(k + 12));
    uint64_t size = in.u32();
    uint64_t offset = in.u32();
    if (!in.ok()) break;
    if (offset + size == comment_at + k) return true;
  }
  return false;
}

constexpr int kOpenAttempts = 8;

Failure cannot_open(std::string_view what, int error_number) {
  return {FailureKind::CannotOpen, std::string(what) + ": " + error_text(error_number)};
}

// Whether the archive that `plan` leaves would read two ways, or not at all, where this one
// reads one way: an upload can hold an end record, or most of one, that only the updated file's
// size lines up with its end (a comment length that the stamped size fits). That takes an end
// record's signature, other than the archive's own, within reach of the updated file's end; only
// then is the update tried on a copy in memory and the copy read as pkzip reads an archive.
// Archives larger than kTriedInMemory are not tried.
constexpr uint64_t kTriedInMemory = 64 << 20;

size_t end_signatures(std::string_view bytes, size_t leaving_out = std::string::npos) {
  const std::string_view signature = kEndRecordSignature;
  size_t count = 0;
  for (size_t k = bytes.find(signature); k != std::string::npos; k = bytes.find(signature, k + 1)) {
    if (k != leaving_out) ++count;
  }
  return count;
}

Expected<std::optional<Failure>> refusal_of_the_updated(int fd, const Archive& archive,
                                                       const WritePlan& plan) {
  uint64_t old_size = archive.file_size;
  if (old_size > kTriedInMemory || plan.new_size > kTriedInMemory) return std::optional<Failure>{};
  uint64_t from = std::min(plan.new_size, old_size);
  from = from > kEndSearch + kEndSize ? from - kEndSearch - kEndSize : 0;
  std::string tail;
  if (auto read = read_exactly(fd, from, static_cast<size_t>(old_size - from), tail); !read) {
    return read.failure();
  }
  uint64_t own_end = archive.end.archive_end - archive.end.comment.size() - kEndSize;
  // What the update writes holds its own end record, last; the comment holds no signature.
  size_t written = end_signatures(plan.block) + end_signatures(plan.kept) +
                   end_signatures(plan.block_end);
  size_t kept = end_signatures(
      tail, own_end >= from ? static_cast<size_t>(own_end - from) : std::string::npos);
  if (kept == 0 && written <= 1) return std::optional<Failure>{};

  host::UniqueFd copy(::memfd_create("pkzip-updated", MFD_CLOEXEC));
  if (!copy.valid()) return cannot_open("cannot try the update in memory", errno);
  PosixFileWriter writer;
  std::string chunk;
  for (uint64_t at = 0; at < old_size;) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(1 << 20, old_size - at));
    if (auto read = read_exactly(fd, at, length, chunk); !read) return read.failure();
    if (int error = writer.write_at(copy.get(), chunk, at)) {
      return cannot_open("cannot try the update in memory", error);
    }
    at += length;
  }
  if (int error = apply_plan(writer, copy.get(), plan, old_size, std::nullopt)) {
    return cannot_open("cannot try the update in memory", error);
  }
  auto updated = read_archive(copy.get(), plan.new_size);
  if (updated) return std::optional<Failure>{};
  return updated.failure();
}

struct OpenArchive {
  host::UniqueFd lock_fd;  // read-only: holds the lock, and asks for the read lease
  host::UniqueFd fd;       // reads and writes
  struct stat st {};
};

// Reads that leave the access time alone spare the kernel its check in each of the thousand
// reads of a big archive's local headers, a measurable part of such an update (the figure is
// in docs/PERFORMANCE.md). Only the file's owner may ask for that; others' archives (an upload
// that the board's user left) open as usual. A link put in the archive's place after the look
// is not followed either.
int open_archive(const std::filesystem::path& path, int access) {
  int fd = ::open(path.c_str(), access | O_CLOEXEC | O_NOFOLLOW | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), access | O_CLOEXEC | O_NOFOLLOW);
  return fd;
}

// Whether another program holds the file open for writing (an upload still coming in), as far
// as a read lease can tell: the kernel grants none while anyone has the file open for writing.
// Only the file's owner (or a holder of CAP_LEASE) may take one, and some file systems have
// none; then nothing is known. The lease is given back at once, so no write of pkzip's own
// ever breaks it, and the signal that a break would send is ignored meanwhile.
bool still_being_written(int read_only_fd) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGIO, &ignore, &old);
  bool busy = false;
  if (::fcntl(read_only_fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(read_only_fd, F_SETLEASE, F_UNLCK);
  } else {
    busy = errno == EAGAIN;
  }
  ::sigaction(SIGIO, &old, nullptr);
  return busy;
}

// Opens and locks an existing archive; nothing when there is none.
Expected<std::optional<OpenArchive>> open_and_lock(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) {
      if (errno == ENOENT) return std::optional<OpenArchive>{};
      return cannot_open("cannot open the archive", errno);
    }
    if (S_ISLNK(named.st_mode)) return refused(kSymbolicLink);
    if (S_ISDIR(named.st_mode)) return refused("it is a folder, not a ZIP archive");
    if (!S_ISREG(named.st_mode)) return refused("it is not a file");
    if ((named.st_mode & 0222) == 0) {
      return Failure{FailureKind::CannotOpen, "the archive is read-only"};
    }
    OpenArchive archive;
    // Locked through a read-only descriptor first: another pkzip's update is waited for, and
    // only then is it asked whether anyone else still writes the file.
    archive.lock_fd.reset(open_archive(path, O_RDONLY | O_NONBLOCK));
    if (!archive.lock_fd.valid()) {
      if (errno == ENOENT) continue;
      if (errno == ELOOP) return refused(kSymbolicLink);
      return cannot_open("cannot open the archive", errno);
    }
    if (auto locked = lock_archive(archive.lock_fd.get()); !locked) return locked.failure();
    // While this waited, another program may have put a new file under the name.
    struct stat locked_st {};
    if (::lstat(path.c_str(), &named) != 0 || ::fstat(archive.lock_fd.get(), &locked_st) != 0 ||
        named.st_ino != locked_st.st_ino || named.st_dev != locked_st.st_dev) {
      continue;
    }
    if (!S_ISREG(locked_st.st_mode)) return refused("it is not a file");
    // Counted on the open file, so a name added after the look is seen too.
    if (locked_st.st_nlink > 1) return refused(kHardLinks);
    if (still_being_written(archive.lock_fd.get())) {
      return Failure{FailureKind::StillWritten, "it is still being written"};
    }
    archive.fd.reset(open_archive(path, O_RDWR));
    if (!archive.fd.valid()) {
      if (errno == ENOENT) continue;
      if (errno == ELOOP) return refused(kSymbolicLink);
      return cannot_open("cannot open the archive for writing", errno);
    }
    if (::fstat(archive.fd.get(), &archive.st) != 0 || archive.st.st_ino != locked_st.st_ino ||
        archive.st.st_dev != locked_st.st_dev) {
      continue;
    }
    if (archive.st.st_nlink > 1) return refused(kHardLinks);
    return std::optional<OpenArchive>(std::move(archive));
  }
  return Failure{FailureKind::CannotOpen, "the archive keeps being replaced by another program"};
}

// A new archive holding only the new members (and the comment), given its name only when it is
// complete. EEXIST comes back when another program made the archive meanwhile.
Expected<int> create_archive(FileWriter& writer, const std::filesystem::path& path,
                             const Update& update, const std::vector<size_t>& members) {
  std::string bytes = new_archive_bytes(update, members);
  std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  int raw_fd = -1;
  int error = writer.create_unnamed(folder, 0666, raw_fd);
  std::optional<std::filesystem::path> named_temp;
  if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) {
    // This file system has no unnamed files: a hidden temporary file takes their place.
    named_temp =
        folder / ("." + path.filename().string() + ".pkzip-new-" + std::to_string(::getpid()));
    error = writer.create(*named_temp, 0666, raw_fd);
  }
  if (error != 0) return cannot_open("cannot create the archive", error);
  host::UniqueFd fd(raw_fd);
  auto discard = [&](int code) -> Expected<int> {
    fd.reset();
    if (named_temp) (void)writer.remove(*named_temp);  // the write's failure is the one told
    if (code == EEXIST) return EEXIST;
    return Failure{FailureKind::WriteFailed, "cannot write the new archive: " + error_text(code)};
  };
  if (int e = writer.write_at(fd.get(), bytes, 0)) return discard(e);
  if (int e = writer.sync(fd.get())) return discard(e);
  // Locked before it has its name, so that no other program can begin an update of it while a
  // journal left by an archive of that name that is gone is removed.
  if (auto locked = lock_archive(fd.get()); !locked) {
    (void)discard(0);  // the lock's failure is the one to report
    return locked.failure();
  }
  if (int e = named_temp ? writer.rename_new(*named_temp, path) : writer.publish(fd.get(), path)) {
    return discard(e);
  }
  // A journal left by a former archive of this name is of another file: the next look removes it.
  (void)writer.remove(journal_path(path));
  // Its name lost to a power cut leaves the folder as it was before the command.
  (void)sync_folder(writer, folder);
  return 0;
}

// The journal's record of an update of the archive `st` by `plan`, and its literal bytes.
UndoRecord undo_record_of(const struct stat& st, const WritePlan& plan, bool keep_date,
                          std::vector<std::string_view>& literals) {
  UndoRecord record;
  record.device = static_cast<uint64_t>(st.st_dev);
  record.inode = static_cast<uint64_t>(st.st_ino);
  record.old_size = static_cast<uint64_t>(st.st_size);
  record.start = plan.start;
  record.new_size = plan.new_size;
  record.mtime = st.st_mtim;
  record.keep_date = keep_date;
  // What the update will write, so that a journal found later tells every state of it apart
  // from any other file: the moved bytes as where they come from, the rest as they are.
  for (const Move& move : plan.moves) record.segments.push_back({move.length, true, move.from});
  literals.clear();
  auto literal = [&](std::string_view bytes) {
    if (bytes.empty()) return;
    record.segments.push_back({bytes.size(), false, 0});
    literals.push_back(bytes);
  };
  literal(plan.block);
  if (!plan.kept.empty()) record.segments.push_back({plan.kept.size(), true, plan.kept_from});
  literal(plan.block_end);
  return record;
}

// Only a file's owner may set its date: an archive whose date could not be put back is not
// touched (setting the date it has asks what putting it back would).
Status probe_keep_date(FileWriter& writer, int fd, const struct stat& st) {
  if (int error = writer.set_mtime(fd, st.st_mtim)) {
    return Failure{FailureKind::WriteFailed, "cannot keep the date of the archive: " +
                                                 error_text(error) + "; the archive is unchanged"};
  }
  return done();
}

// Steps 3 to 5: the journal, the writes, and the journal's removal (or, with `leave`, its
// rewriting as the record of what was checked and written); a failure after the journal is
// written rolls the archive back from it. A kept journal is written over.
Status write_under_journal(FileWriter& writer, const std::filesystem::path& journal, int fd,
                           const struct stat& st, const WritePlan& plan, std::string_view known,
                           bool keep_date, KeptJournal& kept,
                           const std::optional<CheckedState>& leave) {
  if (keep_date) {
    if (auto probed = probe_keep_date(writer, fd, st); !probed) return probed;
  }
  std::vector<std::string_view> literals;
  UndoRecord record = undo_record_of(st, plan, keep_date, literals);
  host::UniqueFd journal_fd = std::move(kept.fd);
  if (auto saved = write_journal(writer, journal, fd, record, literals, st.st_mode & 0666, known,
                                 journal_fd);
      !saved) {
    return Failure{FailureKind::WriteFailed,
                   saved.failure().message + "; the archive is unchanged"};
  }

  std::optional<timespec> keep_mtime;
  if (keep_date) keep_mtime = st.st_mtim;
  int error = apply_plan(writer, fd, plan, record.old_size, keep_mtime);
  std::string what = "cannot write the archive";
  if (error == 0 && leave) {
    // The archive is synced in its new state: the record stands for it from its change time on.
    CheckedState state = *leave;
    struct stat now {};
    if (::fstat(fd, &now) == 0 && static_cast<uint64_t>(now.st_size) == state.size) {
      state.ctime = now.st_ctim;
      if (write_checked_state(writer, journal_fd.get(), state) == 0) return done();
    }
  }
  if (error == 0) {
    // The update is done once its journal is gone. The removal is not synced: a power cut that
    // undoes it brings back the complete journal of a finished update (the archive was synced
    // before), which the next look finds finished and removes, writing nothing.
    journal_fd.reset();
    error = writer.remove(journal);
    what = "cannot remove the undo journal";
  }
  if (error == 0) return done();

  std::string why = what + ": " + error_text(error);
  if (auto undone = replay_journal(writer, journal, fd, record); !undone) {
    return Failure{FailureKind::RollbackFailed,
                   why + "; undoing it failed too (" + undone.failure().message +
                       "); the undo journal " + journal.filename().string() +
                       " settles the archive at the next run"};
  }
  // A journal that stays, or comes back, finds the archive as it was: the next look settles it.
  journal_fd.reset();
  (void)writer.remove(journal);
  (void)sync_folder(writer, journal.parent_path());
  return Failure{FailureKind::WriteFailed, why + "; the archive is unchanged"};
}

// An archive given as one of its own new members would grow while it is read.
Status refuse_adding_to_itself(const Update& update, const struct stat& st) {
  for (const NewMember& member : update.members) {
    if (member.device == st.st_dev && member.inode == st.st_ino) {
      return Failure{FailureKind::Usage, "the archive cannot be added to itself"};
    }
  }
  return done();
}

// A kept journal that the update does not take over is removed whatever happens.
class DropKeptJournal {
 public:
  DropKeptJournal(FileWriter& writer, const std::filesystem::path& journal, KeptJournal& kept)
      : writer_(writer), journal_(journal), kept_(kept) {}
  ~DropKeptJournal() {
    if (kept_.fd.valid()) {
      kept_.fd.reset();
      // A record that stays costs the next update a full check, nothing more.
      (void)writer_.remove(journal_);
    }
  }
  DropKeptJournal(const DropKeptJournal&) = delete;
  DropKeptJournal& operator=(const DropKeptJournal&) = delete;

 private:
  FileWriter& writer_;
  const std::filesystem::path& journal_;
  KeptJournal& kept_;
};

// A comment set right after this process's own add: when the archive is still exactly what
// the add wrote (the same file, size and change time, the same directory and end records,
// by the hash of every byte from the directory on), its directory and members were checked
// a moment ago and are not read again. Else it is checked in full.
AlreadyChecked checked_by_the_add(const CheckedState& checked, const struct stat& st, int fd) {
  return [&checked, &st, fd](const EndRecords& end) {
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (checked.device != static_cast<uint64_t>(st.st_dev) ||
        checked.inode != static_cast<uint64_t>(st.st_ino) || checked.size != size ||
        checked.ctime.tv_sec != st.st_ctim.tv_sec || checked.ctime.tv_nsec != st.st_ctim.tv_nsec ||
        checked.directory_offset != end.directory_offset) {
      return false;
    }
    TailHash hash;
    std::string chunk;
    constexpr uint64_t kChunk = 256 * 1024;
    for (uint64_t at = end.directory_offset; at < size;) {
      size_t length = static_cast<size_t>(std::min(kChunk, size - at));
      if (!read_exactly(fd, at, length, chunk)) return false;
      hash.add(chunk);
      at += length;
    }
    return hash.value() == checked.tail_hash;
  };
}

// The members that an update replaces or deletes: their local records are checked in full,
// whatever the read budget.
std::vector<size_t> members_to_check(const CentralDirectory& directory, const Update& update,
                                     const std::vector<size_t>& members) {
  std::vector<size_t> indexes;
  if (auto found = find_replaced(directory, update, members)) {
    for (const auto& r : *found) {
      if (r) indexes.push_back(*r);
    }
  }
  if (auto found = find_deleted(directory, update)) {
    indexes.insert(indexes.end(), found->begin(), found->end());
  }
  // A member that may be a copy of former publicity is read at its local record.
  for (const OldCopy& candidate : copy_candidates(directory, update.old_publicity)) {
    indexes.push_back(candidate.entry);
  }
  return indexes;
}

// The members of the checked archive that are copies of the update's former publicity files,
// added to its deletions; a copy that a new member replaces under its name goes that way.
Status add_take_outs(int fd, const Archive& archive, Update& update,
                     std::vector<UpdateReport::OldCopyOut>& told) {
  if (update.old_publicity.empty()) return done();
  auto copies = find_old_copies(fd, archive.directory, update.old_publicity);
  if (!copies) return copies.failure();
  for (const OldCopy& copy : *copies) {
    std::string name(archive.directory.entries()[copy.entry].name);
    bool replaced = std::any_of(update.members.begin(), update.members.end(),
                                [&](const NewMember& m) { return same_member_name(m.name, name); });
    if (!replaced) update.deletions.push_back(name);
    told.push_back({name, update.old_publicity[copy.file].named});
  }
  return done();
}

// What an update of a checked archive writes, and what it tells of it.
struct PlannedUpdate {
  WritePlan plan;
  std::vector<std::optional<size_t>> replaced;  // per effective member
  std::vector<size_t> deleted;                  // directory indexes
};

Expected<PlannedUpdate> plan_update(int fd, const Archive& archive, const Update& update,
                                    const std::vector<size_t>& members) {
  PlannedUpdate planned;
  auto replaced = find_replaced(archive.directory, update, members);
  if (!replaced) return replaced.failure();
  auto deleted = find_deleted(archive.directory, update);
  if (!deleted) return deleted.failure();
  planned.replaced = std::move(*replaced);
  planned.deleted = std::move(*deleted);
  planned.plan = members.empty() && planned.deleted.empty()
                     ? plan_comment(archive, update.comment.value_or(archive.end.comment))
                     : plan_members(archive, update, members, planned.replaced, planned.deleted);
  // A comment kept by an update moves with the end records: it must not come to hold a second
  // end record that lines up with the directory where it did not before.
  if (!update.comment && planned.plan.new_size != archive.end.archive_end &&
      end_record_in_comment_lines_up(archive.end.comment, planned.plan.new_size) &&
      !end_record_in_comment_lines_up(archive.end.comment, archive.end.archive_end)) {
    return refused(
        "the archive's comment holds an end record that the update would move to where it "
        "describes a directory too, which would make the archive ambiguous");
  }
  auto refusal = refusal_of_the_updated(fd, archive, planned.plan);
  if (!refusal) return refusal.failure();
  if (*refusal) {
    return refused("the updated archive would not read as this one does (" +
                   (*refusal)->message + ")");
  }
  return planned;
}

// What an add leaves for the comment that follows: the new directory (the old one kept, then
// the new headers) and the end records, as written. Nothing for any other update.
std::optional<CheckedState> state_left_for_the_comment(const Archive& archive,
                                                       const Update& update,
                                                       const std::vector<size_t>& members,
                                                       const PlannedUpdate& planned,
                                                       const struct stat& st) {
  const WritePlan& plan = planned.plan;
  bool only_added = !members.empty() && planned.deleted.empty() && !update.comment &&
                    plan.moves.empty() && plan.start == archive.end.directory_offset &&
                    std::none_of(planned.replaced.begin(), planned.replaced.end(),
                                 [](const auto& r) { return r.has_value(); });
  if (!update.comment_follows || !only_added) return std::nullopt;
  CheckedState state;
  state.device = static_cast<uint64_t>(st.st_dev);
  state.inode = static_cast<uint64_t>(st.st_ino);
  state.size = plan.new_size;
  state.directory_offset = plan.block_offset + plan.block.size();
  TailHash hash;
  hash.add(plan.kept);
  hash.add(plan.block_end);
  state.tail_hash = hash.value();
  return state;
}

// What the update tells of its members: which replaced one of their name, which were deleted.
void tell_members(UpdateReport& report, const Archive& archive, const Update& update,
                  const std::vector<size_t>& members, const PlannedUpdate& planned) {
  report.replaced.assign(update.members.size(), false);
  for (size_t i = 0; i < members.size(); ++i) {
    report.replaced[members[i]] = planned.replaced[i].has_value();
  }
  for (size_t e : planned.deleted) {
    report.deleted.emplace_back(archive.directory.entries()[e].name);
  }
}

// Steps 1 to 5 on an archive that is open and locked.
Expected<UpdateReport> update_open_archive(FileWriter& writer, const std::filesystem::path& journal,
                                           const OpenArchive& file, const Update& asked,
                                           const std::vector<size_t>& members,
                                           const LayoutLimits& limits, Recovery* recovered) {
  Update update = asked;
  int fd = file.fd.get();
  if (auto self = refuse_adding_to_itself(update, file.st); !self) return self.failure();
  UpdateReport report;
  KeptJournal kept;
  auto recovery = recover_from_journal(writer, journal, fd, file.st, &kept);
  if (!recovery) return recovery.failure();
  if (recovered) *recovered = *recovery;
  report.recovery = *recovery;
  DropKeptJournal drop_kept(writer, journal, kept);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return cannot_open("cannot read the archive", errno);
  uint64_t size = static_cast<uint64_t>(st.st_size);

  AlreadyChecked already_checked;
  if (kept.checked && members.empty() && update.deletions.empty()) {
    already_checked = checked_by_the_add(*kept.checked, st, fd);
  }
  auto must_check = [&](const CentralDirectory& directory) {
    return members_to_check(directory, update, members);
  };
  auto archive = read_archive(fd, size, must_check, limits, already_checked);
  if (!archive) return archive.failure();
  if (auto taken = add_take_outs(fd, *archive, update, report.old_copies); !taken) {
    return taken.failure();
  }
  auto planned = plan_update(fd, *archive, update, members);
  if (!planned) return planned.failure();
  tell_members(report, *archive, update, members, *planned);
  const WritePlan& plan = planned->plan;
  // What new members overwrite first is the directory, which is in memory already.
  std::string_view known =
      plan.start == archive->end.directory_offset ? archive->directory.bytes() : std::string_view{};
  std::optional<CheckedState> leave =
      state_left_for_the_comment(*archive, update, members, *planned, st);
  if (auto written = write_under_journal(writer, journal, fd, st, plan, known, update.keep_date,
                                         kept, leave);
      !written) {
    return written.failure();
  }
  // The new end records end the file: the padding after the old comment is gone.
  report.padding_dropped = archive->padding();
  return report;
}

// ---- The archive a run holds: its stamp, one update under the folder's stamp journal. ----

Failure unsettled(std::string why) {
  return {FailureKind::StampUnsettled, std::move(why) + "; the archive is left alone"};
}

// The held file, or NotHeld: nothing at its name, or another file there now.
Expected<OpenArchive> open_held(const std::filesystem::path& path, const HeldArchive& held) {
  auto opened = open_and_lock(path);
  if (!opened) return opened.failure();
  if (!*opened) {
    return Failure{FailureKind::NotHeld, "the archive is gone; nothing is made in its place"};
  }
  std::optional<host::FileIdentity> identity = identity_of((*opened)->fd.get());
  if (!identity || *identity != held.identity) {
    return Failure{FailureKind::NotHeld,
                   "another file has taken the archive's name; the file is unchanged"};
  }
  return std::move(**opened);
}

Expected<StampJournal> open_stamp_journal(FileWriter& writer, const std::filesystem::path& path,
                                          const HeldArchive& held, bool make) {
  std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  auto journal = StampJournal::open(writer, folder, held.key, make);
  if (!journal) return journal.failure();
  if (journal->found() == StampJournal::Found::Unsealed) {
    return unsettled("the folder's stamp journal " + journal->path().filename().string() +
                     " is not sealed with the board's key");
  }
  return journal;
}

// The bytes from the directory to the end, hashed as the comment's check compares them.
Expected<uint64_t> tail_hash_from(int fd, uint64_t from, uint64_t size) {
  TailHash hash;
  std::string chunk;
  constexpr uint64_t kChunk = 256 * 1024;
  for (uint64_t at = from; at < size;) {
    size_t length = static_cast<size_t>(std::min(kChunk, size - at));
    if (auto read = read_exactly(fd, at, length, chunk); !read) return read.failure();
    hash.add(chunk);
    at += length;
  }
  return hash.value();
}

// The add: checked in full as any update, then staged; the archive is not touched.
Expected<UpdateReport> stage_add(FileWriter& writer, const std::filesystem::path& path,
                                 const OpenArchive& file, StampJournal& journal,
                                 const Update& asked, const std::vector<size_t>& members,
                                 const LayoutLimits& limits) {
  Update update = asked;
  int fd = file.fd.get();
  const struct stat& st = file.st;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  auto must_check = [&](const CentralDirectory& directory) {
    return members_to_check(directory, update, members);
  };
  auto archive = read_archive(fd, size, must_check, limits);
  if (!archive) return archive.failure();
  UpdateReport report;
  if (auto taken = add_take_outs(fd, *archive, update, report.old_copies); !taken) {
    return taken.failure();
  }
  // The plan of the stamp as the comment will write it (but the comment): what it refuses is
  // refused now, before anything is staged.
  auto planned = plan_update(fd, *archive, update, members);
  if (!planned) return planned.failure();
  tell_members(report, *archive, update, members, *planned);
  if (update.keep_date) {
    if (auto probed = probe_keep_date(writer, fd, st); !probed) return probed.failure();
  }
  StagedAdd add;
  add.checked.size = size;
  add.checked.ctime = st.st_ctim;
  add.checked.directory_offset = archive->end.directory_offset;
  auto hash = tail_hash_from(fd, archive->end.directory_offset, size);
  if (!hash) return hash.failure();
  add.checked.tail_hash = *hash;
  add.mtime = st.st_mtim;
  add.keep_date = update.keep_date;
  for (size_t m : members) add.members.push_back(update.members[m]);
  add.deletions = update.deletions;
  StampHeader stamp;
  stamp.archive = identity_of(fd).value_or(host::FileIdentity{});
  stamp.archive_name = path.filename().string();
  stamp.copy_name = add.members.front().name;
  if (auto staged = journal.stage(writer, stamp, add); !staged) {
    // The archive was never touched. A stage half written is no sealed journal, so the journal
    // is made clear again where that can be done; else the next look sets it aside.
    (void)journal.clear(writer);
    return Failure{FailureKind::WriteFailed, staged.failure().message + "; the archive is unchanged"};
  }
  report.staged = true;
  return report;
}

// The comment after a staged add: the staged members and the comment in one update, its undo
// journal in the stamp journal (sync 1), the archive written and synced (sync 2), the journal
// marked Complete (no sync).
Expected<UpdateReport> commit_stamp(FileWriter& writer, const OpenArchive& file,
                                    StampJournal& journal, const Update& update,
                                    const LayoutLimits& limits) {
  int fd = file.fd.get();
  const struct stat& st = file.st;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  auto staged = journal.staged();
  if (!staged) return unsettled(staged.failure().message);
  Update stamp;
  stamp.members = staged->members;
  stamp.comment = update.comment;
  stamp.deletions = staged->deletions;
  stamp.keep_date = update.keep_date || staged->keep_date;
  if (auto checked = check_update(stamp); !checked) return checked.failure();
  std::vector<size_t> members = effective_members(stamp);
  // Checked in full again, though the add checked it a moment ago: the update writes the old
  // directory anew after the new member, so it needs the directory that a read of an archive
  // shown as already checked leaves out.
  auto must_check = [&](const CentralDirectory& directory) {
    return members_to_check(directory, stamp, members);
  };
  auto archive = read_archive(fd, size, must_check, limits);
  if (!archive) return archive.failure();
  auto planned = plan_update(fd, *archive, stamp, members);
  if (!planned) return planned.failure();
  const WritePlan& plan = planned->plan;
  if (stamp.keep_date) {
    if (auto probed = probe_keep_date(writer, fd, st); !probed) return probed.failure();
  }
  std::vector<std::string_view> literals;
  UndoRecord record = undo_record_of(st, plan, stamp.keep_date, literals);
  std::string_view known =
      plan.start == archive->end.directory_offset ? archive->directory.bytes() : std::string_view{};
  if (auto committed = journal.commit(writer, fd, record, literals, known); !committed) {
    // Not sealed as Committing on the disk before the archive's first change: the archive is
    // untouched, and the journal holds the staged add again where that can be written (so that
    // the take-out that follows a failed comment finds the stamp it undoes), else it is made
    // clear (else a later look finds no sealed journal and sets it aside).
    StampHeader header = journal.header();
    if (!journal.stage(writer, header, *staged)) (void)journal.clear(writer);
    return Failure{FailureKind::WriteFailed,
                   committed.failure().message + "; the archive is unchanged"};
  }
  std::optional<timespec> keep_mtime;
  if (stamp.keep_date) keep_mtime = st.st_mtim;
  if (int error = apply_plan(writer, fd, plan, record.old_size, keep_mtime)) {
    std::string why = "cannot write the archive: " + error_text(error);
    if (auto undone = replay_from(writer, journal.fd(), fd, record); !undone) {
      return Failure{FailureKind::RollbackFailed,
                     why + "; undoing it failed too (" + undone.failure().message +
                         "); the stamp journal settles the archive at the next look"};
    }
    // The journal stays Committing over the old archive: the take-out that follows a failed
    // comment, or the next look, finds the stamp undone and clears it.
    return Failure{FailureKind::WriteFailed, why + "; the archive is unchanged"};
  }
  // A lost mark leaves Committing over an archive that is all new: a look takes it for
  // Complete.
  (void)journal.mark(writer, StampState::Complete);
  UpdateReport report;
  report.replaced.assign(update.members.size(), false);
  report.deleted = stamp.deletions;
  // The new end records end the file: the padding after the old comment is gone.
  report.padding_dropped = archive->padding();
  return report;
}

// What a committed stamp's journal finds the archive to be; Other is never acted on.
Expected<ArchiveState> committed_state(const OpenArchive& file, const StampJournal& journal,
                                       UndoRecord& record) {
  auto found = journal.undo_record();
  if (!found) return found.failure();
  if (!*found) return ArchiveState::Other;
  record = std::move(**found);
  if (record.device != static_cast<uint64_t>(file.st.st_dev) ||
      record.inode != static_cast<uint64_t>(file.st.st_ino)) {
    return ArchiveState::Other;
  }
  return archive_state(file.fd.get(), static_cast<uint64_t>(file.st.st_size), journal.fd(),
                       record);
}

// Puts the archive back as the stamp found it, from a committed stamp's journal (every byte,
// the size and the date), and clears the journal.
Status roll_back_committed(FileWriter& writer, const OpenArchive& file, StampJournal& journal,
                           const UndoRecord& record, ArchiveState state) {
  int fd = file.fd.get();
  if (state == ArchiveState::New || state == ArchiveState::Mixed) {
    if (auto replayed = replay_from(writer, journal.fd(), fd, record); !replayed) {
      return Failure{FailureKind::RollbackFailed,
                     "cannot undo the stamp: " + replayed.failure().message +
                         "; the stamp journal settles the archive at the next look"};
    }
  } else if (state == ArchiveState::Old && (file.st.st_mtim.tv_sec != record.mtime.tv_sec ||
                                            file.st.st_mtim.tv_nsec != record.mtime.tv_nsec)) {
    if (int error = writer.set_mtime(fd, record.mtime); error != 0 && error != EPERM) {
      return Failure{FailureKind::RollbackFailed,
                     "cannot restore the date of the archive: " + error_text(error)};
    }
  }
  // The archive is synced as it was: a clear that is lost leaves a journal that finds it old.
  (void)journal.clear(writer);
  return done();
}

// -d of the stamp's copy: the stamp undone whole.
Expected<UpdateReport> undo_stamp(FileWriter& writer, const OpenArchive& file,
                                  StampJournal& journal) {
  UpdateReport report;
  report.stamp_undone = true;
  report.deleted.push_back(journal.header().copy_name);
  if (journal.header().state == StampState::Staged) {
    // Nothing of the stamp was ever written.
    (void)journal.clear(writer);
    return report;
  }
  UndoRecord record;
  auto state = committed_state(file, journal, record);
  if (!state) return state.failure();
  if (*state == ArchiveState::Other) {
    return unsettled("the stamp journal does not match the archive it names");
  }
  if (auto undone = roll_back_committed(writer, file, journal, record, *state); !undone) {
    return undone.failure();
  }
  return report;
}

// -t of a held archive: its stamp, when the journal holds one, settled as far as pkzip may.
Expected<Recovery> settle_stamp(FileWriter& writer, const OpenArchive& file,
                                StampJournal& journal) {
  switch (journal.header().state) {
    case StampState::Clear:
      return Recovery::Nothing;
    case StampState::Staged:
      if (auto cleared = journal.clear(writer); !cleared) return cleared.failure();
      return Recovery::StampRolledBack;
    case StampState::Committing:
    case StampState::Complete:
      break;
  }
  UndoRecord record;
  auto state = committed_state(file, journal, record);
  if (!state) return state.failure();
  switch (*state) {
    case ArchiveState::Other:
      return unsettled("the stamp journal does not match the archive it names");
    case ArchiveState::New:
      if (journal.header().state == StampState::Committing) {
        // All written, maybe not yet synced or dated: what the update was cut before.
        bool date_differs = file.st.st_mtim.tv_sec != record.mtime.tv_sec ||
                            file.st.st_mtim.tv_nsec != record.mtime.tv_nsec;
        int error = 0;
        if (record.keep_date && date_differs) error = writer.set_mtime(file.fd.get(), record.mtime);
        if (error != 0 && error != EPERM) {
          return Failure{FailureKind::RollbackFailed,
                         "cannot finish an interrupted stamp: " + error_text(error)};
        }
        if (int error = writer.sync(file.fd.get())) {
          return Failure{FailureKind::RollbackFailed,
                         "cannot finish an interrupted stamp: " + error_text(error)};
        }
        (void)journal.mark(writer, StampState::Complete);
      }
      return Recovery::StampComplete;
    case ArchiveState::Old:
    case ArchiveState::Mixed:
      if (auto undone = roll_back_committed(writer, file, journal, record, *state); !undone) {
        return undone.failure();
      }
      return Recovery::StampRolledBack;
  }
  return Recovery::Nothing;
}

bool is_stamp_undo(const Update& update, const StampJournal& journal) {
  return update.members.empty() && !update.comment && update.deletions.size() == 1 &&
         same_member_name(update.deletions.front(), journal.header().copy_name);
}

bool only_adds(const Update& update) {
  return !update.members.empty() && !update.comment && update.deletions.empty();
}

// An update of the archive a run holds.
Expected<UpdateReport> update_held_archive(FileWriter& writer, const std::filesystem::path& path,
                                           const Update& update,
                                           const std::vector<size_t>& members,
                                           const LayoutLimits& limits, Recovery* recovered,
                                           const HeldArchive& held) {
  auto file = open_held(path, held);
  if (!file) return file.failure();
  if (auto self = refuse_adding_to_itself(update, file->st); !self) return self.failure();
  // A journal of the earlier make beside the archive is settled first, as for any update.
  auto recovery = recover_from_journal(writer, journal_path(path), file->fd.get(), file->st);
  if (!recovery) return recovery.failure();
  if (recovered) *recovered = *recovery;
  if (::fstat(file->fd.get(), &file->st) != 0) {
    return cannot_open("cannot read the archive", errno);
  }
  auto journal = open_stamp_journal(writer, path, held, only_adds(update));
  if (!journal) return journal.failure();
  std::string name = path.filename().string();
  StampState state = journal->found() == StampJournal::Found::Sound ? journal->header().state
                                                                   : StampState::Clear;
  bool ours = journal->holds_stamp_of(name, held.identity);
  Expected<UpdateReport> report = UpdateReport{};
  if (ours && is_stamp_undo(update, *journal)) {
    report = undo_stamp(writer, *file, *journal);
  } else if (state == StampState::Committing || state == StampState::Complete) {
    return unsettled(ours ? "the archive's stamp awaits the run's check"
                          : "the stamp of " + journal->header().archive_name +
                                " in this folder is not settled");
  } else if (only_adds(update) && journal->found() == StampJournal::Found::Sound) {
    // A staged add of this or another archive was never written: the new one takes its place.
    report = stage_add(writer, path, *file, *journal, update, members, limits);
  } else if (ours && state == StampState::Staged && update.comment && update.members.empty() &&
             update.deletions.empty()) {
    report = commit_stamp(writer, *file, *journal, update, limits);
  } else {
    Update plain = update;
    plain.comment_follows = false;
    report = update_open_archive(writer, journal_path(path), *file, plain, members, limits,
                                 nullptr);
  }
  if (report) report->recovery = *recovery;
  return report;
}

}  // namespace

Expected<Recovery> recover_archive(FileWriter& writer, const std::filesystem::path& archive) {
  auto opened = open_and_lock(archive);
  if (!opened) return opened.failure();
  if (!*opened) return Recovery::Nothing;
  return recover_from_journal(writer, journal_path(archive), (*opened)->fd.get(), (*opened)->st);
}

Expected<Recovery> settle_archive(FileWriter& writer, const std::filesystem::path& archive,
                                  const LayoutLimits& limits, Recovery* recovered,
                                  const HeldArchive* held) {
  std::optional<OpenArchive> opened;
  if (held) {
    auto file = open_held(archive, *held);
    if (!file) return file.failure();
    opened = std::move(*file);
  } else {
    auto file = open_and_lock(archive);
    if (!file) return file.failure();
    if (!*file) return Failure{FailureKind::CannotOpen, "file not found"};
    opened = std::move(**file);
  }
  int fd = opened->fd.get();
  auto recovery = recover_from_journal(writer, journal_path(archive), fd, opened->st);
  if (!recovery) return recovery.failure();
  if (recovered) *recovered = *recovery;
  if (held) {
    if (::fstat(fd, &opened->st) != 0) return cannot_open("cannot read the archive", errno);
    auto journal = open_stamp_journal(writer, archive, *held, false);
    if (!journal) return journal.failure();
    if (journal->holds_stamp_of(archive.filename().string(), held->identity)) {
      auto stamp = settle_stamp(writer, *opened, *journal);
      if (!stamp) return stamp.failure();
      if (*stamp != Recovery::Nothing) recovery = *stamp;
      if (recovered) *recovered = *recovery;
    }
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return cannot_open("cannot read the archive", errno);
  auto read = read_archive(fd, static_cast<uint64_t>(st.st_size), {}, limits);
  if (!read) return read.failure();
  return *recovery;
}

Expected<UpdateReport> update_archive(FileWriter& writer, const std::filesystem::path& path,
                                      const Update& update, const LayoutLimits& limits,
                                      Recovery* recovered, const HeldArchive* held) {
  if (auto checked = check_update(update); !checked) return checked.failure();
  std::vector<size_t> members = effective_members(update);
  if (held) return update_held_archive(writer, path, update, members, limits, recovered, *held);
  // A run that hands over no key stamps in two updates: taking old copies out in the first
  // would leave an archive with neither stamp between them.
  if (!update.old_publicity.empty() && update.comment_follows) {
    return refused("old copies are taken out only in a stamp sealed with the board's key");
  }
  std::filesystem::path journal = journal_path(path);

  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    auto opened = open_and_lock(path);
    if (!opened) return opened.failure();
    if (*opened) {
      return update_open_archive(writer, journal, **opened, update, members, limits, recovered);
    }
    if (!update.deletions.empty()) return Failure{FailureKind::CannotOpen, "file not found"};

    auto created = create_archive(writer, path, update, members);
    if (!created) return created.failure();
    if (*created == EEXIST) continue;  // another program made it meanwhile: update that one
    UpdateReport report;
    report.created = true;
    report.replaced.assign(update.members.size(), false);
    return report;
  }
  return Failure{FailureKind::CannotOpen, "the archive keeps being replaced by another program"};
}

}  // namespace pkzip
