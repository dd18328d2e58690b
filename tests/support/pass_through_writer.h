#pragma once
// pkzip's real file writer behind a class that a test derives from to change or watch one or
// two of its calls; the others go to the system as pkzip makes them.
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "pkzip/updating/file_writer.h"

namespace pkzip::testing {

class PassThroughWriter : public FileWriter {
 public:
  int write_at(int fd, std::string_view bytes, uint64_t offset) override {
    return real_.write_at(fd, bytes, offset);
  }
  int truncate(int fd, uint64_t size) override { return real_.truncate(fd, size); }
  int sync(int fd) override { return real_.sync(fd); }
  int set_mtime(int fd, const timespec& mtime) override { return real_.set_mtime(fd, mtime); }
  int create(const std::filesystem::path& path, mode_t mode, int& fd) override {
    return real_.create(path, mode, fd);
  }
  int create_unnamed(const std::filesystem::path& folder, mode_t mode, int& fd) override {
    return real_.create_unnamed(folder, mode, fd);
  }
  int publish(int fd, const std::filesystem::path& path) override {
    return real_.publish(fd, path);
  }
  int rename_new(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return real_.rename_new(from, to);
  }
  int remove(const std::filesystem::path& path) override { return real_.remove(path); }

 private:
  PosixFileWriter real_;
};

}  // namespace pkzip::testing
