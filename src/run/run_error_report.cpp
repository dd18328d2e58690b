#include "run/run_error_report.h"

#include <cstdio>

#include "host/dos/dos_file_system.h"
#include "host/system/code_page.h"
#include "io/keyboard_prompt.h"
#include "settings/config_file.h"
#include "stamping/archive_list.h"

using io::RunError;
using io::RunErrorInEnglish;
using io::in_english;
using io::wait_for_return_key;
using settings::ConfigFile;
using stamping::ArchiveList;

namespace run {

std::string run_error_line(const RunError& error, RunPlace place) {
  char address[10];
  std::snprintf(address, sizeof address, "%04X:%04X", place.step, place.detail);
  return std::string(host::dos_error_text(error.code())) + " dans module TULVEXA  \x85" +
         " l'adresse " + address;
}

void report_run_error(ConsoleScreen& screen, host::Keyboard& keyboard, const RunError& error,
                      RunPlace place, bool wait_for_key) {
  screen.line_end();
  screen.print(run_error_line(error, place));
  screen.line_end();
  if (wait_for_key) wait_for_return_key(screen, keyboard);
}

namespace {

struct StepInEnglish {
  std::string_view doing;
  std::string concerned;  // the path in hand, DOS form; empty when none
};

StepInEnglish step_in_english(RunPlace place, const BatchRun& run) {
  const RunSettings& settings = run.settings();
  std::string list(ArchiveList::kListName);
  switch (place.step) {
    case 1:
    case 2: return {"showing the banner", {}};
    case 3:
    case 4: return {"testing the configuration", std::string(ConfigFile::kName)};
    case 5: return {"reading the configuration", std::string(ConfigFile::kName)};
    case 6: return {"reading the reference file's tail", settings.reference_path};
    case 7: return {"asking for the upload folder", {}};
    case 8: return {"listing the archives", settings.zip_directory + settings.listing_pattern};
    case 12:
      switch (place.detail) {
        case 0: return {"opening the list of archives", list};
        case 1:
        case 2: return {"reading the list of archives", list};
        case 3: return {"reading the archive's tail", run.archive_in_hand()};
        case 5: return {"stamping the archive", run.archive_in_hand()};
        case 6: return {"looking at the keyboard", {}};
        default: return {"going through the archives", run.archive_in_hand()};
      }
    case 13: return {"removing the list of archives", list};
    default: return {"starting the run", {}};
  }
}

// Why no list of archives was made: the upload folder as the drive map finds it.
std::string why_nothing_listed(const RunSettings& settings, host::DosFileSystem& dos) {
  std::string folder = settings.zip_directory;
  if (folder.size() > 1 && folder.back() == '\\' && folder[folder.size() - 2] != ':') folder.pop_back();
  host::Result<host::DosEntry> entry = dos.locate(folder);
  if (entry.error() == host::DosError::DeviceUnavailable) {
    return "drive " + host::cp850_to_utf8(folder.substr(0, 2)) + " is not mapped by DOS_DRIVES";
  }
  if (!entry || !entry->exists || !entry->is_directory) {
    return "the upload folder " + host::cp850_to_utf8(settings.zip_directory) + " does not exist";
  }
  return "no archive matches " +
         host::cp850_to_utf8(settings.zip_directory + settings.listing_pattern) + " in " +
         entry->host_path.string();
}

}  // namespace

std::string run_error_in_english(const RunError& error, RunPlace place, const BatchRun& run,
                                 host::DosFileSystem& dos) {
  const RunErrorInEnglish* english = in_english(error.code());
  char address[10];
  std::snprintf(address, sizeof address, "%04X:%04X", place.step, place.detail);
  StepInEnglish step = step_in_english(place, run);
  std::string line = "run error " + std::to_string(static_cast<int>(error.code())) + ", " +
                     std::string(english ? english->text : "unknown error") + ", while " +
                     std::string(step.doing) + " (step " + address + ")";
  if (!step.concerned.empty()) line += ", " + host::cp850_to_utf8(step.concerned);
  if (error.code() == host::DosError::FileNotFound && place.step == 12 && place.detail == 0) {
    line += ": " + why_nothing_listed(run.settings(), dos);
  } else if (error.code() == host::DosError::InputPastEndOfFile && place.step == 5) {
    line += ": TULVEXA.CNF holds fewer than two entries, usually because its lines end with LF "
            "alone; unix2dos TULVEXA.CNF, or printf with \\r\\n, mends that";
  } else if (error.code() == host::DosError::InputPastEndOfFile && place.step == 7) {
    line += ": no reply on standard input; give the upload folder as an argument";
  } else if (error.code() == host::DosError::DeviceUnavailable) {
    line += ": a drive letter that DOS_DRIVES does not map";
  }
  return line;
}

}  // namespace run
