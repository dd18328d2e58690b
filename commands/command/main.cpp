// The command interpreter: `command /C LINE`, the words of the tail joined with blanks.
#include <cstdlib>
#include <exception>
#include <new>

#include "command/command.h"
#include "command/command_line.h"
#include "common/dos_messages.h"
#include "host/system/write_all.h"

int main(int argc, char** argv) {
  try {
    host::DosFileSystem dos = host::DosFileSystem::from_environment();
    const char* path = std::getenv("PATH");
    command::Interpreter interpreter(dos, {command::own_folder(), path ? path : ""},
                                     /*exec_external=*/true);
    return interpreter.run_tail(command::join_tail(argc, argv));
  } catch (const std::bad_alloc&) {
    host::write_all(2, "Insufficient memory\r\n");
  } catch (const std::exception&) {
    host::write_all(2, "General failure\r\n");
  }
  return 1;
}
