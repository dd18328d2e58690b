#pragma once
// The local records that the layout check reads, asked of the kernel in one batch when the
// archive is not in memory.
//
// The layout check reads each member's local header (and the data descriptor after its data)
// one small read at a time. From the page cache such a read costs a microsecond or two; from the
// disk, each one waits for the disk alone, about a thousand waits in a row for an archive of a
// thousand large members. Asked for all at once, the disk serves them side by side, and the
// check's reads then find the pages in memory.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pkzip/reading/central_directory.h"
#include "pkzip/reading/member_layout.h"

namespace pkzip {

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;  // one past the last byte
  bool operator==(const ByteRange&) const = default;
};

// The page-aligned ranges that hold the local records the check reads, in file order, ranges
// that touch or lie close together made one, and never past `directory_offset`: for every
// member in file order up to the check's read budget, the bytes of its first read, and the
// data descriptor's bytes before the next record for a member that has one; then the members
// of `must_check`, wherever they lie. Nothing for an archive that the check reads whole anyway.
std::vector<ByteRange> local_record_ranges(const CentralDirectory& directory,
                                           uint64_t directory_offset,
                                           const std::vector<size_t>& must_check,
                                           const LayoutLimits& limits);

// Whether some of the pages of these ranges are not in memory: a look at a few of them that
// never waits for the disk.
bool ranges_not_in_memory(int fd, const std::vector<ByteRange>& ranges);

// Asks for the pages of every range (posix_fadvise, WILLNEED) when some of them are not in
// memory; does nothing for an archive whose pages are there. Only a hint: the check reads and
// verifies every byte as before, whatever the kernel does with it.
void prefetch_local_records(int fd, const CentralDirectory& directory, uint64_t directory_offset,
                            const std::vector<size_t>& must_check, const LayoutLimits& limits);

}  // namespace pkzip
