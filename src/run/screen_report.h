#pragma once
// The run's events on the 80x25 screen: each archive's messages on the status row, the ERROR
// lines, "* Abort!", "* THE END" and, below it, the archives that failed with their reasons.
#include <string>
#include <vector>

#include "run/console_screen.h"
#include "stamping/stamp_events.h"

namespace run {

class ScreenReport : public stamping::StampEvents {
 public:
  // The most failed archives listed below "* THE END"; the rest are counted.
  static constexpr std::size_t kMostFailuresListed = 10;

  explicit ScreenReport(ConsoleScreen& screen) : screen_(screen) {}

  // Where each archive's messages go: the row below "* Use [ESC] to abort!".
  void status_row(ScreenPosition row) { status_row_ = row; }
  void dry_run(bool dry) { dry_run_ = dry; }
  // Whether a log keeps every failure (the list below "* THE END" then points there).
  void log_kept(bool kept) { log_kept_ = kept; }

  void configuration_missing() override;
  void check_failed(std::string_view message) override;
  void stopped_stamp(stamping::StampStep step, std::string_view archive_dos_path,
                     bool finished) override;
  void record_set_aside(const stamping::UploadFolder& folder,
                        const std::filesystem::path& aside) override;
  void skipped(const stamping::ArchiveInHand& archive) override;
  void publicity(const stamping::ArchiveInHand& archive) override;
  void copy_made(const stamping::ArchiveInHand& archive) override;
  void comment(const stamping::ArchiveInHand& archive) override;
  void done(const stamping::ArchiveInHand& archive,
            const stamping::StampVerdict& verdict) override;
  void stopped(stamping::StopCause cause, int signal, int not_looked_at) override;
  void the_end() override;

  // One row of the list below "* THE END" (at most 79 columns).
  static std::string failure_row(std::string_view name, std::string_view reason);

 private:
  void error_line(const std::string& message);  // between two beeps
  void dry_run_verdict(const stamping::ArchiveInHand& archive,
                       const stamping::StampVerdict& verdict);

  enum class Open { None, Publicity, Comment };  // the status message waiting for its verdict
  struct Failure {
    std::string name;
    std::string reason;
  };
  std::string row_of(const Failure& failure) const;

  ConsoleScreen& screen_;
  ScreenPosition status_row_;
  bool dry_run_ = false;
  bool log_kept_ = false;
  Open open_ = Open::None;
  std::vector<Failure> failures_;
};

}  // namespace run
