#include "run/batch_run.h"

#include <algorithm>

#include "host/system/stop_signals.h"
#include "settings/config_file.h"
#include "settings/directory_prompt.h"
#include "stamping/archive_list.h"
#include "stamping/command_lines.h"
#include "stamping/stamp_checks.h"

using io::Files;
using io::TextFile;
using platform::CommandRunner;
using settings::ConfigEntries;
using settings::ConfigFile;
using settings::DirectoryPrompt;
using stamping::ArchiveList;
using stamping::ArchiveStamp;
using stamping::EndOfLoop;
using stamping::RandomSource;
using stamping::StampChecks;
using stamping::StampOutcome;
using stamping::StopCause;
using stamping::StoppedRun;
using stamping::TailFingerprint;
using stamping::UploadFolder;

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
      screen_report_(screen),
      journal_(files.working_folder()),
      stamp_(events_, commands, files, random, journal_) {
  events_.add(screen_report_);
}

RunPlace BatchRun::place() const {
  // Once the archive's look is over, a failing step is one of its stamp's.
  if (place_ == run_step::kArchiveTail && stamp_.step() != stamping::StampStep::Looking) {
    return run_step::kStamp;
  }
  return place_;
}

int BatchRun::run() {
  screen_report_.dry_run(mode_ == ArchiveStamp::Mode::DryRun);
  if (!start()) return exit_before_listing_;
  bool listed = list_archives();
  bool all_stamped = !listed || stamp_listed();
  at(run_step::kListRemoval);
  if (listed) ArchiveList::remove(files_);
  events_.the_end();
  return all_stamped ? kExitOk : kExitSomeFailed;
}

bool BatchRun::start() {
  at(run_step::kBanner);
  screen_.show_banner();
  at(run_step::kKeepDateNotice);
  screen_.print_line("* Keep original .ZIP file date... Ok!");
  if (mode_ == ArchiveStamp::Mode::DryRun) screen_.print_line("* Dry run: no file is changed");
  if (!check_the_board()) {
    files_.close_all();
    return false;
  }
  at(run_step::kPrompt);
  settings_.upload_folder =
      UploadFolder::from_reply(dos_, DirectoryPrompt::ask(screen_, keyboard_));
  events_.upload_folder(settings_.upload_folder);
  at(run_step::kListing);
  if (!take_folders()) return false;
  at(run_step::kStoppedRunFinish);
  // The upload folder's stamp journal first: while it holds a stamp, or is one the board did not
  // seal, pkzip refuses every other change in the folder, the take-out of this node's own
  // stopped stamp too.
  stamp_.finish_folder_stamp(settings_.upload_folder);
  if (!stamp_.finish_stopped()) {
    files_.close_all();
    exit_before_listing_ = kExitSomeFailed;
    return false;
  }
  stamp_.finish_folder_stamp(settings_.upload_folder);
  return true;
}

// The configuration, the reference tail and what a stamp needs; false, with the run's exit
// status set, when one fails.
bool BatchRun::check_the_board() {
  at(run_step::kConfigTest);
  screen_.print("* Open config file... ");
  if (!ConfigFile::test(files_)) {
    events_.configuration_missing();
    return false;
  }
  at(run_step::kConfigFound);
  screen_.print_line("Ok!");

  at(run_step::kConfigRead);
  ConfigEntries entries = ConfigFile::read(files_);
  settings_.reference_path = entries.reference_path;
  settings_.publicity_path = entries.publicity_path;
  at(run_step::kReferenceTail);
  TailFingerprint::Window reference_tail =
      TailFingerprint::read_reference(files_, settings_.reference_path);
  at(run_step::kStampChecks);
  std::string checked_comment;
  if (std::optional<std::string> failure = StampChecks::first_failure(
          files_, reference_tail, settings_.reference_path, settings_.publicity_path,
          commands_.runs_bundled_interpreter(), &checked_comment)) {
    events_.check_failed(*failure);
    exit_before_listing_ = kExitSomeFailed;
    return false;
  }
  for (const std::string& old : old_publicity_) {
    if (std::optional<std::string> failure =
            StampChecks::old_publicity_failure(files_, old, settings_.publicity_path)) {
      events_.check_failed(*failure);
      exit_before_listing_ = kExitSomeFailed;
      return false;
    }
  }
  // Every archive of the run gets the comment that was checked, whatever is saved meanwhile.
  commands_.snapshot(stamping::lines::kCommentFile, checked_comment);
  stamp_.prepare(mode_, std::move(reference_tail), settings_.publicity_path, old_publicity_);
  return true;
}

// The listing messages and lines, the ESC notice, the status row and the seed. False when the
// upload folder is there but holds no archive, in an unattended run: nothing to do, no error.
bool BatchRun::list_archives() {
  at(run_step::kListing);
  const UploadFolder& folder = settings_.upload_folder;
  const std::string& pattern = settings_.listing_pattern;
  screen_.print("* Search files in " + folder.shown_pattern(pattern) + " ...");
  ArchiveList::prepare(files_, folder);
  if (mode_ == ArchiveStamp::Mode::Stamp) ArchiveList::unprotect(commands_, folder, pattern);
  screen_.print("...");
  ArchiveList::list(commands_, files_, folder, pattern);
  screen_.print_line(" Ok!");
  at(run_step::kEscNotice);
  screen_.print_line("* Use [ESC] to abort!");
  files_.close_all();
  at(run_step::kStatusRow);
  screen_report_.status_row(screen_.cursor());
  at(run_step::kRandomSeed);
  random_.seed(seconds_since_midnight_());
  bool nothing_listed = !files_.matches_any(stamping::lines::kListName) && folder.host_path();
  if (unattended_ && nothing_listed) {
    events_.no_archives(folder);
    return false;
  }
  return true;
}

bool BatchRun::stamp_listed() {
  bool all_stamped = true;
  at(run_step::kListOpen);
  // The uploads keep the names they were listed under while others arrive, and each is found
  // without a look at the whole folder (which every update changes). A folder that cannot be
  // pinned is gone or no folder by now: the list, made while it was there, is then read and
  // its names looked up as any name is, and an upload not found is refused in its turn.
  (void)files_.pin_folder(settings_.upload_folder.typed());
  TextFile list = ArchiveList::open(files_);
  EndOfLoop end_of_loop(journal_, files_);
  commands_.take_messages();  // the listing's are no archive's
  while (true) {
    at(run_step::kListEndTest);
    if (list.at_end()) break;
    if (host::stop_signal() != 0) {  // asked from outside: as Esc, between archives
      stop(list, StopCause::Signal);
      break;
    }
    at(run_step::kNameRead);
    std::string name = list.read_item();
    at(run_step::kArchiveTail);
    StampOutcome outcome = stamp_.stamp(settings_.upload_folder, name);
    if (outcome == StampOutcome::Skipped) continue;  // the keyboard waits for a stamped archive
    if (outcome != StampOutcome::Stamped) all_stamped = false;
    if (outcome == StampOutcome::Stopped) {
      stop(list, StopCause::Failure);
      break;
    }
    at(run_step::kKeyTest);
    std::optional<host::Key> key = keyboard_.poll();
    if (key && key->ch == host::Key::kEsc) {
      stop(list, StopCause::Esc);
      break;
    }
  }
  return all_stamped;
}

// Tells why the loop stops before the end of the list, and how many names it leaves.
void BatchRun::stop(TextFile& list, StopCause cause) {
  int left = 0;
  for (; !list.at_end(); ++left) (void)list.read_item();
  events_.stopped(cause, host::stop_signal(), left);
}

// This run's folders, and the upload folder of an archive that a stopped run left unfinished.
// The run journal is read again once the locks are held: a run killed while this one waited may
// have left it naming a folder not yet locked, which is then locked too.
bool BatchRun::take_folders() {
  std::vector<RunLocks::Folder> folders = RunLocks::folders_of(dos_, settings_.upload_folder);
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
