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
  CentralDirectory directory;
};

// Members whose local records the caller needs checked in full (the ones it will replace).
using MustCheck = std::function<std::vector<size_t>(const CentralDirectory&)>;

// Whether the caller can show that these end records and this directory are exactly those of an
// archive whose members were checked a moment ago (by the update that wrote it); their local
// records are then not read again. Anything it cannot show is checked in full.
using AlreadyChecked = std::function<bool(const EndRecords&, const CentralDirectory&)>;

// The archive in the `file_size` bytes open at `fd`, or why it is refused. The member last in
// the file (the one before the directory, where an update writes) is always checked in full.
// When the comment holds an end record that would also make a sound archive, which one is meant
// is unclear and the file is refused.
Expected<Archive> read_archive(int fd, uint64_t file_size, const MustCheck& must_check = {},
                               const LayoutLimits& limits = {},
                               const AlreadyChecked& already_checked = {});

}  // namespace pkzip
