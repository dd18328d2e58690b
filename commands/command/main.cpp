// The command interpreter: `command /C LINE`, the words of the tail joined with blanks.
#include <cstdlib>
#include <string>

#include "command/command.h"
#include "command/command_line.h"
#include "command/file_snapshots.h"

// Sets up the DOS file system and the interpreter from the environment, loads file snapshots if
// their variable is set, and only then runs the joined tail, whose result `run_guarded` receives.
int main(int argc, char** argv) {
  return command::run_guarded(2, [&] {
    host::DosFileSystem dos = host::DosFileSystem::from_environment();
    const char* path = std::getenv("PATH");
    const char* bundled = std::getenv(std::string(command::kBundledFolderVariable).c_str());
    // `getenv` gives null for an unset variable, and a string cannot be built from null, so unset
    // becomes empty.
    command::Interpreter interpreter(
        dos, {command::own_folder(), path ? path : "", bundled ? bundled : ""},
        /*exec_external=*/true);
    const char* snapshots = std::getenv(std::string(command::kFileSnapshotsVariable).c_str());
    if (snapshots != nullptr) interpreter.read_snapshots(command::parse_file_snapshots(snapshots));
    return interpreter.run_tail(command::join_tail(argc, argv));
  });
}
