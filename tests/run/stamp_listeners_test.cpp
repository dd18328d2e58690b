// The run's listeners, each told the same verdicts: what the screen shows of each, and the
// line an unattended run writes on standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/console/video.h"
#include "run/screen_report.h"
#include "run/unattended_report.h"
#include "stamping/archive_stamp.h"

using platform::HeldFile;
using run::ConsoleScreen;
using run::ScreenReport;
using run::UnattendedReport;
using stamping::ArchiveInHand;
using stamping::StampFailure;
using stamping::StampOutcome;
using stamping::StampVerdict;

namespace {

// The archive under the names the reports choose from: the screen's expected rows use the bare
// BAD.ZIP, while the unattended line gives the host path /u/BAD.ZIP with BAD.ZIP in brackets after
// it.
const ArchiveInHand kArchive{"D:\\UP\\BAD.ZIP", "BAD.ZIP", HeldFile{"BAD.ZIP", "/u/BAD.ZIP"}};

// Every verdict built here carries a copy name, whatever the failure. Rows and lines are compared
// whole, so the cases other than CopyLeftIn also check that the name stays out of messages it has
// no place in.
StampVerdict verdict(StampFailure why, StampOutcome outcome = StampOutcome::Failed,
                     std::string said = {}) {
  StampVerdict v = StampVerdict::failed(why, outcome);
  v.said = std::move(said);
  v.copy_name = "Q7ZK03LB.TXT";
  return v;
}

struct Case {
  const char* what;
  bool reached_the_comment;  // pkzip's lines ran: the comment's status message stands
  StampVerdict verdict;
  // Compared one by one downwards; rows below the last one listed are not looked at.
  std::vector<std::string> rows;  // from the status row on
  std::string error_line;         // an unattended run's, without "tulvexa: failed /u/BAD.ZIP (BAD.ZIP): "
};

TEST(StampListeners, EachVerdictAsTheScreenAndStandardErrorTellIt) {
  // One text, told at two lengths: the list on the screen keeps only "refused: not a ZIP", while
  // the unattended line keeps the whole sentence but not its CR LF, as the expected line ends in a
  // single "\n".
  const std::string refused = "pkzip: D:\\UP\\BAD.ZIP: refused: not a ZIP; the file is unchanged\r\n";
  const Case cases[] = {
      {"no plain file", false, verdict(StampFailure::NoPlainFile),
       {"* ADD internal publicity to BAD.ZIP... Failed!", "* THE END",
        "* Failed BAD.ZIP: no plain file of the folder"},
       "no plain file of the upload folder by its turn (gone, a folder, a FIFO, a device, a "
       "symbolic link or a file with a second name); nothing was run for it"},
      {"add refused", true, verdict(StampFailure::AddRefused, StampOutcome::Failed, refused),
       {"* ADD .ZIP comment to BAD.ZIP... Failed!", "* THE END",
        "* Failed BAD.ZIP: refused: not a ZIP"},
       "pkzip: D:\\UP\\BAD.ZIP: refused: not a ZIP; the file is unchanged"},
      {"not recognised", true, verdict(StampFailure::NotRecognised, StampOutcome::Stopped),
       {"* ADD .ZIP comment to BAD.ZIP... Failed!",
        "* ERROR: stamp of BAD.ZIP would not be recognised, stamping stopped!!!", "* THE END",
        "* Failed BAD.ZIP: its stamp would not be recognised"},
       "its stamp would not be recognised (it does not end as the reference file does); the "
       "publicity copy was taken out again; the run stops here"},
      {"copy left in", true, verdict(StampFailure::CopyLeftIn, StampOutcome::Stopped),
       {"* ADD .ZIP comment to BAD.ZIP... Failed!",
        "* ERROR: Q7ZK03LB.TXT is left in BAD.ZIP, stamping stopped!!!", "* THE END",
        "* Failed BAD.ZIP: Q7ZK03LB.TXT is left in it"},
       "Q7ZK03LB.TXT could not be taken out again; the next run takes it out; the run stops here"},
  };
  for (const Case& c : cases) {
    host::Video video;
    ConsoleScreen screen(video);
    ScreenReport report(screen);
    // Must agree with the 16 + i used to read the rows back below.
    report.status_row({16, 1});
    UnattendedReport unattended("/w");
    // Without these calls no status message stands yet, so done() has to bring the "* ADD internal
    // publicity to" text itself; with them, "Failed!" is expected behind the comment's message.
    if (c.reached_the_comment) {
      report.publicity(kArchive);
      report.copy_made(kArchive);
      report.comment(kArchive);
    }
    report.done(kArchive, c.verdict);
    unattended.done(kArchive, c.verdict);
    // The "* Failed" rows are expected below "* THE END", so the rows can be read only after this
    // call.
    report.the_end();
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      std::string text = video.row_text(static_cast<int>(16 + i));
      // Cuts the padding of the row. On a blank row find_last_not_of gives npos, and npos + 1
      // wraps to 0, which leaves an empty string.
      EXPECT_EQ(text.substr(0, text.find_last_not_of(' ') + 1), c.rows[i]) << c.what;
    }
    EXPECT_EQ(unattended.lines(), "tulvexa: failed /u/BAD.ZIP (BAD.ZIP): " + c.error_line + "\n")
        << c.what;
  }
}

TEST(StampListeners, AStampedArchiveIsNoLineOfAnUnattendedRun) {
  UnattendedReport unattended("/w");
  unattended.done(kArchive, StampVerdict::stamped());
  // A stopped stamp that was finished (true) adds no line either; the same call with false below
  // adds one. The lines gather in one object, so this empty check has to come before that call.
  unattended.stopped_stamp(stamping::StampStep::Done, "D:\\UP\\BAD.ZIP", true);
  EXPECT_EQ(unattended.lines(), "");
  unattended.stopped_stamp(stamping::StampStep::CopyBeingTakenOut, "D:\\UP\\BAD.ZIP", false);
  EXPECT_EQ(unattended.lines(),
            "tulvexa: the stamp that a stopped run left in D:\\UP\\BAD.ZIP could not be finished: "
            "it is left for the next run, and nothing was stamped\n");
}

// Ten failures are listed; the rest are counted, and said to be in the log when one is kept.
TEST(StampListeners, AtMostTenFailuresAreListedBelowTheEnd) {
  for (bool log_kept : {false, true}) {
    host::Video video;
    ConsoleScreen screen(video);
    ScreenReport report(screen);
    report.log_kept(log_kept);
    // A high status row leaves room for the list: the end on row 3, ten failures on rows 4 to 13
    // and the count on row 14, well above row 24, where a line end would scroll the window and
    // shift the rows.
    report.status_row({2, 1});
    screen.move_cursor({2, 1});
    for (int i = 0; i < 12; ++i) {
      // No held file is given, so the names on the screen have to come from the archive's own
      // fields.
      ArchiveInHand archive{"D:\\UP\\F" + std::to_string(i) + ".ZIP",
                            "F" + std::to_string(i) + ".ZIP", std::nullopt};
      report.done(archive, verdict(StampFailure::NoPlainFile));
    }
    report.the_end();
    auto row = [&](int r) {
      std::string text = video.row_text(r);
      return text.substr(0, text.find_last_not_of(' ') + 1);
    };
    EXPECT_EQ(row(3), "* THE END");
    EXPECT_EQ(row(4), "* Failed F0.ZIP: no plain file of the folder");
    EXPECT_EQ(row(13), "* Failed F9.ZIP: no plain file of the folder");
    // 12 failures less the 10 listed, F0 to F9, leave 2.
    EXPECT_EQ(row(14), log_kept ? "... and 2 more in the log" : "... and 2 more");
  }
}

}  // namespace
