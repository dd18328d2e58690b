#pragma once
// One run: settings, listing, the loop over the archives, the end.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/console/keyboard.h"
#include "host/dos/dos_file_system.h"
#include "io/files.h"
#include "platform/command_shell.h"
#include "run/console_screen.h"
#include "run/run_locks.h"
#include "run/sysop_log.h"
#include "stamping/random_source.h"
#include "stamping/run_journal.h"
#include "stamping/tail_fingerprint.h"

namespace run {

struct RunSettings {
  std::string reference_path;
  std::string publicity_path;
  std::string zip_directory;  // as typed, ending in "\"
  std::string listing_pattern = "*.zip";  // the listing lines' name, after the directory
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
inline constexpr RunPlace kArchiveTail{12, 3};
inline constexpr RunPlace kSkip{12, 4};
inline constexpr RunPlace kStamp{12, 5};
inline constexpr RunPlace kKeyTest{12, 6};
inline constexpr RunPlace kListRemoval{13};  // then "* THE END"
}  // namespace run_step

class BatchRun {
 public:
  static constexpr int kExitOk = 0;
  // pkzip refused at least one archive, one was no plain file, or a stamp could not hold
  static constexpr int kExitSomeFailed = 1;

  // `dos` is the one that `files` works over: the run's folder locks and its log find their
  // folders through it.
  BatchRun(ConsoleScreen& screen, host::Keyboard& keyboard, host::DosFileSystem& dos,
           io::Files& files, platform::CommandRunner& commands, stamping::RandomSource& random,
           std::function<double()> seconds_since_midnight);

  // Runs to the end and returns the exit status. A failing step throws RunError (or RunBreak
  // from the prompt); place() then tells which step it was.
  int run();
  RunPlace place() const { return place_; }

  // Main's settings for the run: one archive's 8.3 name in place of "*.zip", and where the
  // run's outcomes are told (none: nowhere).
  void list_only(std::string archive_name) { settings_.listing_pattern = std::move(archive_name); }
  void record_to(RunRecord* record) { record_ = record; }
  // What the run had in hand, for the report of a run error.
  const RunSettings& settings() const { return settings_; }
  const std::string& archive_in_hand() const { return archive_in_hand_; }

 private:
  bool start();           // banner, configuration, reference tail, checks, prompt, listing
  bool stamp_listed();    // the loop; false when some archive failed
  using Outcome = RunRecord::Outcome;
  Outcome stamp(const std::string& name);
  bool take_folders();  // false when a stop came while waiting for them
  void at(RunPlace place) { place_ = place; }

  ConsoleScreen& screen_;
  host::Keyboard& keyboard_;
  host::DosFileSystem& dos_;
  io::Files& files_;
  platform::CommandRunner& commands_;
  stamping::RandomSource& random_;
  std::function<double()> seconds_since_midnight_;

  RunSettings settings_;
  stamping::TailFingerprint::Window reference_tail_;
  ScreenPosition status_row_;
  RunPlace place_;
  RunRecord* record_ = nullptr;
  std::string archive_in_hand_;  // its DOS path
  RunLocks locks_;  // this run's folders, held to its end
  int exit_before_listing_ = kExitOk;  // the configuration missing, or a stamp could not hold
  stamping::RunJournal journal_;
};

}  // namespace run
