#pragma once
// The command interpreter: runs one DOS command line and gives its exit status.
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "command/command_line.h"
#include "command/external_command.h"
#include "command/file_snapshots.h"
#include "host/dos/dos_file_system.h"

namespace command {

// Runs `body` (the making and the run of an interpreter), and turns what it throws into the
// interpreter's own failure, said on `error_fd`: "Insufficient memory" or "General failure",
// exit status 1.
int run_guarded(int error_fd, const std::function<int()>& body);

class Interpreter {
 public:
  // `exec_external`: a program that a line runs takes this process's place instead of being
  // waited for, as nothing follows it in a "/C" run. The attrib and pkzip of the folder in
  // `search` are run in this process instead (bundled_program.h). The interpreter's own failures,
  // and those of the bundled programs, go to `error_fd`.
  // `lookups`: where the programs that the lines name are looked for, kept by the caller
  // across lines (external_command.h); none, the interpreter keeps its own.
  Interpreter(host::DosFileSystem& dos, ProgramSearch search, bool exec_external = false,
              int error_fd = 2, ProgramLookups* lookups = nullptr);
  Interpreter(const Interpreter&) = delete;  // it may hold its own lookups
  Interpreter& operator=(const Interpreter&) = delete;

  // The files that "<" reads as a run read them (file_snapshots.h); the descriptors stay the
  // caller's.
  void read_snapshots(std::vector<FileSnapshot> snapshots) { snapshots_ = std::move(snapshots); }

  // Runs what a command tail "/C LINE" carries. 1 with "Syntax error" for a tail without /C.
  int run_tail(std::string_view tail);

  // Runs a line with standard input and output as they are. The exit status is the one of the
  // command that ran: 0 when none did (an empty line, a false test); for dir, copy and the
  // redirections, the DOS error number of a file operation that failed (61 disk full, 75
  // access refused, 53, 76, ...); 1 for the interpreter's other failures (syntax, a switch, a
  // bad command); an external program's own status. Failure messages go to `error_fd`.
  int run_line(std::string_view line);

  // Whether the line would start no program: what it runs is one of the interpreter's own
  // commands, a bundled program or nothing (a line that does not parse, a program not found).
  // Such a line can be run by a caller in its own process to the same end. Nothing is opened or
  // changed to tell.
  bool starts_no_program(std::string_view line);

 private:
  struct Streams {
    int input = 0;
    int output = 1;
  };
  int run(const Command& command, Streams streams);
  int run_external(const Command& command, Streams streams, bool input_redirected,
                   bool output_redirected);

  host::DosFileSystem& dos_;
  ProgramSearch search_;
  bool exec_external_;
  int error_fd_;
  ProgramLookups own_lookups_;
  ProgramLookups& lookups_;
  std::vector<FileSnapshot> snapshots_;
};

}  // namespace command
