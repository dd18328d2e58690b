#pragma once
// A file made ready to become a member: deflated, with its CRC-32, its DOS date and attributes,
// and the records that put it into an archive. It is read whole before the archive is touched,
// so a file that cannot be read changes nothing.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#include "host/system/unique_fd.h"
#include "pkzip/format/failure.h"

namespace pkzip {

struct DosDateTime {
  uint16_t time = 0;  // hours << 11 | minutes << 5 | seconds / 2
  uint16_t date = 0;  // (year - 1980) << 9 | month << 5 | day
};

// The DOS date of a local time; years outside 1980-2107 become the nearest end of that range.
DosDateTime dos_date_time(const std::tm& local);

struct NewMember {
  std::string name;  // as stored: the file's bare DOS name
  DosDateTime modified;
  uint32_t crc = 0;
  uint64_t size = 0;
  std::string deflated;
  uint32_t external_attributes = 0;  // DOS attributes
  dev_t device = 0;                  // of the file it was read from
  ino_t inode = 0;
};

// Reads and deflates the file at `path` as the member `name`. Only a plain file is read: a
// symbolic link, anything but a regular file and a file with other names fail (CannotOpen).
// Opens a file to read into an archive. It may have been sought in an upload folder, where
// another program may have put something else under its name: a link is not followed (its target
// could be any file of the board), a FIFO or a device does not hold the open up, and only a plain
// file of one name is read. A refusal says "cannot read NAMED: why".
Status open_plain_file(const std::filesystem::path& path, const std::string& named,
                       host::UniqueFd& fd, struct stat& st);

Expected<NewMember> read_new_member(const std::filesystem::path& path, std::string name);

// Whether the member needs ZIP64 fields in its local header.
bool needs_zip64_sizes(const NewMember& member);

// Its local header followed by its data.
std::string local_record(const NewMember& member);
// Its central directory header, for a local header at `local_offset`.
std::string central_header(const NewMember& member, uint64_t local_offset);

}  // namespace pkzip
