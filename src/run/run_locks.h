#pragma once
// One run at a time per upload folder and per working folder: two nodes, or cron and a sysop,
// stamping one folder would each find the same archives unstamped, and two runs in one working
// folder would share its list file.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "host/dos/dos_file_system.h"
#include "host/system/unique_fd.h"
#include "run/console_screen.h"
#include "stamping/upload_folder.h"

namespace run {

class RunLocks {
 public:
  // What take() throws, having printed " Busy!" on the waiting line, when it may not wait: the
  // folder held by another run, by its name on the screen.
  struct FolderInUse {
    std::string shown;
  };
  // Whether take() waits for a folder that another run holds (the default), or throws
  // FolderInUse at once: a hook that must not wait (--no-wait). For the whole process.
  static void wait_for_others(bool wait) { waits_ = wait; }

  // A folder to lock: where it is, and its name on the screen.
  struct Folder {
    std::filesystem::path host_path;
    std::string shown;
  };

  // The working folder and the upload folder (when it is there).
  static std::vector<Folder> folders_of(const host::DosFileSystem& dos,
                                        const stamping::UploadFolder& upload);

  // Locks every folder (flock on the folder itself, opened read-only), always in the order of
  // device and inode, a folder named twice once. A folder held by another run prints
  // "* Wait for the run in NAME to end..." and, once it is this run's, " Ok!" on that line. A
  // folder that cannot be opened is not locked: the listing finds it as it is. False, with
  // " Abort!" ending the waiting line (or "* Abort!" when none was waiting), when a stop signal
  // came before every lock was taken.
  //
  // The locks live as long as this object and die with the process: nothing is left for a
  // later run to clean. The commands inherit them, so a run killed while its command still
  // runs keeps its folders until that command has ended, and the next run never works beside
  // it.
  bool take(ConsoleScreen& screen, const std::vector<Folder>& folders);

 private:
  inline static bool waits_ = true;
  struct Opened {
    host::UniqueFd fd;
    std::tuple<dev_t, ino_t> id;
    std::string shown;
  };
  static std::vector<Opened> open_all(const std::vector<Folder>& folders);
  static bool wait_for(ConsoleScreen& screen, const Opened& folder);

  std::vector<host::UniqueFd> held_;
};

}  // namespace run
