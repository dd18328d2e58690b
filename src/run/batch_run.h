#pragma once
// One run: settings, listing, the loop over the archives, the end.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/console/keyboard.h"
#include "host/dos/dos_file_system.h"
#include "io/files.h"
#include "platform/command_shell.h"
#include "run/console_screen.h"
#include "run/run_locks.h"
#include "run/screen_report.h"
#include "stamping/archive_stamp.h"
#include "stamping/random_source.h"
#include "stamping/run_journal.h"
#include "stamping/stamp_events.h"
#include "stamping/tail_fingerprint.h"
#include "stamping/upload_folder.h"

namespace run {

struct RunSettings {
  std::string reference_path;
  std::string publicity_path;
  stamping::UploadFolder upload_folder;  // as replied at the prompt
  std::string listing_pattern = "*.zip";  // the listing lines' name, after the folder
};

// The step in hand, shown in the run error report as two groups of four hex digits.
struct RunPlace {
  std::uint16_t step = 0;
  std::uint16_t detail = 0;
  bool operator==(const RunPlace&) const = default;
};

// The places of a run, by what each step does, in the order that a run takes them.
namespace run_step {
inline constexpr RunPlace kBanner{1};
inline constexpr RunPlace kKeepDateNotice{2};
inline constexpr RunPlace kConfigTest{3};
inline constexpr RunPlace kConfigFound{4};
inline constexpr RunPlace kConfigRead{5};
inline constexpr RunPlace kReferenceTail{6};
inline constexpr RunPlace kStampChecks{6, 1};
inline constexpr RunPlace kPrompt{7};
inline constexpr RunPlace kListing{8};  // taking the folders too, before a stopped run's finish
inline constexpr RunPlace kStoppedRunFinish{8, 1};
inline constexpr RunPlace kEscNotice{9};  // "* Use [ESC] to abort!", then all files closed
inline constexpr RunPlace kStatusRow{10};
inline constexpr RunPlace kRandomSeed{11};
inline constexpr RunPlace kListOpen{12};
inline constexpr RunPlace kListEndTest{12, 1};
inline constexpr RunPlace kNameRead{12, 2};
inline constexpr RunPlace kArchiveTail{12, 3};  // the look at the archive, and a skip
inline constexpr RunPlace kStamp{12, 5};  // once the look is over (place() tells)
inline constexpr RunPlace kKeyTest{12, 6};
inline constexpr RunPlace kListRemoval{13};  // then "* THE END"
}  // namespace run_step

// The loop's part of a run: it lists the archives, locks the folders and hands each archive
// to ArchiveStamp; what happens is told to the screen's report and to every listener added.
class BatchRun {
 public:
  static constexpr int kExitOk = 0;
  // pkzip refused at least one archive, one was no plain file, or a stamp could not hold
  static constexpr int kExitSomeFailed = 1;

  // `dos` is the one that `files` works over: the run's folder locks find their folders
  // through it.
  BatchRun(ConsoleScreen& screen, host::Keyboard& keyboard, host::DosFileSystem& dos,
           io::Files& files, platform::CommandRunner& commands, stamping::RandomSource& random,
           std::function<double()> seconds_since_midnight);

  // Runs to the end and returns the exit status. A failing step throws RunError (or RunBreak
  // from the prompt); place() then tells which step it was.
  int run();
  RunPlace place() const;

  // Main's settings for the run, before it starts: one archive's 8.3 name in place of
  // "*.zip"; a listener of the run's events besides the screen; a dry run, which changes
  // nothing; an unattended run (the folder given, not typed), for which an upload folder with
  // no archive is no run error.
  void list_only(std::string archive_name) { settings_.listing_pattern = std::move(archive_name); }
  void tell(stamping::StampEvents& listener) { events_.add(listener); }
  void dry_run() { mode_ = stamping::ArchiveStamp::Mode::DryRun; }
  // A restamp: the DOS paths of the board's former publicity files, whose copies each stamp
  // takes out (checked with the other needs of a stamp, before anything changes).
  void restamp(std::vector<std::string> old_publicity) { old_publicity_ = std::move(old_publicity); }
  void keeps_a_log() { screen_report_.log_kept(true); }
  void unattended() { unattended_ = true; }
  // The run's events, for main to tell a run error to every listener.
  stamping::StampEvents& events() { return events_; }

  // What the run had in hand, for the report of a run error.
  const RunSettings& settings() const { return settings_; }
  const std::string& archive_in_hand() const { return stamp_.archive_in_hand(); }

 private:
  bool start();             // banner, configuration, reference tail, checks, prompt, listing
  bool check_the_board();   // configuration, reference tail, the checks
  bool take_folders();      // false when a stop came while waiting for them
  bool list_archives();     // false when no archive is listed, in an unattended run
  bool stamp_listed();      // the loop; false when some archive failed
  void stop(io::TextFile& list, stamping::StopCause cause);
  void at(RunPlace place) { place_ = place; }

  ConsoleScreen& screen_;
  host::Keyboard& keyboard_;
  host::DosFileSystem& dos_;
  io::Files& files_;
  platform::CommandRunner& commands_;
  stamping::RandomSource& random_;
  std::function<double()> seconds_since_midnight_;

  RunSettings settings_;
  RunPlace place_;
  RunLocks locks_;  // this run's folders, held to its end
  int exit_before_listing_ = kExitOk;  // the configuration missing, or a stamp could not hold
  bool unattended_ = false;
  stamping::ArchiveStamp::Mode mode_ = stamping::ArchiveStamp::Mode::Stamp;
  std::vector<std::string> old_publicity_;
  ScreenReport screen_report_;
  stamping::StampEventsFan events_;
  stamping::RunJournal journal_;
  stamping::ArchiveStamp stamp_;
};

}  // namespace run
