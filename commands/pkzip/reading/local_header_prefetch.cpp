#include "pkzip/reading/local_header_prefetch.h"

#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "pkzip/format/zip_format.h"

namespace pkzip {
namespace {

constexpr uint64_t kPage = 4096;
// The layout check's first read of a record is a window of this size (member_layout.cpp).
constexpr uint64_t kFirstRead = 512;
// Ranges this close are asked for as one: a few pages more cost the disk less than a request
// of their own.
constexpr uint64_t kMergeGap = 4 * kPage;
// How many ranges are looked at to tell whether the archive is in memory.
constexpr size_t kProbes = 8;

uint64_t page_down(uint64_t offset) { return offset / kPage * kPage; }
uint64_t page_up(uint64_t offset) { return (offset + kPage - 1) / kPage * kPage; }

}  // namespace

std::vector<ByteRange> local_record_ranges(const CentralDirectory& directory,
                                           uint64_t directory_offset,
                                           const std::vector<size_t>& must_check,
                                           const LayoutLimits& limits) {
  std::vector<ByteRange> wanted;
  // The check reads such an archive whole, in one read.
  if (directory_offset <= limits.data_check_region) return wanted;
  const CentralEntries& entries = directory.entries();
  const std::vector<uint32_t>& order = directory.file_order();
  auto add_record = [&](size_t k) {
    const CentralEntry& c = entries[order[k]];
    uint64_t next = k + 1 < order.size() ? entries[order[k + 1]].local_offset : directory_offset;
    next = std::min(next, directory_offset);
    if (c.local_offset >= next) return;  // the check refuses it from the directory alone
    uint64_t header = kLocalHeaderSize + c.name.size() + c.extra_block().size() + 64;
    uint64_t end = std::min(next, c.local_offset + std::max(kFirstRead, header));
    wanted.push_back({c.local_offset, end});
    if ((c.flags & kFlagDescriptor) && next >= c.local_offset + 24) {
      wanted.push_back({next - 24, next});
    }
  };
  for (size_t index : must_check) {
    if (index >= entries.size()) continue;
    auto at = std::lower_bound(order.begin(), order.end(), entries[index].local_offset,
                               [&](uint32_t e, uint64_t offset) {
                                 return entries[e].local_offset < offset;
                               });
    if (at != order.end()) add_record(static_cast<size_t>(at - order.begin()));
  }
  size_t extra_records = 0;
  for (size_t k = 0; k < order.size() && extra_records < limits.read_budget; ++k, ++extra_records) {
    add_record(k);
  }
  std::sort(wanted.begin(), wanted.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });

  std::vector<ByteRange> ranges;
  // The bytes that the check's own reads would copy, which its byte budget bounds: past that
  // it stops reading, and so does this.
  uint64_t read_bytes = 0;
  uint64_t most_bytes = limits.read_bytes_budget + kFirstRead * must_check.size();
  for (const ByteRange& range : wanted) {
    ByteRange pages{page_down(range.start), std::min(page_up(range.end), page_up(directory_offset))};
    if (!ranges.empty() && pages.start <= ranges.back().end + kMergeGap) {
      read_bytes += range.end - std::max(range.start, std::min(range.end, ranges.back().end));
      ranges.back().end = std::max(ranges.back().end, pages.end);
    } else {
      read_bytes += range.end - range.start;
      ranges.push_back(pages);
    }
    if (read_bytes >= most_bytes) break;
  }
  return ranges;
}

bool ranges_not_in_memory(int fd, const std::vector<ByteRange>& ranges) {
  if (ranges.empty()) return false;
  size_t probes = std::min(kProbes, ranges.size());
  for (size_t i = 0; i < probes; ++i) {
    // Spread from the first range to the last.
    size_t at = probes == 1 ? 0 : i * (ranges.size() - 1) / (probes - 1);
    char byte = 0;
    iovec vector{&byte, 1};
    ssize_t got = ::preadv2(fd, &vector, 1, static_cast<off_t>(ranges[at].start), RWF_NOWAIT);
    if (got >= 0) continue;
    if (errno == EINTR) continue;
    // EAGAIN: the page is on the disk. A kernel or file system that cannot say so is taken
    // as cold: asking for pages in memory costs little, waiting for them one by one a lot.
    return true;
  }
  return false;
}

void prefetch_local_records(int fd, const CentralDirectory& directory, uint64_t directory_offset,
                            const std::vector<size_t>& must_check, const LayoutLimits& limits) {
  std::vector<ByteRange> ranges = local_record_ranges(directory, directory_offset, must_check, limits);
  if (!ranges_not_in_memory(fd, ranges)) return;
  for (const ByteRange& range : ranges) {
    // The reads that follow fetch what the hint did not; its failure changes nothing.
    (void)::posix_fadvise(fd, static_cast<off_t>(range.start),
                          static_cast<off_t>(range.end - range.start), POSIX_FADV_WILLNEED);
  }
}

}  // namespace pkzip
