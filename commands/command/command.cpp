/*
 * Parses a DOS line into a Command and runs it in a fixed order: first the test of an "if", then
 * the redirections, last the word. The word is dir or copy, a bundled program that runs in this
 * process, or a program handed to the host layer. Streams go down by value, so a redirection
 * changes them only for the command that it belongs to. The snapshots and the lookups outlast a
 * line, so snapshots have to be given before the first line that should read them.
 */
#include "command/command.h"

#include <cerrno>
#include <exception>
#include <new>
#include <string>

#include "command/bundled_program.h"
#include "command/internal_commands.h"
#include "command/redirection.h"
#include "common/dos_messages.h"
#include "host/system/code_page.h"
#include "host/system/process.h"
#include "host/system/write_all.h"

namespace command {
namespace {

using namespace common;  // DOS's messages

// The interpreter's own failures go to its error stream, whatever the line redirects.
int fail(int error_fd, std::string_view message, int status = 1) {
  host::write_all(error_fd, std::string(message) + std::string(kLineEnd));
  return status;
}

int fail(int error_fd, host::DosError error) {
  return fail(error_fd, message_for(error), static_cast<int>(error));
}

}  // namespace

int run_guarded(int error_fd, const std::function<int()>& body) {
  try {
    // std::bad_alloc is itself a std::exception, so its handler has to stand first or it would be
    // reported as a general failure. Both messages are literals: saying them builds no string when
    // memory has just run out.
    return body();
  } catch (const std::bad_alloc&) {
    host::write_all(error_fd, "Insufficient memory\r\n");
  } catch (const std::exception&) {
    host::write_all(error_fd, "General failure\r\n");
  }
  return 1;
}

// Without a caller's `lookups` the reference binds to this object's own member, which is why a
// copy would point into the first interpreter. A caller's `lookups` has to outlive this object.
Interpreter::Interpreter(host::DosFileSystem& dos, ProgramSearch search, bool exec_external,
                         int error_fd, ProgramLookups* lookups)
    : dos_(dos),
      search_(std::move(search)),
      exec_external_(exec_external),
      error_fd_(error_fd),
      lookups_(lookups != nullptr ? *lookups : own_lookups_) {}

bool Interpreter::starts_no_program(std::string_view line) {
  ParsedLine parsed = parse_command_line(line);
  if (!parsed.ok) return true;  // it only says "Syntax error"
  // Tests are stepped over, not evaluated, so the answer holds whichever way they turn out: "if
  // exist A if not exist B pkzip" is judged by pkzip alone.
  const Command* command = &parsed.command;
  while (command->condition) command = &command->then.front();
  std::string word = host::upper_case(command->word);
  if (word.empty() || word == "DIR" || word == "COPY") return true;
  std::optional<ProgramLookups::Found> program = lookups_.find(dos_, search_, command->word);
  return !program || program->bundled != Bundled::None;
}

int Interpreter::run_tail(std::string_view tail) {
  std::optional<std::string> line = line_of_tail(tail);
  if (!line) return fail(error_fd_, kSyntaxError);
  return run_line(*line);
}

int Interpreter::run_line(std::string_view line) {
  ParsedLine parsed = parse_command_line(line);
  if (!parsed.ok) return fail(error_fd_, kSyntaxError);
  return run(parsed.command, Streams{});
}

int Interpreter::run(const Command& command, Streams streams) {
  if (command.condition) {
    if (!exist_test_holds(dos_, *command.condition)) return 0;
    return run(command.then.front(), streams);
  }

  // `streams` takes bare descriptor numbers from `redirections`, which therefore has to stay in
  // scope until the command has ended.
  host::Result<OpenRedirections> redirections =
      open_redirections(dos_, command.redirections, snapshots_);
  if (!redirections) return fail(error_fd_, redirections.error());
  bool input_redirected = redirections->input.valid();
  bool output_redirected = redirections->output.valid();
  if (input_redirected) streams.input = redirections->input.get();
  if (output_redirected) streams.output = redirections->output.get();

  if (command.word.empty()) return 0;  // "> FILE" alone only makes the file
  // Upper case serves only this comparison. run_external gets the word as typed, since the search
  // tries that spelling first.
  std::string word = host::upper_case(command.word);
  if (word == "DIR" || word == "COPY") {
    Said said;
    int status = word == "DIR" ? dir(dos_, command.arguments, said)
                               : copy(dos_, command.arguments, streams.input,
                                      streams.output, said);
    host::write_all(error_fd_, said.err);
    // A listing that did not reach its file (a full disk under "> dir.$$$") fails the line.
    if (!host::write_all(streams.output, said.out)) {
      // This replaces the command's own status: a copy that failed with 53 ends with 61 when its
      // "no file copied" line meets a full disk.
      return fail(error_fd_, host::dos_error_from_errno(errno));
    }
    return status;
  }
  return run_external(command, streams, input_redirected, output_redirected);
}

int Interpreter::run_external(const Command& command, Streams streams, bool input_redirected,
                              bool output_redirected) {
  std::optional<ProgramLookups::Found> found = lookups_.find(dos_, search_, command.word);
  if (!found) return fail(error_fd_, kBadCommand);
  if (found->bundled != Bundled::None) {
    return run_bundled(found->bundled, dos_, command.arguments, streams.input, streams.output,
                       error_fd_);
  }
  const std::filesystem::path& program = found->program;
  // An argument vector and the inherited environment: no shell sees the line.
  int input = input_redirected ? streams.input : -1;
  int output = output_redirected ? streams.output : -1;
  if (exec_external_) {
    // It comes back only when the program could not be started, which the message says.
    (void)host::replace_with_program(program, command.arguments, host::environment_entries(),
                                     input, output);
    return fail(error_fd_, kBadCommand);
  }
  host::Result<int> status =
      host::run_program(program, command.arguments, host::environment_entries(), input, output);
  // Only an error in the Result is a bad command. A program that ran and ended with a nonzero
  // status passes that status through.
  if (!status) return fail(error_fd_, kBadCommand);
  return *status;
}

}  // namespace command
