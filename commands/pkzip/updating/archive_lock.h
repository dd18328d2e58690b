#pragma once
// Two updates of one archive never interleave: each holds an exclusive lock on the open archive
// from its first read to its last write, and a second one waits for the first.
#include "pkzip/format/failure.h"

namespace pkzip {

// Waits for the exclusive lock on the open file `fd`. The lock goes when the last descriptor of
// that open file is closed (or the process ends, however it ends).
Status lock_archive(int fd);

}  // namespace pkzip
