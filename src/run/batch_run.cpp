#include "run/batch_run.h"

#include <algorithm>

#include "host/system/stop_signals.h"
#include "settings/config_file.h"
#include "settings/directory_prompt.h"
#include "stamping/archive_in_hand.h"
#include "stamping/archive_list.h"
#include "stamping/archiver_commands.h"
#include "stamping/listed_upload.h"
#include "stamping/publicity_copy.h"
#include "stamping/stamp_checks.h"
#include "stamping/undo_journals.h"

using io::ByteFile;
using io::Files;
using io::TextFile;
using platform::CommandRunner;
using settings::ConfigEntries;
using settings::ConfigFile;
using settings::DirectoryPrompt;
using stamping::ArchiveInHand;
using stamping::ArchiveList;
using stamping::ArchiverCommands;
using stamping::EndOfLoop;
using stamping::ListedUpload;
using stamping::PublicityCopy;
using stamping::RandomSource;
using stamping::RunJournal;
using stamping::RunStep;
using stamping::StampChecks;
using stamping::StoppedRun;
using stamping::TailFingerprint;
using stamping::UndoJournals;

namespace run {

BatchRun::BatchRun(ConsoleScreen& screen, host::Keyboard& keyboard, host::DosFileSystem& dos,
                   Files& files, CommandRunner& commands, RandomSource& random,
                   std::function<double()> seconds_since_midnight)
    : screen_(screen),
      keyboard_(keyboard),
      dos_(dos),
      files_(files),
      commands_(commands),
      random_(random),
      seconds_since_midnight_(std::move(seconds_since_midnight)),
      journal_(files.working_folder()) {}

int BatchRun::run() {
  if (!start()) return exit_before_listing_;
  bool all_stamped = stamp_listed();
  at(run_step::kListRemoval);
  ArchiveList::remove(files_);
  screen_.print_line("* THE END");
  return all_stamped ? kExitOk : kExitSomeFailed;
}

bool BatchRun::start() {
  at(run_step::kBanner);
  screen_.show_banner();
  at(run_step::kKeepDateNotice);
  screen_.print_line("* Keep original .ZIP file date... Ok!");

  at(run_step::kConfigTest);
  screen_.print("* Open config file... ");
  if (!ConfigFile::test(files_)) {
    screen_.beep();
    screen_.print_line("* ERROR: config file not found or access denied!!! (" +
                       std::string(ConfigFile::kName) + ")");
    screen_.beep();
    files_.close_all();
    return false;
  }
  at(run_step::kConfigFound);
  screen_.print_line("Ok!");

  at(run_step::kConfigRead);
  ConfigEntries entries = ConfigFile::read(files_);
  settings_.reference_path = entries.reference_path;
  settings_.publicity_path = entries.publicity_path;
  at(run_step::kReferenceTail);
  reference_tail_ = TailFingerprint::read_reference(files_, settings_.reference_path);
  at(run_step::kStampChecks);
  std::string checked_comment;
  if (std::optional<std::string> failure = StampChecks::first_failure(
          files_, reference_tail_, settings_.reference_path, settings_.publicity_path,
          commands_.runs_bundled_interpreter(), &checked_comment)) {
    screen_.beep();
    screen_.print_line(*failure);
    screen_.beep();
    files_.close_all();
    exit_before_listing_ = kExitSomeFailed;
    return false;
  }
  // Every archive of the run gets the comment that was checked, whatever is saved meanwhile.
  commands_.snapshot(ArchiverCommands::kCommentFile, checked_comment);
  at(run_step::kPrompt);
  settings_.zip_directory = DirectoryPrompt::ask(screen_, keyboard_);
  if (record_) record_upload_folder(*record_, dos_, settings_.zip_directory);
  at(run_step::kListing);
  if (!take_folders()) return false;
  at(run_step::kStoppedRunFinish);
  if (!StoppedRun::finish(screen_, commands_, files_, journal_, reference_tail_)) {
    files_.close_all();
    exit_before_listing_ = kExitSomeFailed;
    return false;
  }
  StoppedRun::finish_folder_stamp(commands_, files_, settings_.zip_directory, reference_tail_);
  at(run_step::kListing);
  ArchiveList::build(screen_, commands_, files_, settings_.zip_directory,
                     settings_.listing_pattern);
  at(run_step::kEscNotice);
  screen_.print_line("* Use [ESC] to abort!");
  files_.close_all();
  at(run_step::kStatusRow);
  status_row_ = screen_.cursor();
  at(run_step::kRandomSeed);
  random_.seed(seconds_since_midnight_());
  return true;
}

bool BatchRun::stamp_listed() {
  bool all_stamped = true;
  at(run_step::kListOpen);
  // The uploads keep the names they were listed under while others arrive, and each is found
  // without a look at the whole folder (which every update changes). A folder that cannot be
  // pinned is gone or no folder by now: the list, made while it was there, is then read and
  // its names looked up as any name is, and an upload not found is refused in its turn.
  (void)files_.pin_folder(settings_.zip_directory);
  TextFile list = ArchiveList::open(files_);
  EndOfLoop end_of_loop(journal_, files_);
  commands_.take_messages();  // the listing's are no archive's
  while (true) {
    at(run_step::kListEndTest);
    if (list.at_end()) break;
    if (host::stop_signal() != 0) {  // asked from outside: as Esc, between archives
      screen_.print_line("* Abort!");
      break;
    }
    at(run_step::kNameRead);
    std::string name = list.read_item();
    Outcome outcome = stamp(name);
    if (record_) record_archive(*record_, commands_, dos_, outcome, archive_in_hand_);
    if (outcome == Outcome::Skipped) continue;  // the keyboard waits for a stamped archive
    if (outcome != Outcome::Stamped) all_stamped = false;
    if (outcome == Outcome::Stopped) break;
    at(run_step::kKeyTest);
    std::optional<host::Key> key = keyboard_.poll();
    if (key && key->ch == host::Key::kEsc) {
      screen_.print_line("* Abort!");
      break;
    }
  }
  return all_stamped;
}

BatchRun::Outcome BatchRun::stamp(const std::string& name) {
  at(run_step::kArchiveTail);
  ArchiveInHand in_hand = ArchiveInHand::find(files_, settings_.zip_directory, name);
  archive_in_hand_ = in_hand.path;
  // A settling that fails leaves the archive as pkzip can read it, or not at all: the look at
  // its tail below tells which.
  (void)UndoJournals::settle_if_left(commands_, in_hand);
  std::optional<ListedUpload::Opened> listed = ListedUpload::open(files_, in_hand.path);
  if (!listed) {
    ListedUpload::refuse(screen_, status_row_, name);
    return Outcome::Failed;
  }
  ByteFile& archive = listed->archive;
  if (listed->tail && TailFingerprint::same_stamp(*listed->tail, reference_tail_)) {
    at(run_step::kSkip);
    screen_.write_status(status_row_, "* Skip " + name, true);
    archive.close();
    return Outcome::Skipped;
  }
  at(run_step::kStamp);
  PublicityCopy::Made copy = PublicityCopy::make(
      screen_, status_row_, commands_, files_, random_, settings_.publicity_path, name,
      [&](const std::string& copy_name) { journal_.begin(in_hand, copy_name); });
  archive.close();
  ArchiverCommands::Stamp stamped = ArchiverCommands::stamp(
      screen_, status_row_, commands_, files_, reference_tail_, in_hand, copy.name,
      [&](ArchiverCommands::Stage stage) { journal_.reach(RunJournal::step_of(stage)); });
  // A stop that left the copy in the archive keeps the journal: the next run takes it out.
  bool copy_left_in = stamped == ArchiverCommands::Stamp::Stop && !journal_.at(RunStep::Done);
  if (!copy_left_in) journal_.reach(RunStep::Done);
  files_.remove(copy.name);
  if (copy_left_in) return Outcome::Stopped;
  journal_.settled();
  if (stamped == ArchiverCommands::Stamp::Stop) return Outcome::Stopped;
  return stamped == ArchiverCommands::Stamp::Done ? Outcome::Stamped : Outcome::Failed;
}

// This run's folders, and the upload folder of an archive that a stopped run left unfinished.
// The run journal is read again once the locks are held: a run killed while this one waited may
// have left it naming a folder not yet locked, which is then locked too.
bool BatchRun::take_folders() {
  std::vector<RunLocks::Folder> folders =
      RunLocks::folders_of(dos_, settings_.zip_directory);
  for (bool held = false;; held = true) {
    std::optional<StoppedRun::Folder> stopped = StoppedRun::archive_folder(files_, journal_);
    bool listed = !stopped || std::any_of(folders.begin(), folders.end(), [&](const auto& f) {
      return f.host_path == stopped->host_path;
    });
    if (listed && held) return true;
    if (!listed) folders.push_back({stopped->host_path, stopped->shown});
    if (!locks_.take(screen_, folders)) return false;
  }
}

}  // namespace run
