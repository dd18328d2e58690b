#include "run/run_locks.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "host/system/code_page.h"
#include "host/system/stop_signals.h"

namespace run {

namespace {

// How often a waiting run tries the lock again; a stop signal ends the wait at once.
constexpr int kRetryMs = 20;

// The host folder that a DOS folder (ending in "\") names; nothing when it is none.
std::optional<std::filesystem::path> host_folder(host::DosFileSystem& dos,
                                                 std::string_view dos_folder) {
  std::string name(dos_folder);
  while (!name.empty() && name.back() == '\\') name.pop_back();
  bool drive_only = name.size() == 2 && name[1] == ':';
  if (name.empty() || drive_only) {
    char drive = drive_only ? host::upper_case(name[0]) : dos.current_drive();
    if (!dos_folder.empty() && dos_folder.back() == '\\') return dos.drives().root(drive);
    return dos.current_folder(drive);
  }
  host::Result<host::DosEntry> entry = dos.locate(name);
  if (!entry || !entry->exists || !entry->is_directory) return std::nullopt;
  return entry->host_path;
}

std::string shown_name(std::string_view dos_folder) {
  std::string name = host::upper_case(dos_folder);
  bool root = name.size() <= 1 || (name.size() == 3 && name[1] == ':');
  if (!root && name.back() == '\\') name.pop_back();
  return name;
}

// The folder where relative names live: the list file, the publicity copies.
std::filesystem::path working_folder(const host::DosFileSystem& dos) {
  return dos.current_folder(dos.current_drive()).value_or(std::filesystem::current_path());
}

std::string working_folder_name(const host::DosFileSystem& dos) {
  std::string name = std::string(1, dos.current_drive()) + ":\\";
  host::DriveMap::Place place = dos.drives().place(working_folder(dos));
  std::string relative = place.directory.generic_string();
  std::replace(relative.begin(), relative.end(), '/', '\\');
  return host::upper_case(name + relative);
}

}  // namespace

std::vector<RunLocks::Folder> RunLocks::folders_of(host::DosFileSystem& dos,
                                                   std::string_view zip_directory) {
  std::vector<Folder> folders;
  folders.push_back({working_folder(dos), working_folder_name(dos)});
  if (std::optional<std::filesystem::path> upload = host_folder(dos, zip_directory)) {
    folders.push_back({*upload, shown_name(zip_directory)});
  }
  return folders;
}

bool RunLocks::take(ConsoleScreen& screen, const std::vector<Folder>& folders) {
  // Locks taken before by this object are let go first: flock would make it wait for itself.
  held_.clear();
  struct Opened {
    host::UniqueFd fd;
    std::tuple<dev_t, ino_t> id;
    std::string shown;
  };
  std::vector<Opened> opened;
  for (const Folder& folder : folders) {
    // Not close-on-exec: the commands hold the lock too (see the header).
    host::UniqueFd fd(::open(folder.host_path.c_str(), O_RDONLY | O_DIRECTORY));
    struct stat info {};
    if (!fd.valid() || fstat(fd.get(), &info) != 0) continue;
    opened.push_back({std::move(fd), {info.st_dev, info.st_ino}, folder.shown});
  }
  // The upload folder's name wins when both are one folder: that is the one runs share.
  std::stable_sort(opened.begin(), opened.end(),
                   [](const Opened& a, const Opened& b) { return a.id < b.id; });
  for (std::size_t i = 0; i < opened.size(); ++i) {
    if (i + 1 < opened.size() && opened[i].id == opened[i + 1].id) continue;

    if (host::stop_signal() != 0) {
      screen.print_line("* Abort!");
      return false;
    }
    bool waiting = false;
    while (flock(opened[i].fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) break;  // no locks on this file system: nothing to wait for
      if (!waiting) {
        screen.print("* Wait for the run in " + opened[i].shown + " to end...");
        waiting = true;
      }
      if (!waits_) {
        screen.print_line(" Busy!");
        throw FolderInUse{opened[i].shown};
      }
      if (host::stop_signal() != 0) {
        screen.print_line(" Abort!");
        return false;
      }
      pollfd wake{host::stop_wake_fd(), POLLIN, 0};
      ::poll(&wake, wake.fd >= 0 ? 1 : 0, kRetryMs);
    }
    if (waiting) screen.print_line(" Ok!");
    held_.push_back(std::move(opened[i].fd));
  }
  return true;
}

}  // namespace run
