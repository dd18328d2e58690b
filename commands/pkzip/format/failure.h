#pragma once
// Why an operation of pkzip did not happen, and the words its messages use. Failures travel as
// values up to main, which prints the message and exits with the kind's status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/system/result.h"

namespace pkzip {

enum class FailureKind {
  Usage = 1,           // the command line is wrong
  Refused = 2,         // the archive is not one that pkzip can update; nothing was changed
  CannotOpen = 3,      // a file (archive or member) cannot be found, opened or read
  WriteFailed = 4,     // a change failed and was rolled back: the archive is as it was
  RollbackFailed = 5,  // a change failed and so did its rollback: the undo journal stays
  StillWritten = 6,    // another program still writes the archive; nothing was changed
  StampUnsettled = 7,  // the folder's stamp journal may not be used (its key or seal fails, it
                       // matches no state of its archive, or another stamp is not settled);
                       // nothing was changed
  NotHeld = 8,         // the archive a run handed over is gone or is another file; unchanged
};

struct Failure {
  FailureKind kind;
  std::string message;  // English, without a line end
};

inline Failure refused(std::string why) { return {FailureKind::Refused, std::move(why)}; }

// Why an archive that is not a plain file is refused.
inline constexpr const char* kSymbolicLink = "it is a symbolic link";
inline constexpr const char* kHardLinks = "it has other names (hard links)";

// What is wrong with a record, in words for the message; nothing when it is sound.
using Problem = std::optional<std::string>;

// "member 3 (README.TXT): <problem>", the name with control bytes shown as "?" and cut at 60.
std::string member_problem(uint64_t index, std::string_view name, std::string_view problem);

// The text of an errno value, for messages.
std::string error_text(int error_number);

// A value or the failure that stopped it.
template <class T>
using Expected = host::Result<T, Failure>;

// For steps that give nothing back.
struct Done {};
using Status = Expected<Done>;
inline Status done() { return Done{}; }

}  // namespace pkzip
