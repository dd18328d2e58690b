#pragma once
// What an unattended run (its folder or archive given as an argument: cron, a timer, an
// upload hook) says on standard error: one English line for each archive that failed and for
// each failure of the run itself, with its reason, so that nothing fails unseen. The lines are
// kept until the terminal is back in its normal mode, then written by main.
#include <filesystem>
#include <string>

#include "stamping/stamp_events.h"

namespace run {

class UnattendedReport : public stamping::StampEvents {
 public:
  explicit UnattendedReport(std::filesystem::path working_folder)
      : working_folder_(std::move(working_folder)) {}
  void dry_run(bool dry) { dry_run_ = dry; }

  void configuration_missing() override;
  void check_failed(std::string_view message) override;
  void stopped_stamp(stamping::StampStep step, std::string_view archive_dos_path,
                     bool finished) override;
  void record_set_aside(const stamping::UploadFolder& folder,
                        const std::filesystem::path& aside) override;
  void done(const stamping::ArchiveInHand& archive,
            const stamping::StampVerdict& verdict) override;
  // A run error's line is main's own (it writes it after the report on the screen).

  // Every line so far, each "tulvexa: ...\n" (UTF-8).
  const std::string& lines() const { return lines_; }

 private:
  void say(const std::string& line) { lines_ += "tulvexa: " + line + "\n"; }

  std::filesystem::path working_folder_;
  bool dry_run_ = false;
  std::string lines_;
};

}  // namespace run
