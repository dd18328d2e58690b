#include "run/batch_run.h"

#include <algorithm>

#include "host/system/stop_signals.h"
#include "settings/config_file.h"
#include "settings/directory_prompt.h"
#include "stamping/archive_list.h"
#include "stamping/archiver_commands.h"
#include "stamping/listed_upload.h"
#include "stamping/publicity_copy.h"
#include "stamping/stamp_checks.h"
#include "stamping/undo_journals.h"

BatchRun::BatchRun(ConsoleScreen& screen, host::Keyboard& keyboard, Files& files,
                   CommandRunner& commands, RandomSource& random,
                   std::function<double()> seconds_since_midnight)
    : screen_(screen),
      keyboard_(keyboard),
      files_(files),
      commands_(commands),
      random_(random),
      seconds_since_midnight_(std::move(seconds_since_midnight)),
      journal_(files.dos().current_folder(files.dos().current_drive()).value_or(".")) {}

int BatchRun::run() {
  if (!start()) return exit_before_listing_;
  bool all_stamped = stamp_listed();
  at(13);
  ArchiveList::remove(files_);
  screen_.print_line("* THE END");
  return all_stamped ? kExitOk : kExitSomeFailed;
}

bool BatchRun::start() {
  at(1);
  screen_.show_banner();
  at(2);
  screen_.print_line("* Keep original .ZIP file date... Ok!");

  at(3);
  screen_.print("* Open config file... ");
  if (!ConfigFile::test(files_)) {
    screen_.beep();
    screen_.print_line("* ERROR: config file not found or access denied!!! (" +
                       std::string(ConfigFile::kName) + ")");
    screen_.beep();
    files_.close_all();
    return false;
  }
  at(4);
  screen_.print_line("Ok!");

  at(5);
  ConfigEntries entries = ConfigFile::read(files_);
  settings_.reference_path = entries.reference_path;
  settings_.publicity_path = entries.publicity_path;
  at(6);
  reference_tail_ = TailFingerprint::read_reference(files_, settings_.reference_path);
  at(6, 1);
  if (std::optional<std::string> failure = StampChecks::first_failure(
          files_.dos(), reference_tail_, settings_.reference_path, settings_.publicity_path)) {
    screen_.beep();
    screen_.print_line(*failure);
    screen_.beep();
    files_.close_all();
    exit_before_listing_ = kExitSomeFailed;
    return false;
  }
  at(7);
  settings_.zip_directory = DirectoryPrompt::ask(screen_, keyboard_);
  if (record_) record_upload_folder(*record_, files_.dos(), settings_.zip_directory);
  at(8);
  if (!take_folders()) return false;
  at(8, 1);
  if (!StoppedRun::finish(screen_, commands_, files_, journal_)) {
    files_.close_all();
    exit_before_listing_ = kExitSomeFailed;
    return false;
  }
  at(8);
  ArchiveList::build(screen_, commands_, files_, settings_.zip_directory,
                     settings_.listing_pattern);
  at(9);
  screen_.print_line("* Use [ESC] to abort!");
  files_.close_all();
  at(10);
  status_row_ = screen_.cursor();
  at(11);
  random_.seed(seconds_since_midnight_());
  return true;
}

bool BatchRun::stamp_listed() {
  bool all_stamped = true;
  at(12);
  // The uploads keep the names they were listed under while others arrive, and each is found
  // without a look at the whole folder (which every update changes).
  (void)files_.dos().pin_folder(settings_.zip_directory);  // unpinned, names are looked up anew
  TextFile list = ArchiveList::open(files_);
  EndOfLoop end_of_loop(journal_, files_.dos());
  commands_.take_messages();  // the listing's are no archive's
  while (true) {
    at(12, 1);
    if (list.at_end()) break;
    if (host::stop_signal() != 0) {  // asked from outside: as Esc, between archives
      screen_.print_line("* Abort!");
      break;
    }
    at(12, 2);
    std::string name = list.read_item();
    Outcome outcome = stamp(name);
    if (record_) record_archive(*record_, commands_, files_.dos(), outcome, archive_in_hand_);
    if (outcome == Outcome::Skipped) continue;  // the keyboard waits for a stamped archive
    if (outcome != Outcome::Stamped) all_stamped = false;
    if (outcome == Outcome::Stopped) break;
    at(12, 6);
    std::optional<host::Key> key = keyboard_.poll();
    if (key && key->ch == host::Key::kEsc) {
      screen_.print_line("* Abort!");
      break;
    }
  }
  return all_stamped;
}

BatchRun::Outcome BatchRun::stamp(const std::string& name) {
  at(12, 3);
  std::string path = settings_.zip_directory + name;
  archive_in_hand_ = path;
  std::vector<host::PinnedName> pin = pin_of(path);
  UndoJournals::settle_if_left(commands_, pin, path);
  std::optional<ListedUpload::Opened> listed = ListedUpload::open(files_, path);
  if (!listed) {
    ListedUpload::refuse(screen_, status_row_, name);
    return Outcome::Failed;
  }
  ByteFile& archive = listed->archive;
  if (listed->tail && TailFingerprint::same_stamp(*listed->tail, reference_tail_)) {
    at(12, 4);
    screen_.write_status(status_row_, "* Skip " + name, true);
    archive.close();
    return Outcome::Skipped;
  }
  at(12, 5);
  PublicityCopy::Made copy = PublicityCopy::make(
      screen_, status_row_, commands_, files_, random_, settings_.publicity_path, name,
      [&](const std::string& copy_name) { journal_.begin(pin, path, copy_name); });
  archive.close();
  commands_.pin_names(pin);
  ArchiverCommands::Stamp stamped = ArchiverCommands::stamp(
      screen_, status_row_, commands_, files_, reference_tail_, settings_.zip_directory, name,
      copy.name,
      [&](ArchiverCommands::Stage stage) { journal_.reach(RunJournal::step_of(stage)); });
  commands_.pin_names({});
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
      RunLocks::folders_of(files_.dos(), settings_.zip_directory);
  for (bool held = false;; held = true) {
    std::optional<StoppedRun::Folder> stopped = StoppedRun::archive_folder(files_.dos(), journal_);
    bool listed = !stopped || std::any_of(folders.begin(), folders.end(), [&](const auto& f) {
      return f.host_path == stopped->host_path;
    });
    if (listed && held) return true;
    if (!listed) folders.push_back({stopped->host_path, stopped->shown});
    if (!locks_.take(screen_, folders)) return false;
  }
}

// The archive as this run finds it, for the commands that stamp it.
std::vector<host::PinnedName> BatchRun::pin_of(const std::string& dos_name) {
  host::Result<host::DosEntry> entry = files_.dos().locate(dos_name);
  if (!entry || !entry->exists || entry->is_device) return {};
  return {{entry->dos_name, entry->host_path}};
}
