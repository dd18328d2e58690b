#pragma once
// A command line of the interpreter, parsed into words and redirections before anything runs.
//
// The line is split at blanks and tabs; "<", ">" and ">>" are taken out wherever they stand,
// with or without blanks before their file name, and belong to the command that runs. Quotes
// mean nothing: a DOS name cannot hold a blank. Parsing touches no file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace command {

enum class RedirectKind { Input, Output, Append };  // "<", ">", ">>"

struct Redirection {
  RedirectKind kind = RedirectKind::Output;
  std::string target;  // a DOS name, as typed
  bool operator==(const Redirection&) const = default;
};

// `if [not] exist PATTERN ...`
struct ExistTest {
  bool negated = false;
  std::string pattern;
  bool operator==(const ExistTest&) const = default;
};

struct Command {
  std::string word;                       // as typed ("dir", "PKZIP"); empty for an empty line
  std::vector<std::string> arguments;     // the other words, as typed
  std::vector<Redirection> redirections;  // in line order
  // For word "if": the test, and the command that it guards as the one element of `then`.
  // The line's redirections go to that command, so a false test opens no file.
  std::optional<ExistTest> condition;
  std::vector<Command> then;
  bool operator==(const Command&) const = default;
};

struct ParsedLine {
  bool ok = true;  // false: the line breaks the syntax ("Syntax error"), nothing runs
  Command command;
};

// Parses one line. It ends at the first CR or LF, as a DOS command line does.
// Syntax errors: a redirection without a file name, a pipe "|" (not supported), and an "if"
// that is not `if [not] exist PATTERN COMMAND`.
ParsedLine parse_command_line(std::string_view line);

// The line that a command tail carries after its "/C" switch (either case, with or without a
// blank before the line), or nothing when the tail does not start with "/C".
std::optional<std::string> line_of_tail(std::string_view tail);

// The words of a DOS command tail as argv gives them, joined with single blanks.
std::string join_tail(int argc, const char* const* argv);

}  // namespace command
