#include "stamping/archive_stamp.h"

#include "host/dos/folder_names.h"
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

// What pkzip's take-out says of a copy that is no member of the archive (status 3 also stands
// for an archive that cannot be opened, read or written).
constexpr std::string_view kNoSuchMember = ": no member is named ";

// The file that pkzip was held to, even when the DOS path has come to name another since.
ByteFile open_held(Files& files, const ArchiveInHand& archive) {
  // Read only, as the listing's look (stamping/listed_upload.cpp).
  if (!archive.file) return files.open_read_only(archive.path);
  host::DosEntry entry{.dos_name = archive.file->dos_name,
                       .host_path = archive.file->host_path,
                       .exists = true,
                       .is_regular = true,
                       .hard_links = 1};
  return files.open_read_only(entry);
}

}  // namespace

ArchiveStamp::ArchiveStamp(StampEvents& events, CommandRunner& commands, Files& files,
                           RandomSource& random, RunJournal& journal)
    : events_(events),
      commands_(commands),
      files_(files),
      random_(random),
      journal_(journal),
      draws_(random, files, journal) {}

void ArchiveStamp::prepare(Mode mode, TailFingerprint::Window reference_tail,
                           std::string publicity_path, std::vector<std::string> old_publicity) {
  mode_ = mode;
  reference_tail_ = std::move(reference_tail);
  publicity_path_ = std::move(publicity_path);
  old_publicity_ = std::move(old_publicity);
  // The comment file's folder is found once: the checks found the comment file in it.
  board_key_path_.reset();
  std::optional<host::DosEntry> folder = files_.locate(folder_of_dos_path(lines::kCommentFile));
  if (folder && folder->exists && folder->is_directory) {
    board_key_path_ = folder->host_path / pkzip::kBoardKeyName;
  }
}

ArchiveStamp::TailLook ArchiveStamp::look_at_tail(Files& files, const ArchiveInHand& archive,
                                                   const TailFingerprint::Window& reference_tail) {
  ByteFile file;
  try {
    file = open_held(files, archive);
    std::optional<TailFingerprint::Window> tail = TailFingerprint::read_window(file);
    file.close();
    return tail && TailFingerprint::same_stamp(*tail, reference_tail) ? TailLook::Like
                                                                      : TailLook::Unlike;
  } catch (const RunError& error) {
    // The file goes whatever the read did: a descriptor left open would have pkzip refuse the
    // archive as still being written.
    file.close();
    bool gone = error.code() == host::DosError::FileNotFound ||
                error.code() == host::DosError::PathNotFound;
    return gone ? TailLook::Unlike : TailLook::Unread;
  }
}

bool ArchiveStamp::ends_like_reference(Files& files, const ArchiveInHand& archive,
                                       const TailFingerprint::Window& reference_tail) {
  return look_at_tail(files, archive, reference_tail) == TailLook::Like;
}

StampOutcome ArchiveStamp::stamp(const UploadFolder& folder, std::string_view name) {
  step_ = StampStep::Looking;
  // A stamp of this run that could not be looked at holds the folder's stamp journal, and no
  // other archive of the folder can be stamped before it is decided: it is looked at again.
  if (folder_stamp_undecided_) finish_folder_stamp(folder);
  (void)commands_.take_messages();  // what came before is no concern of this archive's
  archive_ = ArchiveInHand::find(files_, folder.typed(), name);
  events_.looking(archive_);
  bool undo_journal_beside =
      archive_.file && host::entry_exists(UndoJournals::beside(archive_.file->host_path));
  // A settling that fails leaves the archive as pkzip can read it, or not at all: the look at
  // its tail below tells which.
  if (mode_ == Mode::Stamp && undo_journal_beside) {
    (void)UndoJournals::settle_if_left(commands_, archive_);
  }
  // The look that found the archive serves the open of its tail, unless pkzip settled it since.
  std::optional<ListedUpload::Opened> listed =
      undo_journal_beside || !archive_.entry
          ? ListedUpload::open(files_, archive_.path)
          : ListedUpload::open(files_, archive_.path, *archive_.entry);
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
    StampVerdict verdict = StampVerdict::stamped();
    verdict.old_copies = old_copies_seen();
    return told(std::move(verdict));
  }
  return told(StampVerdict::failed(StampFailure::CheckRefused));
}

// A dry restamp: the copies of former publicity that the add would take out, as pkzip's own
// look finds them (it reads the archive and changes nothing).
std::vector<std::string> ArchiveStamp::old_copies_seen() {
  if (old_publicity_.empty() || !archive_.file) return {};
  std::vector<pkzip::FormerPublicity> former;
  for (const std::string& path : old_publicity_) {
    std::optional<host::DosEntry> entry = files_.locate(path);
    if (!entry || !entry->exists) return {};
    former.push_back({entry->host_path, path});
  }
  pkzip::Expected<std::vector<std::string>> copies =
      pkzip::old_copies_in(archive_.file->host_path, former);
  return copies ? *copies : std::vector<std::string>{};
}

// The copies of former publicity that the add has staged to take out, from the upload
// folder's stamp journal (nothing where the board has no key: pkzip then refuses the add).
std::vector<std::string> ArchiveStamp::staged_take_outs() {
  const pkzip::BoardKey* key = board_key();
  if (old_publicity_.empty() || !key || !archive_.file) return {};
  pkzip::Expected<pkzip::StampLook> look =
      pkzip::look_at_stamp(archive_.file->host_path.parent_path(), *key);
  if (!look || look->state != pkzip::StampInFolder::Staged ||
      look->archive_name != archive_.file->host_path.filename().string()) {
    return {};
  }
  return look->taken_out;
}

// The copy of the publicity file under a new random name in the working folder, padded with
// zero bytes; its name is on the disk before the copy command runs (the copies drawn ahead,
// stamping/run_journal.h). A copy that fails raises 61 when the disk is full, as every
// full-disk failure does, 53 otherwise, and leaves no copy behind.
//
// The copy is never synced, and its folder neither: pkzip reads the whole copy into memory
// and deflates it before it writes its undo journal, and syncs the archive with the member in
// it before it gives that journal up, so a power cut leaves the archive as it was or with the
// whole member, whatever became of the copy on the disk. A copy that the cut lost, or left
// empty, is only one file less for the next run to remove (the journal names it).
std::string ArchiveStamp::make_copy() {
  const PublicityCopy::Draw& draw = draws_.next();
  events_.publicity(archive_);
  std::string copy = PublicityCopy::copy_name(draw.characters, publicity_path_);
  // A name that the file-name rules refuse is refused before the copy command can make it.
  files_.check_name(copy);
  draws_.put_on_disk(publicity_path_);
  journal_.begin(archive_, copy, !whole_stamps());
  step_ = StampStep::CopyBeingMade;
  // The interpreter's status: the run error that stopped the copy, or another failure.
  if (int status = commands_.run(lines::copy(publicity_path_, copy)); status != 0) {
    if (files_.has_file(copy)) files_.remove(copy);
    throw RunError(status == static_cast<int>(host::DosError::DiskFull)
                       ? host::DosError::DiskFull
                       : host::DosError::FileNotFound);
  }
  events_.copy_made(archive_);
  ByteFile file = files_.open_existing(copy);
  int64_t size = file.size();
  file.write_at(size + 1, std::string(static_cast<size_t>(draw.padding), '\0'));
  file.close();
  return copy;
}

// Whether a stamp is one update of pkzip under the upload folder's stamp journal, which then
// finishes a stopped stamp on any node: the board's key, handed to the bundled interpreter's
// pkzip. Asked once a run.
bool ArchiveStamp::whole_stamps() {
  if (!whole_stamps_) whole_stamps_ = board_key() != nullptr && commands_.runs_bundled_interpreter();
  return *whole_stamps_;
}

// pkzip's commands, the archive's file held for all of them. The comment is set only once the
// copy is in, so an archive never carries the stamp's comment without its publicity; a
// comment that fails, or a stamp whose tail window is not the reference's, has the copy taken
// out again, since a copy left in would have the next run add another one.
StampVerdict ArchiveStamp::run_archiver(const std::string& copy) {
  const std::string& path = archive_.path;
  events_.comment(archive_);
  CommandRunner::Hold held = archive_.hold(commands_);
  (void)board_key();  // handed to pkzip with the held archive: the stamp is one update
  reach(StampStep::MemberBeingAdded);
  if (!is(commands_.run(lines::add(path, copy, old_publicity_)), PkzipStatus::Done)) {
    return StampVerdict::failed(StampFailure::AddRefused);
  }
  std::vector<std::string> old_copies = staged_take_outs();
  reach(StampStep::CommentBeingSet);
  bool commented = is(commands_.run(lines::comment(path)), PkzipStatus::Done);
  if (commented) {
    TailLook look = look_at_tail(files_, archive_, reference_tail_);
    if (look == TailLook::Like) {
      stamp_checked();
      StampVerdict verdict = StampVerdict::stamped();
      verdict.old_copies = std::move(old_copies);
      return verdict;
    }
    // A look that could not be made decides nothing. The folder's stamp journal keeps the
    // whole stamp: it is looked at again before the folder's next archive, and by the next run.
    if (look == TailLook::Unread && board_key() != nullptr) {
      folder_stamp_undecided_ = true;
      return StampVerdict::failed(StampFailure::LookFailed);
    }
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
  if (record && StoppedRun::sound(*record)) {
    if (!finish_record(*record)) return false;
    if (files_.has_file(record->copy_name)) files_.remove(record->copy_name);
  }
  // Every copy that the stopped run may have made, whatever its records kept: a record that a
  // power cut lost or tore is no reason to leave one.
  for (const std::string& copy : journal_.left_over_copies()) {
    if (files_.has_file(copy)) files_.remove(copy);
  }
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
  archive_.file = HeldFile{name, record.archive_host_path, record.archive_identity};
  CommandRunner::Hold held = archive_.hold(commands_);
  // The key goes with the held archive from the first line on: settling without it would leave
  // a stamp cut short in the upload folder's stamp journal as it is.
  (void)board_key();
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
//
// With the folder's stamp journal, the settling line has forgotten an add that no comment
// followed, rolled back a comment cut short or kept a complete stamp: the tail tells which of
// them at the comment's step too, and a comment set again now would come without the publicity.
StampStep ArchiveStamp::step_found(StampStep recorded) {
  bool whole_stamps = board_key() != nullptr;
  if (recorded != StampStep::CopyBeingMade && recorded != StampStep::MemberBeingAdded &&
      !(whole_stamps && recorded == StampStep::CommentBeingSet)) {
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
    int status = take_out(copy);
    // No such member: the copy is out; any other failure to open or read it leaves the copy
    // where it is. Before any comment, a refusal means that pkzip refuses this archive, so it
    // never took the copy in either; once the copy was in, it stays in.
    bool out = is(status, PkzipStatus::Done) ||
               (is(status, PkzipStatus::CannotOpen) &&
                commands_.take_messages().find(kNoSuchMember) != std::string::npos) ||
               (step == StampStep::MemberBeingAdded && is(status, PkzipStatus::Refused));
    events_.stopped_stamp(StampStep::CopyBeingTakenOut, path, out);
    return out;
  }
  stamp_checked();
  events_.stopped_stamp(StampStep::Done, path, true);
  return true;
}

// The take-out of a stopped stamp's copy, the archive made writable first, as the listing's
// line makes the folder's archives: a read-only archive is one a sysop or an uploader made so
// since the stamp began, and pkzip would refuse it, leaving the copy in.
int ArchiveStamp::take_out(const std::string& copy) {
  (void)commands_.run(lines::writable(archive_.path));
  (void)commands_.take_messages();  // the take-out's own messages tell what became of the copy
  return commands_.run(lines::take_out(archive_.path, copy));
}

// The board's key, in the comment file's folder (made there by the first stamp), which the
// commands seal the upload folder's stamp journal with; nothing when it cannot be had (pkzip
// then works on the archive as on any), or in a dry run on a board that has none yet.
const pkzip::BoardKey* ArchiveStamp::board_key() {
  if (!board_key_path_) return nullptr;
  // A dry run changes nothing: it reads a key the board has, and makes none.
  if (mode_ == Mode::DryRun && !host::entry_exists(*board_key_path_)) return nullptr;
  return commands_.board_key(*board_key_path_);
}

// The archive's stamp is checked: its record in the upload folder's stamp journal goes. A clear
// that fails leaves a complete stamp that matches its archive: the next look at the folder
// checks it again.
void ArchiveStamp::stamp_checked() {
  const pkzip::BoardKey* key = board_key();
  if (!key || !archive_.file) return;
  const std::filesystem::path& host_path = archive_.file->host_path;
  (void)pkzip::clear_stamp(host_path.parent_path(), *key, host_path.filename().string());
}

void ArchiveStamp::finish_folder_stamp(const UploadFolder& folder) {
  folder_stamp_undecided_ = false;
  const pkzip::BoardKey* key = board_key();
  if (!key || !folder.host_path()) return;
  const std::filesystem::path& host_folder = *folder.host_path();
  pkzip::Expected<pkzip::StampLook> look = pkzip::look_at_stamp(host_folder, *key);
  if (!look) return;
  if (look->state == pkzip::StampInFolder::None) {
    // A clear journal that a stopped run kept goes now: a run that stamps nothing here would
    // leave it.
    if (mode_ == Mode::Stamp) (void)pkzip::remove_clear_stamp_journal(host_folder, *key);
    return;
  }
  if (look->state == pkzip::StampInFolder::Unsealed) {
    std::filesystem::path aside;
    if (mode_ == Mode::Stamp) {
      pkzip::Expected<std::filesystem::path> moved = pkzip::set_aside_stamp_journal(host_folder);
      if (moved) aside = *moved;
    }
    events_.record_set_aside(folder, aside);
    return;
  }
  std::filesystem::path host_path = host_folder / look->archive_name;
  std::optional<host::FileIdentity> identity = host::plain_file_identity(host_path);
  if (!identity || *identity != look->archive) {
    // Gone, or another file by now (a re-upload renamed over it): left as it is. The journal,
    // clear then, goes as at the end of a run: no command of this run may come to use it.
    if (mode_ == Mode::Stamp && pkzip::forget_stamp_of_gone_archive(host_folder, *key)) {
      (void)pkzip::remove_clear_stamp_journal(host_folder, *key);
    }
    return;
  }
  // The archive's DOS name, as its folder gives it now.
  host::Result<std::vector<host::HostEntry>> entries = host::read_host_folder(host_folder);
  if (!entries) return;
  host::FolderNames names(std::move(*entries));
  auto entry = names.entries().find(look->archive_name);
  if (entry == names.entries().end()) return;
  const std::string& dos_name = entry->second.dos_name;
  archive_ = ArchiveInHand{folder.path_of(dos_name), dos_name,
                           HeldFile{dos_name, host_path, identity}};
  if (!StoppedRun::sound(JournalRecord{StampStep::Done, *identity, host_path.string(),
                                       archive_.path, look->copy_name})) {
    return;
  }
  if (mode_ == Mode::DryRun) {
    events_.stopped_stamp(StampStep::CommentBeingSet, archive_.path, false);
    return;
  }
  // A command run in this process on this archive may be what stopped that run.
  commands_.keep_apart(host_path);
  CommandRunner::Hold held = archive_.hold(commands_);
  (void)commands_.run(lines::settle(archive_.path));
  look = pkzip::look_at_stamp(host_folder, *key);
  bool kept = look && (look->state == pkzip::StampInFolder::Complete ||
                       look->state == pkzip::StampInFolder::Committing);
  if (!kept) {
    // Settled: forgotten or rolled back, the archive as it was; its tail is read in its turn.
    events_.stopped_stamp(StampStep::CopyBeingTakenOut, archive_.path, true);
    return;
  }
  TailLook tail = look_at_tail(files_, archive_, reference_tail_);
  if (tail == TailLook::Like) {
    stamp_checked();
    events_.stopped_stamp(StampStep::Done, archive_.path, true);
    return;
  }
  if (tail == TailLook::Unread) {
    // Nothing decided: the stamp stays in the journal, looked at again before the folder's
    // next archive and by the next run; until then pkzip refuses to stamp another archive here.
    folder_stamp_undecided_ = true;
    events_.stopped_stamp(StampStep::Done, archive_.path, false);
    return;
  }
  bool undone = is(take_out(look->copy_name), PkzipStatus::Done);
  events_.stopped_stamp(StampStep::CopyBeingTakenOut, archive_.path, undone);
}

}  // namespace stamping
