// Whole writes: a pipe takes a big buffer in pieces, a positional write leaves the file position
// alone, and a device that refuses says why.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "host/system/unique_fd.h"
#include "host/system/write_all.h"
#include "support/scratch_folder.h"

namespace host {
namespace {

std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7 % 251);
  return out;
}

TEST(WriteAll, APipeTakesEveryByteOfMoreThanItHolds) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  const std::string sent = pattern(1 << 20);  // many times a pipe's buffer: short writes
  std::string received;
  std::thread drain([&] {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(reader.get(), buffer, sizeof buffer)) > 0) received.append(buffer, got);
  });
  bool written = write_all(writer.get(), sent);
  writer.reset();
  drain.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(received, sent);
}

TEST(WriteAll, AtAnOffsetLeavesThePositionAsItIs) {
  ScratchFolder scratch;
  scratch.write("F.DAT", "0123456789");
  UniqueFd fd(::open((scratch.path() / "F.DAT").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::lseek(fd.get(), 2, SEEK_SET), 2);
  EXPECT_EQ(write_all_at(fd.get(), "abc", 6), 0);
  EXPECT_EQ(write_all_at(fd.get(), "Z", 12), 0);  // past the end: the gap reads as zeros
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 2);
  EXPECT_EQ(scratch.read("F.DAT"), std::string("012345abc9\0\0Z", 13));
}

TEST(WriteAll, ARefusingDeviceSaysWhy) {
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  errno = 0;
  EXPECT_FALSE(write_all(full.get(), "x"));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(write_all_at(full.get(), "x", 0), ENOSPC);
  UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(write_all_at(read_only.get(), "x", 0), EBADF);
  EXPECT_EQ(write_all_at(-1, "", 0), 0);  // nothing to write asks nothing of the descriptor
}

}  // namespace
}  // namespace host
