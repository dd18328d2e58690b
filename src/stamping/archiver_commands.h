#pragma once
// Completing the stamp of one archive with pkzip: add the publicity copy, then set the
// archive's comment from the board's comment file, both keeping the archive's date; then make
// sure that the archive now ends as the reference does, so that no later run stamps it again.
#include <functional>
#include <string>
#include <string_view>

#include "io/files.h"
#include "platform/command_shell.h"
#include "run/console_screen.h"
#include "stamping/archive_in_hand.h"
#include "stamping/tail_fingerprint.h"

namespace stamping {

class ArchiverCommands {
 public:
  static constexpr std::string_view kCommentFile = "c:\\pcb\\main\\kelvadro.txt";

  static std::string add_line(std::string_view archive_path, std::string_view copy_name);
  static std::string comment_line(std::string_view archive_path);
  // Takes the added copy out again, the archive keeping its date.
  static std::string take_out_line(std::string_view archive_path, std::string_view copy_name);

  // The board's key, in the comment file's folder (made there by the first stamp), for the
  // commands to seal the upload folder's stamp journal; nothing when it cannot be had.
  static const pkzip::BoardKey* board_key(platform::CommandRunner& commands, io::Files& files);
  // The stamp of the archive is checked: its record in the upload folder's stamp journal goes.
  static void stamp_checked(platform::CommandRunner& commands, io::Files& files,
                            const ArchiveInHand& archive);

  // Whether the archive now ends as the reference does, read from its held file (from its DOS
  // path when it holds none); a file gone by now does not.
  static bool ends_like_reference(io::Files& files, const ArchiveInHand& archive,
                                  const TailFingerprint::Window& reference_tail);

  enum class Stamp {
    Done,    // both commands succeeded and the archive ends like the reference
    Failed,  // pkzip refused: the archive is as it was
    Stop,    // the stamp would not hold, or the copy could not be taken out: stop stamping
  };

  // Shows the status message and runs the two commands. The comment is set only once the copy
  // is in, so an archive never carries the stamp's comment without its publicity; a comment
  // that fails, or a stamp whose tail window is not the reference's, has the copy taken out
  // again. Completes the message with " Ok!" (Done) or " Failed!", then for Stop shows why.
  // `at_stage` is told each stage as it is reached: before each command, and once the copy is
  // out again. The archive's file is held for all of its commands.
  enum class Stage { Adding, Commenting, TakingOut, TakenOut };
  static Stamp stamp(run::ConsoleScreen& screen, run::ScreenPosition status_row,
                     platform::CommandRunner& commands, io::Files& files,
                     const TailFingerprint::Window& reference_tail, const ArchiveInHand& archive,
                     std::string_view copy_name,
                     const std::function<void(Stage)>& at_stage = {});
};

}  // namespace stamping
