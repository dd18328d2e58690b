/*
 * Turns the run's events into English lines that gather in lines_ through say(). Names and
 * messages from outside pass through SysopLog::one_line first, so that each event stays one line,
 * and DOS names are converted from code page 850 to UTF-8 before that.
 */
#include "run/unattended_report.h"

#include "host/system/code_page.h"
#include "run/sysop_log.h"
#include "settings/config_file.h"
#include "stamping/run_journal.h"

using stamping::UploadFolder;
using stamping::ArchiveInHand;
using stamping::StampOutcome;
using stamping::StampStep;
using stamping::StampVerdict;

namespace run {

void UnattendedReport::configuration_missing() {
  say(std::string(settings::ConfigFile::kName) + " is missing or empty in " +
      SysopLog::one_line(working_folder_.string()) + "; nothing was stamped, exit status 1");
}

void UnattendedReport::check_failed(std::string_view message) {
  say("cannot stamp: " + SysopLog::one_line(stamping::check_in_english(message)) +
      "; nothing was stamped, exit status 1");
}

void UnattendedReport::record_set_aside(const UploadFolder& folder,
                                        const std::filesystem::path& aside) {
  // `aside` is empty in a dry run or when the journal could not be moved; the line then names no
  // new place.
  say("the stamp record in " + SysopLog::one_line(host::cp850_to_utf8(folder.shown())) +
      " was not sealed by this board" +
      (aside.empty() ? std::string() : ": set aside as " + SysopLog::one_line(aside.string())) +
      "; the archives are judged by their tails");
}

void UnattendedReport::stopped_stamp(StampStep step, std::string_view archive_dos_path,
                                     bool finished) {
  // A dry run reports a stamp it merely found with `finished` false, without having tried to
  // finish it, so the line below would be untrue.
  if (finished || dry_run_) return;
  (void)step;
  say("the stamp that a stopped run left in " +
      SysopLog::one_line(host::cp850_to_utf8(archive_dos_path)) +
      " could not be finished: it is left for the next run, and nothing was stamped");
}

void UnattendedReport::done(const ArchiveInHand& archive, const StampVerdict& verdict) {
  if (verdict.outcome == StampOutcome::Stamped) return;
  // A failed stamp that ends the run reads "failed <host path> (FILE.ZIP): <reason>; the run stops
  // here".
  std::string line = (dry_run_ ? "would refuse " : "failed ") + SysopLog::archive_words(archive) +
                     ": " + SysopLog::one_line(stamping::reason_in_english(verdict));
  if (verdict.outcome == StampOutcome::Stopped) line += "; the run stops here";
  say(line);
}

}  // namespace run
