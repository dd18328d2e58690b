// The local records that pkzip's layout check reads, asked for in one batch when the archive's
// pages are on the disk: which byte ranges, and that the check decides as before, cold or warm.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkzip/format/zip_format.h"
#include "pkzip/reading/archive_reader.h"
#include "pkzip/reading/local_header_prefetch.h"
#include "pkzip/updating/new_member.h"
#include "support/scratch_folder.h"

namespace pkzip {
namespace {

NewMember member(int index, uint64_t data_size) {
  NewMember m;
  m.name = "M" + std::to_string(10000 + index) + ".DAT";
  m.modified = {0x6b3c, 0x5a97};
  m.crc = 0x12345678u + static_cast<uint32_t>(index);
  m.size = data_size;
  m.deflated = std::string(static_cast<size_t>(data_size), static_cast<char>('a' + index % 26));
  return m;
}

struct Built {
  std::string bytes;          // the whole archive
  std::string directory;      // its central directory
  uint64_t directory_offset = 0;
  std::vector<uint64_t> offsets;
};

// An archive of members of these data sizes, one after another; `descriptor` marks members
// whose central header says a data descriptor follows their data (for the ranges only).
Built build(const std::vector<uint64_t>& sizes, const std::vector<bool>& descriptor = {}) {
  Built b;
  for (size_t i = 0; i < sizes.size(); ++i) {
    NewMember m = member(static_cast<int>(i), sizes[i]);
    b.offsets.push_back(b.bytes.size());
    std::string central = central_header(m, b.bytes.size());
    if (i < descriptor.size() && descriptor[i]) central[8] |= static_cast<char>(kFlagDescriptor);
    b.bytes += local_record(m);
    b.directory += central;
  }
  b.directory_offset = b.bytes.size();
  b.bytes += b.directory;
  auto u16 = [&](uint16_t v) { b.bytes.append({static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}); };
  auto u32 = [&](uint32_t v) { u16(static_cast<uint16_t>(v & 0xFFFF)); u16(static_cast<uint16_t>(v >> 16)); };
  u32(0x06054b50);
  u16(0);
  u16(0);
  u16(static_cast<uint16_t>(sizes.size()));
  u16(static_cast<uint16_t>(sizes.size()));
  u32(static_cast<uint32_t>(b.directory.size()));
  u32(static_cast<uint32_t>(b.directory_offset));
  u16(0);
  return b;
}

CentralDirectory directory_of(const Built& b) {
  ReadBuffer bytes(b.directory.size());
  std::memcpy(bytes.data(), b.directory.data(), b.directory.size());
  auto parsed = CentralDirectory::parse(std::move(bytes), b.offsets.size());
  EXPECT_TRUE(parsed) << parsed.failure().message;
  return std::move(*parsed);
}

uint64_t page_down(uint64_t offset) { return offset / 4096 * 4096; }

TEST(LocalRecordRanges, CoverEachRecordTheCheckReadsAndNoMore) {
  struct Case {
    const char* what;
    std::vector<uint64_t> sizes;
    std::vector<bool> descriptor;
    size_t read_budget;
    std::vector<size_t> must_check;
    // Expected ranges as (index of the member whose header starts it, end offset); an end of 0
    // means the page after that header's first read.
    std::vector<std::pair<size_t, uint64_t>> expected;
  };
  const uint64_t big = 300'000;
  const Case cases[] = {
      {"members far apart: one range per header, a page each", {big, big, big}, {}, 1024, {},
       {{0, 0}, {1, 0}, {2, 0}}},
      {"members close together: one range over all of them", {100, 100, 100, 70'000}, {}, 1024,
       {}, {{0, 0}}},
      {"a data descriptor: its bytes before the next record as well", {big, big}, {false, true},
       1024, {}, {{0, 0}, {1, 0}, {SIZE_MAX, 0}}},
      {"the read budget: the first members in file order, and those that must be checked",
       {big, big, big, big, big}, {}, 2, {4}, {{0, 0}, {1, 0}, {4, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = build(c.sizes, c.descriptor);
    CentralDirectory directory = directory_of(b);
    LayoutLimits limits;
    limits.read_budget = c.read_budget;
    std::vector<ByteRange> got = local_record_ranges(directory, b.directory_offset, c.must_check, limits);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start % 4096, 0u);
      EXPECT_EQ(got[i].end % 4096, 0u);
      EXPECT_LE(got[i].end, (b.directory_offset + 4095) / 4096 * 4096);
      auto [member_index, end] = c.expected[i];
      if (member_index == SIZE_MAX) {
        // The descriptor's range ends where the directory begins, after the last member.
        EXPECT_LT(got[i].start, b.directory_offset);
        EXPECT_GE(got[i].end, b.directory_offset);
        continue;
      }
      uint64_t header = b.offsets[member_index];
      EXPECT_EQ(got[i].start, page_down(header));
      EXPECT_GE(got[i].end, header + 512);
      if (end != 0) {
        EXPECT_EQ(got[i].end, end);
      }
    }
  }
  // The layout check reads such an archive whole in one read: nothing to ask for.
  Built small = build({100, 100});
  EXPECT_TRUE(local_record_ranges(directory_of(small), small.directory_offset, {}, {}).empty());
}

// Writes the archive, syncs it and has the kernel drop its pages, as a night's uploads are.
int cold_file(const std::filesystem::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(::fsync(fd), 0);
  EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  return fd;
}

TEST(LocalRecordPrefetch, TheCheckDecidesAsBeforeColdOrWarm) {
  ScratchFolder scratch;
  std::vector<uint64_t> sizes(40, 200'000);
  Built sound = build(sizes);
  Built damaged = sound;
  damaged.bytes[sound.offsets[25] + kLocalHeaderSize] ^= 0x20;  // a name in a local header
  for (const auto& [what, archive, accepted] :
       {std::tuple{"sound", &sound, true}, std::tuple{"a local header damaged", &damaged, false}}) {
    SCOPED_TRACE(what);
    int fd = cold_file(scratch / "A.ZIP", archive->bytes);
    CentralDirectory directory = directory_of(*archive);
    std::vector<ByteRange> ranges = local_record_ranges(directory, archive->directory_offset, {}, {});
    auto read = read_archive(fd, archive->bytes.size());
    EXPECT_EQ(static_cast<bool>(read), accepted) << (read ? "" : read.failure().message);
    // A sound archive's check read every record: now the look finds them all in memory (the
    // damaged one's check stopped at the damage, and what it asked for may still be on its way).
    if (accepted) {
      EXPECT_FALSE(ranges_not_in_memory(fd, ranges));
    }
    auto again = read_archive(fd, archive->bytes.size());
    EXPECT_EQ(static_cast<bool>(again), accepted);
    ::close(fd);
  }
}

}  // namespace
}  // namespace pkzip
