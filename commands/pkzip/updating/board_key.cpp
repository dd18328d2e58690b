/*
 * Loads a 32-byte key from a file, or makes the file from the kernel's random bytes when the path
 * has none. Both public functions go through open_key, which opens the path and hands the
 * descriptor to read_key for the checks and the read. Making a key writes and syncs a temporary
 * file, links it to the final name and removes the temporary one. If another process links first,
 * its key is loaded through the same checks and returned.
 */
#include "pkzip/updating/board_key.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "host/system/unique_fd.h"

namespace pkzip {
namespace {

Failure key_failure(const std::filesystem::path& path, const std::string& why) {
  return {FailureKind::CannotOpen, "the board's key " + path.string() + ": " + why};
}

// Checks the open descriptor, not the path, so the file examined is the file read even if the name
// is changed meanwhile.
Expected<BoardKey> read_key(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return key_failure(path, error_text(errno));
  if (!S_ISREG(st.st_mode)) return key_failure(path, "not a file");
  if (st.st_uid != ::geteuid()) return key_failure(path, "it belongs to another user");
  // Mode 0640 gives 040 here and is refused; 0600 and 0400 give 0.
  if ((st.st_mode & 077) != 0) return key_failure(path, "others may read it (it must be mode 600)");
  BoardKey key;
  if (st.st_size != static_cast<off_t>(key.bytes.size())) {
    return key_failure(path, "not a key (it must hold 32 bytes)");
  }
  ssize_t got = ::pread(fd, key.bytes.data(), key.bytes.size(), 0);
  if (got != static_cast<ssize_t>(key.bytes.size())) {
    return key_failure(path, got < 0 ? error_text(errno) : "cut short");
  }
  return key;
}

// open_error stays 0 when the file opened but read_key refused it, which lets the caller tell a
// missing key from a bad one.
Expected<BoardKey> open_key(const std::filesystem::path& path, int& open_error) {
  // O_NONBLOCK keeps a FIFO at this path from hanging the open before read_key can refuse it.
  host::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  open_error = fd.valid() ? 0 : errno;
  if (!fd.valid()) {
    return key_failure(path, open_error == ELOOP ? "it is a symbolic link" : error_text(open_error));
  }
  return read_key(fd.get(), path);
}

}  // namespace

Expected<BoardKey> load_board_key(const std::filesystem::path& path) {
  int open_error = 0;
  return open_key(path, open_error);
}

Expected<BoardKey> load_or_make_board_key(const std::filesystem::path& path) {
  int open_error = 0;
  auto found = open_key(path, open_error);
  // Only a missing file leads to a new key; one that is refused is reported and left in place.
  if (found || open_error != ENOENT) return found;

  // Made whole under a name of its own, then linked under the key's name without replacing
  // one that another node made meanwhile (that one is then the key).
  BoardKey key;
  // getrandom may be interrupted or return fewer bytes than asked, so each pass continues at got.
  for (size_t got = 0; got < key.bytes.size();) {
    ssize_t n = ::getrandom(key.bytes.data() + got, key.bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return key_failure(path, "no random bytes: " + error_text(errno));
    got += static_cast<size_t>(n);
  }
  std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  std::string made_name = path.filename().string();
  // For "board.key" and process 4711 this builds ".board.key.new-4711", in the same folder because
  // a hard link cannot cross file systems.
  made_name.insert(0, 1, '.');
  made_name += ".new-";
  made_name += std::to_string(::getpid());
  std::filesystem::path made = folder / made_name;
  host::UniqueFd fd(::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return key_failure(path, "cannot make it: " + error_text(errno));
  bool written = ::fchmod(fd.get(), 0600) == 0 &&
                 ::pwrite(fd.get(), key.bytes.data(), key.bytes.size(), 0) ==
                     static_cast<ssize_t>(key.bytes.size()) &&
                 ::fsync(fd.get()) == 0;
  int error = written ? 0 : errno;
  fd.reset();
  if (written && ::link(made.c_str(), path.c_str()) != 0) error = errno;
  ::unlink(made.c_str());
  if (error == EEXIST) return load_board_key(path);
  if (error != 0) return key_failure(path, "cannot make it: " + error_text(error));
  host::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing the folder makes the new name durable; a failure here does not withhold the key.
  if (dir.valid()) (void)::fsync(dir.get());
  return key;
}

}  // namespace pkzip
