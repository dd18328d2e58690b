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

std::vector<RunLocks::Folder> RunLocks::folders_of(const host::DosFileSystem& dos,
                                                   const stamping::UploadFolder& upload) {
  std::vector<Folder> folders;
  folders.push_back({working_folder(dos), working_folder_name(dos)});
  if (upload.host_path()) folders.push_back({*upload.host_path(), upload.shown()});
  return folders;
}

bool RunLocks::take(ConsoleScreen& screen, const std::vector<Folder>& folders) {
  // Locks taken before by this object are let go first: flock would make it wait for itself.
  held_.clear();
  std::vector<Opened> opened = open_all(folders);
  for (std::size_t i = 0; i < opened.size(); ++i) {
    if (i + 1 < opened.size() && opened[i].id == opened[i + 1].id) continue;
    if (host::stop_signal() != 0) {
      screen.print_line("* Abort!");
      return false;
    }
    if (!wait_for(screen, opened[i])) return false;
    held_.push_back(std::move(opened[i].fd));
  }
  return true;
}

// Each folder that can be opened, in the order of device and inode.
std::vector<RunLocks::Opened> RunLocks::open_all(const std::vector<Folder>& folders) {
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
  return opened;
}

// Takes one folder's lock, waiting for another run's to end; false when a stop came first.
bool RunLocks::wait_for(ConsoleScreen& screen, const Opened& folder) {
  bool waiting = false;
  while (flock(folder.fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) break;  // no locks on this file system: nothing to wait for
    if (!waiting) {
      screen.print("* Wait for the run in " + folder.shown + " to end...");
      waiting = true;
    }
    if (host::stop_signal() != 0) {
      screen.print_line(" Abort!");
      return false;
    }
    if (!waits_) {
      screen.print_line(" Busy!");
      throw FolderInUse{folder.shown};
    }
    pollfd wake{host::stop_wake_fd(), POLLIN, 0};
    ::poll(&wake, wake.fd >= 0 ? 1 : 0, kRetryMs);
  }
  if (waiting) screen.print_line(" Ok!");
  return true;
}

}  // namespace run
