#pragma once
// Reading an archive for an update: its end records, its central directory and the layout of its
// members, all checked, reading only the tail, the directory and the local records.
#include <cstdint>
#include <functional>
#include <vector>

#include "pkzip/format/failure.h"
#include "pkzip/reading/central_directory.h"
#include "pkzip/reading/end_records.h"
#include "pkzip/reading/member_layout.h"

namespace pkzip {

struct Archive {
  uint64_t file_size = 0;
  EndRecords end;
  CentralDirectory directory;  // none when the caller showed it already checked

  // Bytes of transfer padding after the comment, which an update drops.
  uint64_t padding() const { return file_size - end.archive_end; }
};

// Members whose local records the caller needs checked in full (the ones it will replace).
using MustCheck = std::function<std::vector<size_t>(const CentralDirectory&)>;

// Whether the caller can show that the file, from the directory that these end records name to
// its end, is exactly what an update wrote a moment ago after it had checked every member (the
// update's own directory, of the members it had read and the ones it added). The directory is
// then neither read nor parsed again, nor the local records: the Archive holds its end records
// and no directory. Anything the caller cannot show is read and checked in full.
using AlreadyChecked = std::function<bool(const EndRecords&)>;

// The archive in the `file_size` bytes open at `fd`, or why it is refused. The member last in
// the file (the one before the directory, where an update writes) is always checked in full.
// When the comment holds an end record that would also make a sound archive, which one is meant
// is unclear and the file is refused. A refused file that a text-mode transfer made of a sound
// archive (a CR put before every LF) is refused as that.
Expected<Archive> read_archive(int fd, uint64_t file_size, const MustCheck& must_check = {},
                               const LayoutLimits& limits = {},
                               const AlreadyChecked& already_checked = {});

}  // namespace pkzip
