#pragma once
// The command line of tulvexa: parsed once, before the banner, into what main gives the run.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "host/console/keyboard.h"
#include "host/dos/dos_file_system.h"

namespace run {

struct Arguments {
  enum class Action { Run, Help, Version, Usage };
  Action action = Action::Run;
  std::optional<std::string> target;    // FOLDER or ARCHIVE, as given
  std::optional<std::string> log_path;  // --log FILE, else TULVEXA_LOG
  bool dry_run = false;                 // --dry-run: show and log what a run would do
  bool log_skips = false;               // --log-skips: a log line for each skipped archive
  std::string problem;                  // Usage: what is wrong, for standard error
};

// `words`: argv without the program's name. `log_variable`: TULVEXA_LOG when set.
Arguments parse_arguments(std::span<const std::string> words,
                          std::optional<std::string> log_variable);

// The text of --help (LF line ends): standard output for --help, standard error after a
// usage mistake.
std::string usage_text();
// "tulvexa 1.0" and a line end; the version alone.
std::string version_text();
std::string_view version();

// What a FOLDER or ARCHIVE argument comes to: the reply to the directory prompt and, for one
// archive, its 8.3 name, which then takes the place of "*.zip" in the listing lines.
struct RunTarget {
  std::string reply;                        // a DOS path
  std::optional<std::string> archive_name;  // 8.3, in the reply's folder
};

// A DOS path is one with a drive ("D:...") or a backslash; anything else is a host path,
// relative to `working_directory` when not absolute. A host path must exist and lie on a
// mapped drive; it becomes the DOS path of its drive and its components' DOS names. A DOS
// path that names an existing file is one archive; any other DOS path is a folder, left to
// the run's own checks. The string is the reason for standard error when there is none.
std::variant<RunTarget, std::string> resolve_target(host::DosFileSystem& dos,
                                                    std::string_view argument,
                                                    const std::filesystem::path& working_directory);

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
// status; nothing for a run.
std::optional<int> answer_without_run(const Arguments& arguments);
// A usage error's line on standard error ("tulvexa: " + problem); exit status 2.
int usage_error(std::string_view problem);

}  // namespace run
