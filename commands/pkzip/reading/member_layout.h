#pragma once
// Where the members lie in the file, checked against their local headers: the members and the
// central directory must fill the file from its first byte, one after another, with nothing
// between them and nothing shared.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pkzip/format/failure.h"
#include "pkzip/reading/central_directory.h"

namespace pkzip {

struct LayoutLimits {
  // Reads of local records spent on members beyond those that must be checked, and the bytes
  // they may copy: a read is a small window, growing while records follow each other closely.
  // A read costs about what copying a few KiB does, so these bound the check of an archive of
  // tens of thousands of members, large or small, while every member of the usual archive (a
  // thousand or so large members, or a few MB of small ones) is checked.
  size_t read_budget = 1024;
  uint64_t read_bytes_budget = 2 * 1024 * 1024;
  // Archives whose members take at most this many bytes are read whole, and then every stored
  // or deflated member's data is checked against its CRC-32 and size as well.
  uint64_t data_check_region = 64 * 1024;
  uint64_t data_check_expanded = 8 * 1024 * 1024;
};

// Checks the members of `directory` (whose bytes start at `directory_offset`).
//
// From the central directory alone, for every member: local header offsets distinct, the
// first member at offset 0, and each member's header, name and data fitting before the next
// member (or the directory). Then, for the members listed in `must_check` (indexes into the
// directory) and for as many others as the read budget allows, in file order: the local
// header's signature, name, Unicode name, method, date, the flags that matter, CRC-32 and sizes
// (or zeros with a data descriptor), a sound extra block, and data (with its descriptor, which
// must agree with the directory) that ends exactly where the next record begins.
Status check_member_layout(int fd, const CentralDirectory& directory, uint64_t directory_offset,
                           const std::vector<size_t>& must_check, const LayoutLimits& limits);

}  // namespace pkzip
