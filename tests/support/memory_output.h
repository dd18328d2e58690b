#pragma once
// A stream that keeps what is written to it in memory: what a screen sends to redirected
// output, to be read back byte for byte.
#include <cstdio>
#include <cstdlib>
#include <string>

class MemoryOutput {
 public:
  MemoryOutput() : file_(open_memstream(&buffer_, &size_)) {}
  ~MemoryOutput() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(buffer_);
  }
  MemoryOutput(const MemoryOutput&) = delete;
  MemoryOutput& operator=(const MemoryOutput&) = delete;

  std::FILE* file() const { return file_; }
  // Everything written so far.
  std::string bytes() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};
