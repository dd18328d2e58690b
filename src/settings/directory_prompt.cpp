/*
 * Asks for a folder and returns it ending in a backslash, so that a file name can be appended
 * directly; an empty reply is an error.
 */
#include "settings/directory_prompt.h"

#include "io/keyboard_prompt.h"
#include "io/run_error.h"

using io::RunError;
using io::prompt_item;
using run::ConsoleScreen;

namespace settings {

std::string DirectoryPrompt::ask(ConsoleScreen& screen, host::Keyboard& keyboard) {
  return as_directory(prompt_item(screen, keyboard, kPrompt));
}

std::string DirectoryPrompt::as_directory(std::string reply) {
  if (reply.empty()) throw RunError(host::DosError::IllegalFunctionCall);
  if (reply.back() != '\\') reply += '\\';
  return reply;
}

}  // namespace settings
