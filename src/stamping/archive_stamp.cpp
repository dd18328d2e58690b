#include "stamping/archive_stamp.h"

#include "host/system/code_page.h"
#include "io/run_error.h"
#include "stamping/command_lines.h"
#include "stamping/listed_upload.h"
#include "stamping/publicity_copy.h"
#include "stamping/undo_journals.h"

using io::ByteFile;
using io::Files;
using io::RunError;
using platform::CommandRunner;
using platform::HeldFile;

namespace stamping {

namespace {

// The file that pkzip was held to, even when the DOS path has come to name another since.
ByteFile open_held(Files& files, const ArchiveInHand& archive) {
  if (!archive.file) return files.open_existing(archive.path);
  host::DosEntry entry{.dos_name = archive.file->dos_name,
                       .host_path = archive.file->host_path,
                       .exists = true,
                       .is_regular = true,
                       .hard_links = 1};
  return files.open_existing(entry);
}

}  // namespace

ArchiveStamp::ArchiveStamp(StampEvents& events, CommandRunner& commands, Files& files,
                           RandomSource& random, RunJournal& journal)
    : events_(events),
      commands_(commands),
      files_(files),
      random_(random),
      journal_(journal) {}

void ArchiveStamp::prepare(Mode mode, TailFingerprint::Window reference_tail,
                           std::string publicity_path) {
  mode_ = mode;
  reference_tail_ = std::move(reference_tail);
  publicity_path_ = std::move(publicity_path);
}

bool ArchiveStamp::ends_like_reference(Files& files, const ArchiveInHand& archive,
                                       const TailFingerprint::Window& reference_tail) {
  try {
    ByteFile file = open_held(files, archive);
    std::optional<TailFingerprint::Window> tail = TailFingerprint::read_window(file);
    file.close();
    return tail && TailFingerprint::same_stamp(*tail, reference_tail);
  } catch (const RunError&) {
    return false;
  }
}

StampOutcome ArchiveStamp::stamp(const UploadFolder& folder, std::string_view name) {
  step_ = StampStep::Looking;
  (void)commands_.take_messages();  // what came before is no concern of this archive's
  archive_ = ArchiveInHand::find(files_, folder.typed(), name);
  events_.looking(archive_);
  bool undo_journal_beside =
      archive_.file && host::entry_exists(UndoJournals::beside(archive_.file->host_path));
  // A settling that fails leaves the archive as pkzip can read it, or not at all: the look at
  // its tail below tells which.
  if (mode_ == Mode::Stamp) (void)UndoJournals::settle_if_left(commands_, archive_);
  std::optional<ListedUpload::Opened> listed = ListedUpload::open(files_, archive_.path);
  if (!listed) return told(StampVerdict::failed(StampFailure::NoPlainFile));
  if (listed->tail && TailFingerprint::same_stamp(*listed->tail, reference_tail_)) {
    listed->archive.close();
    events_.skipped(archive_);
    return StampOutcome::Skipped;
  }
  if (mode_ == Mode::DryRun) {
    listed->archive.close();
    return check_only(listed->read_only, undo_journal_beside);
  }
  std::string copy = make_copy();
  listed->archive.close();
  StampVerdict verdict = run_archiver(copy);
  // A copy that could not be taken out keeps the record: the next run takes it out.
  bool copy_left_in = verdict.failure == StampFailure::CopyLeftIn;
  if (!copy_left_in) reach(StampStep::Done);
  files_.remove(copy);
  if (!copy_left_in) journal_.settled();
  verdict.copy_name = copy;
  return told(std::move(verdict));
}

// A dry run's look at an archive it would stamp: pkzip's check, which changes nothing, where
// it can run without a change.
StampOutcome ArchiveStamp::check_only(bool read_only, bool undo_journal_beside) {
  if (undo_journal_beside) {
    return told(StampVerdict::stamped(
        "pkzip's undo journal lies beside it: a run settles that first, which a dry run does not"));
  }
  if (read_only) {
    return told(StampVerdict::stamped("read-only: a run makes it writable first; not checked"));
  }
  CommandRunner::Hold held = archive_.hold(commands_);
  if (is(commands_.run(lines::settle(archive_.path)), PkzipStatus::Done)) {
    return told(StampVerdict::stamped());
  }
  return told(StampVerdict::failed(StampFailure::CheckRefused));
}

// The copy of the publicity file under a new random name in the working folder, padded with
// zero bytes; its record is on the disk before the copy command runs. A copy that fails
// raises 53 and leaves no copy behind.
std::string ArchiveStamp::make_copy() {
  std::string characters;
  for (int i = 0; i < PublicityCopy::kNameCharacters; ++i) {
    characters += PublicityCopy::random_character(random_.next());
  }
  events_.publicity(archive_);
  std::string copy = PublicityCopy::copy_name(characters, publicity_path_);
  // A name that the file-name rules refuse is refused before the copy command can make it.
  files_.check_name(copy);
  journal_.begin(archive_, copy);
  step_ = StampStep::CopyBeingMade;
  if (commands_.run(lines::copy(publicity_path_, copy)) != 0) {  // the interpreter's status
    if (files_.has_file(copy)) files_.remove(copy);
    throw RunError(host::DosError::FileNotFound);
  }
  events_.copy_made(archive_);
  ByteFile file = files_.open_existing(copy);
  int64_t size = file.size();
  int padding = PublicityCopy::padding_count(random_.next());
  file.write_at(size + 1, std::string(static_cast<size_t>(padding), '\0'));
  file.close();
  return copy;
}

// pkzip's commands, the archive's file held for all of them. The comment is set only once the
// copy is in, so an archive never carries the stamp's comment without its publicity; a
// comment that fails, or a stamp whose tail window is not the reference's, has the copy taken
// out again, since a copy left in would have the next run add another one.
StampVerdict ArchiveStamp::run_archiver(const std::string& copy) {
  const std::string& path = archive_.path;
  events_.comment(archive_);
  CommandRunner::Hold held = archive_.hold(commands_);
  reach(StampStep::MemberBeingAdded);
  if (!is(commands_.run(lines::add(path, copy)), PkzipStatus::Done)) {
    return StampVerdict::failed(StampFailure::AddRefused);
  }
  reach(StampStep::CommentBeingSet);
  bool commented = is(commands_.run(lines::comment(path)), PkzipStatus::Done);
  if (commented && ends_like_reference(files_, archive_, reference_tail_)) {
    return StampVerdict::stamped();
  }
  reach(StampStep::CopyBeingTakenOut);
  if (!is(commands_.run(lines::take_out(path, copy)), PkzipStatus::Done)) {
    return StampVerdict::failed(StampFailure::CopyLeftIn, StampOutcome::Stopped);
  }
  reach(StampStep::Done);
  if (!commented) return StampVerdict::failed(StampFailure::CommentRefused);
  return StampVerdict::failed(StampFailure::NotRecognised, StampOutcome::Stopped);
}

StampOutcome ArchiveStamp::told(StampVerdict verdict) {
  verdict.said = commands_.take_messages();
  events_.done(archive_, verdict);
  return verdict.outcome;
}

void ArchiveStamp::reach(StampStep step) {
  step_ = step;
  journal_.reach(step);
}

bool ArchiveStamp::finish_stopped() {
  if (!host::entry_exists(journal_.path())) return true;
  std::optional<JournalRecord> record = journal_.left_over();
  if (mode_ == Mode::DryRun) {
    if (record && StoppedRun::sound(*record)) {
      events_.stopped_stamp(record->step, record->archive_dos_path, false);
    }
    return true;
  }
  if (!record || !StoppedRun::sound(*record)) {
    journal_.remove_left_over();
    return true;
  }
  if (!finish_record(*record)) return false;
  if (files_.has_file(record->copy_name)) files_.remove(record->copy_name);
  journal_.remove_left_over();
  return true;
}

// The archive is acted on only while it is the very file the stopped run had in hand, in the
// folder that its DOS path names: an archive replaced or moved since is never touched.
bool ArchiveStamp::finish_record(const JournalRecord& record) {
  // A command that the stopped run ran in its own process on this archive may be what stopped
  // it: for this run, the archive's commands are programs of their own.
  commands_.keep_apart(record.archive_host_path);
  const std::string& path = record.archive_dos_path;
  archive_ = ArchiveInHand{path, std::string(name_of_dos_path(path)), std::nullopt};
  if (!is_the_stopped_runs_archive(record)) {
    events_.stopped_stamp(StampStep::Done, path, true);
    return true;
  }
  std::string name = host::upper_case(name_of_dos_path(path));
  archive_.file = HeldFile{name, record.archive_host_path};
  CommandRunner::Hold held = archive_.hold(commands_);
  // Whatever it settled, the steps below finish from the state the archive is in now.
  (void)commands_.run(lines::settle(path));
  return finish_from(step_found(record.step), record.copy_name);
}

bool ArchiveStamp::is_the_stopped_runs_archive(const JournalRecord& record) {
  std::filesystem::path host_path(record.archive_host_path);
  std::optional<host::DosEntry> folder =
      files_.locate(folder_of_dos_path(record.archive_dos_path));
  return folder && folder->exists && folder->is_directory &&
         folder->host_path == host_path.parent_path() &&
         host::plain_file_identity(host_path) == record.archive_identity;
}

// A step before the comment may be all that the disk kept of later ones: the archive tells how
// far it got. Ending like the reference it is stamped (the comment is set only once the copy is
// in); otherwise the copy may be in, and is taken out.
StampStep ArchiveStamp::step_found(StampStep recorded) {
  if (recorded != StampStep::CopyBeingMade && recorded != StampStep::MemberBeingAdded) {
    return recorded;
  }
  return ends_like_reference(files_, archive_, reference_tail_) ? StampStep::Done
                                                                : StampStep::MemberBeingAdded;
}

// Each step is told once its command has ended, after what that command said.
bool ArchiveStamp::finish_from(StampStep step, const std::string& copy) {
  const std::string& path = archive_.path;
  if (step == StampStep::CommentBeingSet) {
    bool commented = is(commands_.run(lines::comment(path)), PkzipStatus::Done);
    events_.stopped_stamp(step, path, commented);
    if (commented) return true;
    step = StampStep::CopyBeingTakenOut;
  }
  if (step == StampStep::MemberBeingAdded || step == StampStep::CopyBeingTakenOut) {
    int status = commands_.run(lines::take_out(path, copy));
    // No such member: the copy is out. Before any comment, a refusal means that pkzip refuses
    // this archive, so it never took the copy in either; once the copy was in, it stays in.
    bool out = is(status, PkzipStatus::Done) || is(status, PkzipStatus::CannotOpen) ||
               (step == StampStep::MemberBeingAdded && is(status, PkzipStatus::Refused));
    events_.stopped_stamp(StampStep::CopyBeingTakenOut, path, out);
    return out;
  }
  events_.stopped_stamp(StampStep::Done, path, true);
  return true;
}

}  // namespace stamping
