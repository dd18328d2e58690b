/*
 * Turns a run error and the step where it struck into two reports: a French line for the 80x25
 * screen and a longer English line in UTF-8. The English one rests on a table that gives a step
 * its phrase and the kind of path it deals with; the path itself is then taken from the run's
 * settings or state. Where the error and step point to a likely cause, that is added, and for a
 * list file that was not found the upload folder is looked at again. No state is kept between
 * calls.
 */
#include "run/run_error_report.h"

#include <cstdio>

#include "host/dos/dos_file_system.h"
#include "host/system/code_page.h"
#include "io/keyboard_prompt.h"
#include "settings/config_file.h"
#include "stamping/command_lines.h"

using io::RunError;
using io::RunErrorInEnglish;
using io::in_english;
using io::wait_for_return_key;
using settings::ConfigFile;

namespace run {

std::string run_error_line(const RunError& error, RunPlace place) {
  // Four hex digits, a colon, four more and the closing zero fill the ten bytes exactly, so both
  // numbers must stay within FFFF.
  char address[10];
  std::snprintf(address, sizeof address, "%04X:%04X", place.step, place.detail);
  // Byte 85 is "à" in code page 850, so this line is in the DOS character set, unlike the UTF-8 of
  // run_error_in_english().
  return std::string(host::dos_error_text(error.code())) + " dans module TULVEXA  \x85" +
         " l'adresse " + address;
}

void report_run_error(ConsoleScreen& screen, host::Keyboard& keyboard, const RunError& error,
                      RunPlace place, bool wait_for_key) {
  // The error may strike while a status message is still waiting for its verdict, so the report
  // first moves off that row.
  screen.line_end();
  screen.print(run_error_line(error, place));
  screen.line_end();
  if (wait_for_key) wait_for_return_key(screen, keyboard);
}

namespace {

// What each step concerns, named in the report's line.
enum class Concerned { Nothing, Configuration, Reference, Listing, List, Archive };

// `doing` views a string literal, which lives as long as the program, so step_in_english() can
// hand it out without a copy.
struct StepInEnglish {
  RunPlace place;
  std::string_view doing;
  Concerned concerned;
};

// A step left out of this table still gets a report: its phrase becomes "starting the run" and no
// path is named. List each place once, since one lookup stops at the first match and the other
// keeps the last.
constexpr StepInEnglish kSteps[] = {
    {run_step::kBanner, "showing the banner", Concerned::Nothing},
    {run_step::kKeepDateNotice, "showing the banner", Concerned::Nothing},
    {run_step::kConfigTest, "testing the configuration", Concerned::Configuration},
    {run_step::kConfigFound, "testing the configuration", Concerned::Configuration},
    {run_step::kConfigRead, "reading the configuration", Concerned::Configuration},
    {run_step::kReferenceTail, "reading the reference file's tail", Concerned::Reference},
    {run_step::kStampChecks, "checking what a stamp needs", Concerned::Reference},
    {run_step::kPrompt, "asking for the upload folder", Concerned::Nothing},
    {run_step::kListing, "listing the archives", Concerned::Listing},
    {run_step::kStoppedRunFinish, "finishing the stamp that a stopped run left",
     Concerned::Archive},
    {run_step::kEscNotice, "ending the listing", Concerned::Nothing},
    {run_step::kStatusRow, "ending the listing", Concerned::Nothing},
    {run_step::kRandomSeed, "ending the listing", Concerned::Nothing},
    {run_step::kListOpen, "opening the list of archives", Concerned::List},
    {run_step::kListEndTest, "reading the list of archives", Concerned::List},
    {run_step::kNameRead, "reading the list of archives", Concerned::List},
    {run_step::kArchiveTail, "reading the archive's tail", Concerned::Archive},
    {run_step::kStamp, "stamping the archive", Concerned::Archive},
    {run_step::kKeyTest, "looking at the keyboard", Concerned::Nothing},
    {run_step::kListRemoval, "removing the list of archives", Concerned::List},
};

// Gives the path as DOS text, which the caller converts to UTF-8. An empty result means there is
// nothing to name, as for Concerned::Nothing.
std::string concerned_path(Concerned concerned, const BatchRun& run) {
  const RunSettings& settings = run.settings();
  switch (concerned) {
    case Concerned::Nothing: return {};
    case Concerned::Configuration: return std::string(ConfigFile::kName);
    case Concerned::Reference: return settings.reference_path;
    case Concerned::Listing: return settings.upload_folder.path_of(settings.listing_pattern);
    case Concerned::List: return std::string(stamping::lines::kListName);
    case Concerned::Archive: return run.archive_in_hand();
  }
  return {};
}

// Why no list of archives was made: the upload folder as the drive map finds it.
std::string why_nothing_listed(const RunSettings& settings, host::DosFileSystem& dos) {
  const stamping::UploadFolder& folder = settings.upload_folder;
  // Without a host path the folder was not found; locating its DOS name again tells an unmapped
  // drive from a missing directory. For "D:\UP" the first two characters give "drive D:".
  if (!folder.host_path()) {
    std::string named = folder.named();
    if (dos.locate(named).error() == host::DosError::DeviceUnavailable) {
      return "drive " + host::cp850_to_utf8(named.substr(0, 2)) + " is not mapped by DOS_DRIVES";
    }
    return "the upload folder " + host::cp850_to_utf8(folder.typed()) + " does not exist";
  }
  // The folder exists here, so what remains is that nothing in it fits the listing pattern. Both
  // the DOS pattern and the host folder are named, so the sysop can check the mapping too.
  return "no archive matches " +
         host::cp850_to_utf8(folder.path_of(settings.listing_pattern)) + " in " +
         folder.host_path()->string();
}

}  // namespace

std::string_view step_in_english(RunPlace place) {
  for (const StepInEnglish& step : kSteps) {
    if (step.place == place) return step.doing;
  }
  return "starting the run";
}

std::string run_error_in_english(const RunError& error, RunPlace place, const BatchRun& run,
                                 host::DosFileSystem& dos) {
  // Null for a code without an English text; the line then says "unknown error" but still carries
  // the number.
  const RunErrorInEnglish* english = in_english(error.code());
  char address[10];
  std::snprintf(address, sizeof address, "%04X:%04X", place.step, place.detail);
  std::string line = "run error " + std::to_string(static_cast<int>(error.code())) + ", " +
                     std::string(english ? english->text : "unknown error") + ", while " +
                     std::string(step_in_english(place)) + " (step " + address + ")";
  Concerned concerned = Concerned::Nothing;
  for (const StepInEnglish& step : kSteps) {
    if (step.place == place) concerned = step.concerned;
  }
  if (std::string path = concerned_path(concerned, run); !path.empty()) {
    line += ", " + host::cp850_to_utf8(path);
  }
  // The same error code has different causes at different steps, so the tests that also ask for
  // the step come first; the unmapped drive at the end is matched by its code alone.
  if (error.code() == host::DosError::FileNotFound && place == run_step::kListOpen) {
    line += ": " + why_nothing_listed(run.settings(), dos);
  } else if (error.code() == host::DosError::InputPastEndOfFile && place == run_step::kConfigRead) {
    line += ": TULVEXA.CNF holds fewer than two entries, usually because its lines end with LF "
            "alone; unix2dos TULVEXA.CNF, or printf with \\r\\n, mends that";
  } else if (error.code() == host::DosError::InputPastEndOfFile && place == run_step::kPrompt) {
    line += ": no reply on standard input; give the upload folder as an argument";
  } else if (error.code() == host::DosError::DeviceUnavailable) {
    line += ": a drive letter that DOS_DRIVES does not map";
  }
  return line;
}

}  // namespace run
