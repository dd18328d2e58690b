#pragma once
// Every change that pkzip makes to the file system goes through a FileWriter, so that a test can
// make any one of them fail, or stop the process there, and see what is left.
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace pkzip {

class FileWriter {
 public:
  virtual ~FileWriter() = default;
  // Each returns 0, or the errno value of the failure.

  // All of `bytes` at `offset`.
  [[nodiscard]] virtual int write_at(int fd, std::string_view bytes, uint64_t offset) = 0;
  [[nodiscard]] virtual int truncate(int fd, uint64_t size) = 0;
  // Data and metadata of a file or a folder on the disk.
  [[nodiscard]] virtual int sync(int fd) = 0;
  [[nodiscard]] virtual int set_mtime(int fd, const timespec& mtime) = 0;
  // A new file that must not exist yet, opened for reading and writing.
  [[nodiscard]] virtual int create(const std::filesystem::path& path, mode_t mode, int& fd) = 0;
  // A file without a name in `folder`, which publish() later gives one.
  [[nodiscard]] virtual int create_unnamed(const std::filesystem::path& folder, mode_t mode, int& fd) = 0;
  // Gives an unnamed file the name `path`; EEXIST when that name is taken.
  [[nodiscard]] virtual int publish(int fd, const std::filesystem::path& path) = 0;
  // Renames `from` to `to`; EEXIST when `to` is taken.
  [[nodiscard]] virtual int rename_new(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  [[nodiscard]] virtual int remove(const std::filesystem::path& path) = 0;
};

// The real one: the system calls.
class PosixFileWriter final : public FileWriter {
 public:
  int write_at(int fd, std::string_view bytes, uint64_t offset) override;
  int truncate(int fd, uint64_t size) override;
  int sync(int fd) override;
  int set_mtime(int fd, const timespec& mtime) override;
  int create(const std::filesystem::path& path, mode_t mode, int& fd) override;
  int create_unnamed(const std::filesystem::path& folder, mode_t mode, int& fd) override;
  int publish(int fd, const std::filesystem::path& path) override;
  int rename_new(const std::filesystem::path& from, const std::filesystem::path& to) override;
  int remove(const std::filesystem::path& path) override;
};

}  // namespace pkzip
