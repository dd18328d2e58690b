#pragma once
// How a step that fails ends the run: it throws a RunError, which only main catches and reports.
#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include "host/system/dos_error.h"

namespace io {

class RunError : public std::runtime_error {
 public:
  explicit RunError(host::DosError code)
      : std::runtime_error(std::string(host::dos_error_text(code))), code_(code) {}
  host::DosError code() const { return code_; }

 private:
  host::DosError code_;
};

// Ctrl-C or Ctrl-Break at the keyboard prompt: the "*Rupture*" notice has been printed and the
// run ends with exit status 0 once main has closed everything.
struct RunBreak {};

// Throws the run error for `code` unless it is None.
inline void raise_if(host::DosError code) {
  if (code != host::DosError::None) throw RunError(code);
}

// The run errors in English, for standard error and the sysop log, with the cause a board
// usually has for each: one table, keyed by the error.
struct RunErrorInEnglish {
  host::DosError code;
  std::string_view text;
  std::string_view usual_cause;
};

inline constexpr std::array<RunErrorInEnglish, 17> kRunErrorsInEnglish{{
    {host::DosError::IllegalFunctionCall, "illegal function call",
     "a command line over 124 characters, an empty folder reply, or an interpreter that cannot start"},
    {host::DosError::OutOfMemory, "out of memory", "the system is short of memory"},
    {host::DosError::BadFileNameOrNumber, "bad file name or number", "an empty name"},
    {host::DosError::FileNotFound, "file not found",
     "no archive in the upload folder, or a missing reference file"},
    {host::DosError::FileAlreadyOpen, "file already open", "a file opened twice"},
    {host::DosError::DeviceIoError, "device I/O error", "a failing disk"},
    {host::DosError::DiskFull, "disk full", "the working folder's disk is full"},
    {host::DosError::InputPastEndOfFile, "input past end of file",
     "no answer on standard input, or TULVEXA.CNF with fewer than two entries"},
    {host::DosError::BadRecordNumber, "bad record number",
     "a reference or publicity file that is empty or shorter than 79 bytes"},
    {host::DosError::BadFileName, "bad file name",
     "a folder or name that breaks the DOS name rules"},
    {host::DosError::TooManyFiles, "too many files", "too many open files, or a full folder"},
    {host::DosError::DeviceUnavailable, "device unavailable",
     "a drive letter that DOS_DRIVES does not map"},
    {host::DosError::PermissionDenied, "permission denied",
     "a read-only file system or a file locked by another program"},
    {host::DosError::DiskNotReady, "disk not ready", "a removed disk or a lost network share"},
    {host::DosError::DiskMediaError, "disk media error", "a damaged file system"},
    {host::DosError::PathFileAccessError, "path/file access error",
     "a file or folder this user may not read or write"},
    {host::DosError::PathNotFound, "path not found",
     "a folder that does not exist, or a drive of DOS_DRIVES whose folder is missing"},
}};

inline const RunErrorInEnglish* in_english(host::DosError code) {
  auto it = std::find_if(kRunErrorsInEnglish.begin(), kRunErrorsInEnglish.end(),
                         [code](const RunErrorInEnglish& e) { return e.code == code; });
  return it == kRunErrorsInEnglish.end() ? nullptr : &*it;
}

}  // namespace io
