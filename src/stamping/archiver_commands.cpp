#include "stamping/archiver_commands.h"

std::string ArchiverCommands::add_line(std::string_view archive_path,
                                       std::string_view copy_name) {
  return "pkzip -k " + std::string(archive_path) + " " + std::string(copy_name) + " > nul";
}

std::string ArchiverCommands::comment_line(std::string_view archive_path) {
  return "pkzip -k " + std::string(archive_path) + " -z < " + std::string(kCommentFile) +
         " >> nul";
}

bool ArchiverCommands::stamp(ConsoleScreen& screen, ScreenPosition status_row,
                             CommandRunner& commands, std::string_view zip_directory,
                             std::string_view archive_name, std::string_view copy_name,
                             const std::function<void(Stage)>& before) {
  screen.write_status(status_row, "* ADD .ZIP comment to " + std::string(archive_name) + "...",
                      false);
  std::string archive_path = std::string(zip_directory) + std::string(archive_name);
  auto next = [&](Stage stage) {
    if (before) before(stage);
    return true;
  };
  bool stamped = next(Stage::Adding) && commands.run(add_line(archive_path, copy_name)) == 0 &&
                 next(Stage::Commenting) && commands.run(comment_line(archive_path)) == 0;
  screen.print_line(stamped ? " Ok!" : " Failed!");
  return stamped;
}
