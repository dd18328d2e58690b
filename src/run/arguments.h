#pragma once
// The command line of tulvexa: parsed once, before the banner, into what main gives the run.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/console/keyboard.h"
#include "host/dos/dos_file_system.h"

namespace run {

struct Arguments {
  enum class Action { Run, Help, Version, Usage };
  Action action = Action::Run;
  std::optional<std::string> target;    // FOLDER or ARCHIVE, as given
  std::optional<std::string> log_path;  // --log FILE, else TULVEXA_LOG
  bool wait = true;                     // --wait (the default) or --no-wait
  bool dry_run = false;                 // --dry-run
  bool log_skips = false;               // --log-skips
  // --restamp OLDFILE, each as given; without any, TULVEXA_RESTAMP's list
  std::vector<std::string> restamp;
  std::string problem;                  // Usage: what is wrong, for standard error
};

// `words`: argv without the program's name, parsed by getopt_long (options and the target in
// any order, "--" ends the options, a long option may be shortened while it stays unique).
// `log_variable`: TULVEXA_LOG when set; `restamp_variable`: TULVEXA_RESTAMP when set, former
// publicity files parted by kRestampSeparator (empty parts are none), which --restamp replaces.
Arguments parse_arguments(std::span<const std::string> words,
                          std::optional<std::string> log_variable,
                          std::optional<std::string> restamp_variable = std::nullopt);

// What parts TULVEXA_RESTAMP's files: no DOS name holds it (as in PATH under DOS); a host
// path that holds it is named with --restamp.
inline constexpr char kRestampSeparator = ';';

// The DOS path of a former publicity file (--restamp): a DOS path or a host path, as for
// resolve_target, that names an existing plain file on a mapped drive. It comes back as its
// drive and its components' 8.3 names, so a command line holds only legal DOS names; or the
// reason for standard error.
struct FormerPublicity {
  std::string dos_path;
};
std::variant<FormerPublicity, std::string> resolve_former_publicity(
    host::DosFileSystem& dos, std::string_view argument,
    const std::filesystem::path& working_directory);

// The text of --help (LF line ends): standard output for --help, standard error after a
// usage mistake.
std::string usage_text();
// "tulvexa 1.1", the licence, and a line end each.
std::string version_text();
// The version alone, as the build's project version gives it.
std::string_view version();

// Exit statuses of the command line itself (the run's own are BatchRun's).
inline constexpr int kExitUsage = 2;        // a mistake in the arguments
inline constexpr int kExitWriteFailed = 74;  // --help or --version could not be written (EX_IOERR)

// What a FOLDER or ARCHIVE argument comes to: the reply to the directory prompt and, for one
// archive, its 8.3 name, which then takes the place of "*.zip" in the listing lines.
struct RunTarget {
  std::string reply;                        // a DOS path
  std::optional<std::string> archive_name;  // 8.3, in the reply's folder
};

// A DOS path is one with a drive ("D:...") or a backslash; anything else is a host path,
// relative to `working_directory` when not absolute. Either must name an existing folder or
// file: a host path on a mapped drive becomes the DOS path of its drive and its components'
// DOS names; a DOS path that names a folder is kept as given. A file is one archive. The string
// is the reason for standard error when the argument names nothing: an empty one, a drive that
// is not mapped, a name that is not there, "/" in a DOS path. `drives_variable_set`: whether
// DOS_DRIVES is set; when it is not, the reason says what that maps.
std::variant<RunTarget, std::string> resolve_target(host::DosFileSystem& dos,
                                                    std::string_view argument,
                                                    const std::filesystem::path& working_directory,
                                                    bool drives_variable_set = true);

// Whether an ARCHIVE argument's 8.3 name is one that a folder's listing takes (*.ZIP). A run
// given another file (an upload hook's GAME.ARJ) leaves it alone.
bool has_zip_name(const RunTarget& target);

// The DOS path of an existing host path (no component hidden, on a mapped drive), or nothing.
std::optional<std::string> dos_path_of(host::DosFileSystem& dos, const std::filesystem::path& path);

// The keyboard of the run with a reply typed ahead for the directory prompt: its characters
// and Enter come first, then the keys of `keyboard`.
class ReplyKeyboard : public host::Keyboard {
 public:
  ReplyKeyboard(std::unique_ptr<host::Keyboard> keyboard, std::string_view reply);
  std::optional<host::Key> poll() override;
  std::optional<host::Key> wait() override;
  void discard_typed_ahead() override;
  bool redirected() const override { return keyboard_->redirected(); }
  bool take_if_waiting(host::Key key) override;

 private:
  std::optional<host::Key> next();

  std::unique_ptr<host::Keyboard> keyboard_;
  std::string keys_;  // the reply and CR, not yet taken
  bool reply_just_ended_ = false;
};

// Answers --help, --version and a usage mistake (standard output or error) and gives the exit
// status: kExitWriteFailed when the answer could not be written whole (a full disk, a closed
// pipe), with a line on standard error; nothing for a run.
std::optional<int> answer_without_run(const Arguments& arguments);
// A usage error's line on standard error ("tulvexa: " + problem); exit status kExitUsage.
int usage_error(std::string_view problem);

}  // namespace run
