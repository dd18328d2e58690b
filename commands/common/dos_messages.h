#pragma once
// The messages that DOS's command interpreter and attrib print, shared by both programs.
// Failures go to standard error, CR LF ended, so that a redirected listing holds names only;
// the caller reads standard error through its own pipe.
#include <string_view>

#include "host/system/dos_error.h"

namespace common {

inline constexpr std::string_view kBadCommand = "Bad command or file name";
inline constexpr std::string_view kFileNotFound = "File not found";
inline constexpr std::string_view kSyntaxError = "Syntax error";
inline constexpr std::string_view kRequiredParameterMissing = "Required parameter missing";
inline constexpr std::string_view kTooManyParameters = "Too many parameters - ";  // + the word
inline constexpr std::string_view kInvalidSwitch = "Invalid switch - ";           // + the switch
inline constexpr std::string_view kInvalidParameter = "Invalid parameter - ";     // + the word
inline constexpr std::string_view kCopiedOntoItself = "File cannot be copied onto itself";
inline constexpr std::string_view kOneFileCopied = "        1 file(s) copied";
inline constexpr std::string_view kNoFileCopied = "        0 file(s) copied";
inline constexpr std::string_view kLineEnd = "\r\n";

// What DOS says when a file operation fails with `error`. A name that breaks the name rules
// is a file that cannot be found, as DOS reports it.
inline std::string_view message_for(host::DosError error) {
  using host::DosError;
  switch (error) {
    case DosError::FileNotFound:
    case DosError::BadFileName:
    case DosError::BadFileNameOrNumber: return kFileNotFound;
    case DosError::PathNotFound: return "Path not found";
    case DosError::DeviceUnavailable: return "Invalid drive";
    case DosError::PermissionDenied:
    case DosError::PathFileAccessError: return "Access denied";
    case DosError::DiskFull: return "Insufficient disk space";
    case DosError::TooManyFiles: return "Too many open files";
    case DosError::OutOfMemory: return "Insufficient memory";
    default: return "General failure";
  }
}

}  // namespace common
