// Every run error as its report shows it: the number it is raised by, its text in the report
// line, and its English name for standard error and the log, against the list written out in
// tests/support rather than against the program's own tables.
#include "run/run_error_report.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "host/console/video.h"
#include "support/fake_keyboard.h"
#include "support/listed_run_errors.h"

using io::RunError;
using io::RunErrorInEnglish;
using io::in_english;
using io::kRunErrorsInEnglish;
using run::ConsoleScreen;
using run::ScreenPosition;
using run::report_run_error;
using run::run_error_line;

namespace {

TEST(RunErrorReport, EachListedErrorIsRaisedAndReportedWithItsText) {
  for (const ListedRunError& listed : kListedRunErrors) {
    SCOPED_TRACE(listed.number);
    RunError error(static_cast<host::DosError>(listed.number));
    EXPECT_EQ(static_cast<int>(error.code()), listed.number);
    EXPECT_EQ(error.what(), std::string(listed.text));
    EXPECT_EQ(run_error_line(error, {0x000C, 0x0003}),
              std::string(listed.text) + " dans module TULVEXA  \x85 l'adresse 000C:0003");
    const RunErrorInEnglish* english = in_english(error.code());
    ASSERT_NE(english, nullptr);
    EXPECT_EQ(english->text, listed.english);
    EXPECT_FALSE(english->usual_cause.empty());
  }
  EXPECT_EQ(kRunErrorsInEnglish.size(), std::size(kListedRunErrors));
}

// On the screen: a line end, the report line, a line end; no key is asked for when the streams
// are redirected. The longest report line still fits one row.
TEST(RunErrorReport, StandsOnARowOfItsOwnBelowWhatWasPrinted) {
  for (const ListedRunError& listed : kListedRunErrors) {
    SCOPED_TRACE(listed.number);
    host::Video video;
    ConsoleScreen screen(video);
    FakeKeyboard keyboard(/*redirected=*/true);
    screen.clear();
    screen.print("* Open config file... ");
    report_run_error(screen, keyboard, RunError(static_cast<host::DosError>(listed.number)),
                     {0x0005, 0x0000}, /*wait_for_key=*/false);
    std::string row = video.row_text(2);
    EXPECT_EQ(row.substr(0, row.find_last_not_of(' ') + 1),
              std::string(listed.text) + " dans module TULVEXA  \x85 l'adresse 0005:0000");
    EXPECT_EQ(screen.cursor(), (ScreenPosition{3, 1}));
    EXPECT_EQ(keyboard.waits(), 0);
  }
}

}  // namespace

namespace {

// Every step of a run, by its name, against what the English line says the run was doing: a
// step added without its words, or two steps swapped, shows here.
TEST(RunErrorInEnglish, NamesEachStepByWhatItDoes) {
  using namespace run::run_step;
  const std::pair<run::RunPlace, std::string_view> steps[] = {
      {kBanner, "showing the banner"},
      {kKeepDateNotice, "showing the banner"},
      {kConfigTest, "testing the configuration"},
      {kConfigFound, "testing the configuration"},
      {kConfigRead, "reading the configuration"},
      {kReferenceTail, "reading the reference file's tail"},
      {kStampChecks, "checking what a stamp needs"},
      {kPrompt, "asking for the upload folder"},
      {kListing, "listing the archives"},
      {kStoppedRunFinish, "finishing the stamp that a stopped run left"},
      {kEscNotice, "ending the listing"},
      {kStatusRow, "ending the listing"},
      {kRandomSeed, "ending the listing"},
      {kListOpen, "opening the list of archives"},
      {kListEndTest, "reading the list of archives"},
      {kNameRead, "reading the list of archives"},
      {kArchiveTail, "reading the archive's tail"},
      {kStamp, "stamping the archive"},
      {kKeyTest, "looking at the keyboard"},
      {kListRemoval, "removing the list of archives"},
  };
  for (const auto& [place, doing] : steps) {
    EXPECT_EQ(run::step_in_english(place), doing) << place.step << ":" << place.detail;
  }
  EXPECT_EQ(run::step_in_english({99, 0}), "starting the run");
}

}  // namespace
