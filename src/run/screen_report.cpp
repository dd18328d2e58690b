/*
 * Shows a run's events on the console, with an archive's messages sharing one status row. A
 * message is written without its verdict, and a later event adds " Ok!" or " Failed!" behind it;
 * `open_` remembers whether one is waiting. Archives that were not stamped are collected by done()
 * and listed by the_end(). In a dry run done() hands over to one "Would" message per archive, so
 * the dry-run flag must be set before the first event.
 */
#include "run/screen_report.h"

#include "settings/config_file.h"
#include "stamping/run_journal.h"

using settings::ConfigFile;
using stamping::UploadFolder;
using stamping::ArchiveInHand;
using stamping::StampFailure;
using stamping::StampOutcome;
using stamping::StampStep;
using stamping::StampVerdict;
using stamping::StopCause;
using stamping::StoppedRun;

namespace run {

namespace {
// One column less than the screen's 80, so that a full row does not reach the last column.
constexpr std::size_t kRowWidth = 79;
}

void ScreenReport::error_line(const std::string& message) {
  screen_.beep();
  screen_.print_line(message);
  screen_.beep();
}

void ScreenReport::configuration_missing() {
  error_line("* ERROR: config file not found or access denied!!! (" +
             std::string(ConfigFile::kName) + ")");
}

void ScreenReport::check_failed(std::string_view message) { error_line(std::string(message)); }

void ScreenReport::record_set_aside(const UploadFolder& folder,
                                    const std::filesystem::path& aside) {
  // An empty `aside` means the record was not moved, which is reported as a dry run.
  screen_.print_line("* Stamp record in " + folder.shown() + " not sealed by this board: " +
                     (aside.empty() ? "left (dry run)" : "set aside"));
}

void ScreenReport::stopped_stamp(StampStep step, std::string_view archive_dos_path,
                                 bool finished) {
  std::string line = StoppedRun::message(step, archive_dos_path);
  // The dry run is tested first because `finished` says nothing useful when no work was tried.
  if (dry_run_) {
    screen_.print_line(line + " Left (dry run)");
  } else {
    screen_.print_line(line + (finished ? " Ok!" : " Failed!"));
  }
}

void ScreenReport::skipped(const ArchiveInHand& archive) {
  screen_.write_status(status_row_, "* Skip " + archive.name, true);
}

void ScreenReport::publicity(const ArchiveInHand& archive) {
  screen_.write_status(status_row_, "* ADD internal publicity to " + archive.name + "...", false);
  // The row stays open until copy_made() or done() prints the verdict.
  open_ = Open::Publicity;
}

void ScreenReport::copy_made(const ArchiveInHand&) {
  screen_.print_line(" Ok!");
  open_ = Open::None;
}

void ScreenReport::comment(const ArchiveInHand& archive) {
  screen_.write_status(status_row_, "* ADD .ZIP comment to " + archive.name + "...", false);
  open_ = Open::Comment;
}

// Ends an archive, whatever came before it. The failure is stored first because both the dry run
// and the plain lines below read it back with failures_.back(), which needs a non-empty list.
void ScreenReport::done(const ArchiveInHand& archive, const StampVerdict& verdict) {
  if (verdict.outcome != StampOutcome::Stamped) {
    failures_.push_back({archive.name, stamping::short_reason(verdict)});
  }
  if (dry_run_) return dry_run_verdict(archive, verdict);
  if (verdict.outcome == StampOutcome::Stamped) {
    screen_.print_line(" Ok!");
    open_ = Open::None;
    return;
  }
  // Refused at the look: the name is left as it is, under the first message of a stamp.
  if (open_ == Open::None) {
    screen_.write_status(status_row_, "* ADD internal publicity to " + archive.name + "...",
                         false);
  }
  open_ = Open::None;
  screen_.print_line(" Failed!");
  // With plain lines the reason follows at once; on the 80x25 screen it waits for the list below
  // "* THE END".
  if (screen_.plain_lines()) screen_.print_line(row_of(failures_.back()));
  if (verdict.failure == StampFailure::NotRecognised) {
    error_line("* ERROR: stamp of " + archive.name + " would not be recognised, stamping stopped!!!");
  } else if (verdict.failure == StampFailure::CopyLeftIn) {
    error_line("* ERROR: " + verdict.copy_name + " is left in " + archive.name +
               ", stamping stopped!!!");
  }
}

void ScreenReport::dry_run_verdict(const ArchiveInHand& archive, const StampVerdict& verdict) {
  bool stamped = verdict.outcome == StampOutcome::Stamped;
  screen_.write_status(status_row_, (stamped ? "* Would stamp " : "* Would refuse ") + archive.name,
                       true);
  // From here on there are only extra rows for plain lines; the full screen has its single status
  // row already.
  if (!screen_.plain_lines()) return;
  if (!stamped) screen_.print_line(row_of(failures_.back()));
  // A dry restamp's plain lines name the old copies that the stamp would replace (the log
  // has them too); the 80x25 screen keeps its one row.
  if (stamped && !verdict.old_copies.empty()) {
    std::string row = "* Would replace";
    for (const std::string& name : verdict.old_copies) row += " " + name;
    // Names of a copy's shape: A-Z, 0-9 and a DOS path's last three characters.
    screen_.print_line(row.substr(0, kRowWidth));
  }
}

void ScreenReport::stopped(StopCause cause, int, int) {
  // A failure gets no "* Abort!", since done() has already reported it.
  if (cause != StopCause::Failure) screen_.print_line("* Abort!");
}

std::string ScreenReport::failure_row(std::string_view name, std::string_view reason) {
  std::string row = "* Failed " + std::string(name) + ": " + std::string(reason);
  // The cut counts bytes, which equal columns in a single-byte DOS code page. The loop below swaps
  // one byte for one space, so the width holds.
  if (row.size() > kRowWidth) row.resize(kRowWidth);
  // A command's words may hold anything: nothing in them moves the cursor or colours the screen.
  for (char& c : row) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  }
  return row;
}

std::string ScreenReport::row_of(const Failure& failure) const {
  std::string row = failure_row(failure.name, failure.reason);
  if (!dry_run_) return row;
  // "* Failed " is 9 characters and its replacement 15, so a row of 79 grows to 85 and has to be
  // cut again.
  row.replace(0, 9, "* Would refuse ");
  return row.substr(0, kRowWidth);
}

void ScreenReport::the_end() {
  screen_.print_line("* THE END");
  // With 13 failures, 10 rows are printed and then "... and 3 more"; with exactly 10 there is no
  // closing line.
  std::size_t shown = std::min(failures_.size(), kMostFailuresListed);
  for (std::size_t i = 0; i < shown; ++i) {
    screen_.print_line(row_of(failures_[i]));
  }
  if (failures_.size() > shown) {
    screen_.print_line("... and " + std::to_string(failures_.size() - shown) +
                       (log_kept_ ? " more in the log" : " more"));
  }
}

}  // namespace run
