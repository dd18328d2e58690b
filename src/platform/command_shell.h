#pragma once
// Handing command lines to the command interpreter: the only way the run changes archives.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/external_command.h"
#include "command/file_snapshots.h"
#include "host/dos/dos_file_system.h"
#include "host/dos/pinned_names.h"
#include "host/system/result.h"
#include "host/system/unique_fd.h"
#include "host/system/synced_file.h"
#include "pkzip/stamp.h"

namespace platform {

// A file that the commands are to find under the DOS name that the run found it by, whatever
// arrives in its folder meanwhile (a new long name can take an alias that an older file had).
struct HeldFile {
  std::string dos_name;             // 8.3, upper case
  std::filesystem::path host_path;  // absolute
  // The file the run found there: with the board's key, handed to pkzip, which then acts on
  // that very file or on none (pkzip/stamp.h).
  std::optional<host::FileIdentity> identity{};
  // The same name held to the same path (the identity is what the path found).
  bool operator==(const HeldFile& other) const {
    return dos_name == other.dos_name && host_path == other.host_path;
  }
};

// What the run needs of a command line: run it, wait, and tell its exit status.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual int run(std::string_view line) = 0;
  // What the commands wrote as their failures (their standard error) since the last call, as
  // they wrote it (code page 850, CR LF); taking it starts afresh.
  virtual std::string take_messages() { return {}; }

  // While a Hold lives, the commands started find its files under their names; when it ends,
  // by an exception too, the files held before it are held again.
  class Hold {
   public:
    ~Hold() { runner_.held_ = std::move(before_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    friend class CommandRunner;
    Hold(CommandRunner& runner, std::vector<HeldFile> files)
        : runner_(runner), before_(std::exchange(runner.held_, std::move(files))) {}
    CommandRunner& runner_;
    std::vector<HeldFile> before_;
  };
  // None: the commands find every name through its folder, as a listing does.
  [[nodiscard]] Hold hold(std::vector<HeldFile> files) { return Hold(*this, std::move(files)); }
  // The files held for the commands of the moment.
  const std::vector<HeldFile>& held() const { return held_; }

  // An archive (absolute host path) that a command run in this process may not survive: the
  // one a stopped run had in hand, which may have ended with it, or one with a journal beside
  // it. From now on each command that holds it is a program of its own: one that fails on it
  // fails alone, and the run goes on.
  virtual void keep_apart(const std::filesystem::path& archive) { (void)archive; }

  // From now on the commands that read the file `dos_name` names (a line's "<") read `bytes`,
  // as the run read them, whatever the file holds by then or whether it is still there.
  // Raises 7 when memory is short.
  virtual void snapshot(std::string_view dos_name, std::string_view bytes) {
    (void)dos_name;
    (void)bytes;
  }
  // Whether the lines go to the interpreter installed with this program, and so its archiver
  // makes each stamp by its rules; false when COMSPEC names another one, a board's own.
  virtual bool runs_bundled_interpreter() { return true; }
  // The board's key at `path` (made there on its first use), which seals the stamp journal of
  // each upload folder; from then on it is handed to pkzip with each held file that has its
  // identity. Nothing when it cannot be read or made: the commands then get no hand-over, and
  // pkzip works as on any archive.
  virtual const pkzip::BoardKey* board_key(const std::filesystem::path& path) {
    (void)path;
    return nullptr;
  }

 private:
  std::vector<HeldFile> held_;
};

class CommandShell : public CommandRunner {
 public:
  // The longest line the interpreter takes: "/C " and the line must fit a DOS command tail.
  static constexpr std::size_t kMaxLine = 124;

  // `environment`: the entries passed on to every command, COMSPEC among them. `bundled` is the
  // interpreter used when no COMSPEC is set. `around_command` is called with true before a
  // program is started for a line and with false after it ended (the terminal handed over and
  // taken back, and drawn again: the program may have written to it). A line run in this
  // process never writes to the terminal, and is not announced.
  CommandShell(host::DosFileSystem& dos, std::vector<std::string> environment,
               std::filesystem::path bundled, std::function<void(bool)> around_command = {});
  CommandShell(CommandShell&&) = default;
  CommandShell(const CommandShell&) = delete;
  CommandShell& operator=(const CommandShell&) = delete;

  // The bundled interpreter beside this program: ../libexec/tulvexa/command from its bin/, as
  // `self` (the link to this program's executable) tells. Never the working folder, which is
  // the board's: when `self` cannot be read, 76, and the program cannot find its commands.
  static host::Result<std::filesystem::path> bundled_interpreter(
      const std::filesystem::path& self = "/proc/self/exe");
  // What the program says on standard error when it cannot find its commands, before it shows
  // anything; it then ends as for any other start failure.
  static constexpr std::string_view kCommandsNotFound =
      "tulvexa: cannot find its commands: the folder of its own executable cannot be read "
      "(/proc/self/exe)\n";

  // Lines for the bundled interpreter that start no program (its own commands, the bundled
  // pkzip and attrib) are then run by its code in this process, to the same end (streams,
  // failure messages, exit status, the held files' names), without the cost of starting a
  // process for each line. Any other line, any line that holds an archive kept apart, and any
  // line for another interpreter that COMSPEC names, is started as a program.
  void run_bundled_lines_here() { here_ = true; }
  void keep_apart(const std::filesystem::path& archive) override { apart_.push_back(archive); }
  void snapshot(std::string_view dos_name, std::string_view bytes) override;
  bool runs_bundled_interpreter() override;
  const pkzip::BoardKey* board_key(const std::filesystem::path& path) override;
  // Removes the stamp journal of each upload folder that a key was handed over for, when it
  // holds no stamp (pkzip/stamp.h): the end of a run.
  ~CommandShell() override;

  // Raises 5 for a line over 124 characters (before anything runs) or an interpreter that
  // cannot be started, 7 when memory is short. Returns the command's exit status.
  int run(std::string_view line) override;
  std::string take_messages() override;

  // Where a command's failure messages go as well, once it has ended: standard error, when
  // that is not the terminal (write_to_standard_error). None: they are only kept. They never
  // reach the run's screen.
  void show_messages(std::function<void(std::string_view)> show) { show_ = std::move(show); }
  // The most of a command's messages that is shown and kept: a command that floods its
  // standard error neither fills the screen's history nor the run's memory.
  static constexpr std::size_t kMostMessageBytes = 4096;

 private:
  std::filesystem::path interpreter();
  std::vector<host::PinnedName> held_pins() const;
  bool is_bundled(const std::filesystem::path& program) const;
  std::optional<int> run_here(std::string_view line, std::string& said);
  void keep(const std::string& said);

  host::DosFileSystem& dos_;
  // What is passed on, without any DOS_PINNED_NAMES or DOS_FILE_SNAPSHOTS: the held files and
  // this run's snapshots go there, in place of any that this program was given.
  std::vector<std::string> environment_;
  std::filesystem::path bundled_;
  std::function<void(bool)> around_command_;
  std::function<void(std::string_view)> show_;
  std::string messages_;
  bool here_ = false;
  std::vector<std::filesystem::path> apart_;
  std::vector<command::FileSnapshot> snapshots_;
  std::vector<host::UniqueFd> snapshot_fds_;  // the snapshots' bytes, open for every command
  std::optional<pkzip::BoardKey> key_;
  std::filesystem::path key_path_;
  std::vector<std::filesystem::path> stamp_folders_;
  // The programs that the lines run here name, each looked for once per run.
  command::ProgramLookups program_lookups_;
};

// Writes a command's messages to standard error as the command wrote them (code page 850,
// CR LF); a standard error that refuses them is no failure of the run.
void write_to_standard_error(std::string_view text);

}  // namespace platform
