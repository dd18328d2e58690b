#pragma once
// The DOS error numbers that the host layer returns and that a run reports.
// The numbers are those of the DOS BASIC runtime, so a number means one failure everywhere.
#include <span>
#include <string_view>

namespace host {

enum class [[nodiscard]] DosError : int {
  None = 0,
  IllegalFunctionCall = 5,
  OutOfMemory = 7,
  BadFileNameOrNumber = 52,
  FileNotFound = 53,
  FileAlreadyOpen = 55,
  DeviceIoError = 57,
  DiskFull = 61,
  InputPastEndOfFile = 62,
  BadRecordNumber = 63,
  BadFileName = 64,
  TooManyFiles = 67,
  DeviceUnavailable = 68,
  PermissionDenied = 70,
  DiskNotReady = 71,
  DiskMediaError = 72,
  PathFileAccessError = 75,
  PathNotFound = 76,
};

struct DosErrorInfo {
  DosError code;
  std::string_view text;  // code page 850, as the report prints it
};

// Every error with its text, in number order.
std::span<const DosErrorInfo> dos_errors();

// The text of an error; an empty view for None.
std::string_view dos_error_text(DosError code);

// The DOS error for an errno value. `missing_folder` tells ENOENT about a folder (76) from one
// about a file (53).
DosError dos_error_from_errno(int error_number, bool missing_folder = false);

}  // namespace host
