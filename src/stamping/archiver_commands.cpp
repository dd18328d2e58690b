#include "stamping/archiver_commands.h"

#include <optional>

#include "io/run_error.h"

using io::ByteFile;
using io::Files;
using io::RunError;
using platform::CommandRunner;
using run::ConsoleScreen;
using run::ScreenPosition;

namespace stamping {

namespace {

void stop_with(ConsoleScreen& screen, const std::string& message) {
  screen.beep();
  screen.print_line(message);
  screen.beep();
}

// The file that pkzip was held to, even when the DOS path has come to name another since.
ByteFile open_held(Files& files, const ArchiveInHand& archive) {
  // An archive that holds no file can only be found through its DOS path.
  if (!archive.file) return files.open_existing(archive.path);
  // The entry is filled in by hand rather than looked up, because a new lookup of the DOS path
  // could find a different file.
  host::DosEntry entry{.dos_name = archive.file->dos_name,
                       .host_path = archive.file->host_path,
                       .exists = true,
                       .is_regular = true,
                       .hard_links = 1};
  return files.open_existing(entry);
}

}  // namespace

const pkzip::BoardKey* ArchiverCommands::board_key(CommandRunner& commands, Files& files) {
  std::string_view comment = kCommentFile;
  std::optional<host::DosEntry> folder =
      files.locate(std::string(comment.substr(0, comment.find_last_of('\\'))));
  if (!folder || !folder->exists || !folder->is_directory) return nullptr;
  return commands.board_key(folder->host_path / pkzip::kBoardKeyName);
}

void ArchiverCommands::stamp_checked(CommandRunner& commands, Files& files,
                                     const ArchiveInHand& archive) {
  const pkzip::BoardKey* key = board_key(commands, files);
  if (!key || !archive.file) return;
  // A clear that fails leaves a complete stamp that matches its archive: the next look at
  // the folder checks it again.
  (void)pkzip::clear_stamp(archive.file->host_path.parent_path(), *key,
                           archive.file->host_path.filename().string());
}

bool ArchiverCommands::ends_like_reference(Files& files, const ArchiveInHand& archive,
                                           const TailFingerprint::Window& reference_tail) {
  try {
    ByteFile file = open_held(files, archive);
    std::optional<TailFingerprint::Window> tail = TailFingerprint::read_window(file);
    file.close();
    return tail && TailFingerprint::same_stamp(*tail, reference_tail);
  } catch (const RunError&) {
    // An archive that cannot be opened or read counts as not ending like the reference, so stamp()
    // goes on to take the copy out.
    return false;
  }
}

std::string ArchiverCommands::add_line(std::string_view archive_path, std::string_view copy_name) {
  return "pkzip -k " + std::string(archive_path) + " " + std::string(copy_name) + " > nul";
}

std::string ArchiverCommands::comment_line(std::string_view archive_path) {
  return "pkzip -k " + std::string(archive_path) + " -z < " + std::string(kCommentFile) + " >> nul";
}

std::string ArchiverCommands::take_out_line(std::string_view archive_path,
                                            std::string_view copy_name) {
  return "pkzip -d -k " + std::string(archive_path) + " " + std::string(copy_name) + " > nul";
}

ArchiverCommands::Stamp ArchiverCommands::stamp(ConsoleScreen& screen, ScreenPosition status_row,
                                                CommandRunner& commands, Files& files,
                                                const TailFingerprint::Window& reference_tail,
                                                const ArchiveInHand& archive,
                                                std::string_view copy_name,
                                                const std::function<void(Stage)>& at_stage) {
  const std::string& archive_name = archive.name;
  const std::string& archive_path = archive.path;
  screen.write_status(status_row, "* ADD .ZIP comment to " + archive_name + "...", false);
  CommandRunner::Hold held = archive.hold(commands);
  (void)board_key(commands, files);  // handed to pkzip with the held archive
  if (at_stage) at_stage(Stage::Adding);
  if (commands.run(add_line(archive_path, copy_name)) != 0) {
    screen.print_line(" Failed!");
    return Stamp::Failed;
  }
  if (at_stage) at_stage(Stage::Commenting);
  bool commented = commands.run(comment_line(archive_path)) == 0;
  bool holds = commented && ends_like_reference(files, archive, reference_tail);
  if (holds) {
    stamp_checked(commands, files, archive);
    screen.print_line(" Ok!");
    return Stamp::Done;
  }
  // A copy left in would have the next run add another one.
  if (at_stage) at_stage(Stage::TakingOut);
  bool taken_out = commands.run(take_out_line(archive_path, copy_name)) == 0;
  if (taken_out && at_stage) at_stage(Stage::TakenOut);
  screen.print_line(" Failed!");
  if (!taken_out) {
    stop_with(screen, "* ERROR: " + std::string(copy_name) + " is left in " + archive_name +
                          ", stamping stopped!!!");
    return Stamp::Stop;
  }
  if (!commented) return Stamp::Failed;
  stop_with(screen, "* ERROR: stamp of " + archive_name +
                        " would not be recognised, stamping stopped!!!");
  return Stamp::Stop;
}

}  // namespace stamping
