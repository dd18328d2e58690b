#include "pkzip/updating/old_copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include "host/system/code_page.h"
#include "host/system/unique_fd.h"
#include "pkzip/format/zip_format.h"
#include "pkzip/reading/archive_file.h"
#include "pkzip/updating/new_member.h"

namespace pkzip {
namespace {

constexpr size_t kCopyNameCharacters = 8;

Failure cannot_read(const std::string& named, std::string_view why) {
  return {FailureKind::CannotOpen, "cannot read " + named + ": " + std::string(why)};
}

bool is_copy_character(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The two forms of a copy of `file` of `size` bytes: the file then zeros, or the file with its
// last byte made zero then zeros. Empty when the size is out of reach.
struct Forms {
  bool fits = false;
  uint32_t whole_crc = 0;   // the file, then zeros
  uint32_t zeroed_crc = 0;  // its last byte zero, then zeros
};

uLong crc_of(uLong crc, std::string_view bytes) {
  return crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
}

uLong crc_with_zeros(uLong crc, uint64_t zeros) {
  static const std::string kZeros(kMostCopyPadding + 1, '\0');
  return crc_of(crc, std::string_view(kZeros).substr(0, static_cast<size_t>(zeros)));
}

Forms forms_of(const OldPublicity& file, uint64_t size) {
  Forms forms;
  uint64_t length = file.bytes.size();
  if (length == 0 || size < length || size - length > kMostCopyPadding) return forms;
  forms.fits = true;
  uLong start = crc32(0, nullptr, 0);
  forms.whole_crc = static_cast<uint32_t>(crc_with_zeros(crc_of(start, file.bytes), size - length));
  uLong head = crc_of(start, std::string_view(file.bytes).substr(0, file.bytes.size() - 1));
  forms.zeroed_crc = static_cast<uint32_t>(crc_with_zeros(head, size - length + 1));
  return forms;
}

// Whether `data` is one of the two forms of a copy of `file`.
bool is_copy_of(std::string_view data, const OldPublicity& file) {
  size_t length = file.bytes.size();
  if (length == 0 || data.size() < length || data.size() - length > kMostCopyPadding) return false;
  if (data.find_first_not_of('\0', length) != std::string_view::npos) return false;
  std::string_view head = data.substr(0, length - 1);
  if (head != std::string_view(file.bytes).substr(0, length - 1)) return false;
  return data[length - 1] == file.bytes.back() || data[length - 1] == '\0';
}

// A member's data as stored: its local header's name and extra field skipped.
Expected<std::string> stored_data(int fd, const CentralEntry& entry) {
  std::string header;
  if (auto read = read_exactly(fd, entry.local_offset, kLocalHeaderSize, header); !read) {
    return read.failure();
  }
  ByteReader in(std::string_view(header).substr(26));
  uint64_t name_length = in.u16();
  uint64_t extra_length = in.u16();
  std::string data;
  uint64_t at = entry.local_offset + kLocalHeaderSize + name_length + extra_length;
  if (auto read = read_exactly(fd, at, static_cast<size_t>(entry.compressed_size), data); !read) {
    return read.failure();
  }
  return data;
}

// The member's data expanded, at most `most` bytes of it; nothing for a method other than
// stored and deflated, for data that is damaged, or for more than `most` bytes.
std::optional<std::string> expanded(std::string_view stored, uint16_t method, uint64_t most) {
  if (method == kMethodStored) return std::string(stored);
  if (method != kMethodDeflated) return std::nullopt;
  z_stream inflater{};
  if (inflateInit2(&inflater, -MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out(static_cast<size_t>(most) + 1, '\0');
  inflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
  inflater.avail_in = static_cast<uInt>(stored.size());
  inflater.next_out = reinterpret_cast<Bytef*>(out.data());
  inflater.avail_out = static_cast<uInt>(out.size());
  int status = inflate(&inflater, Z_FINISH);
  size_t produced = out.size() - inflater.avail_out;
  inflateEnd(&inflater);
  if (status != Z_STREAM_END || produced > most) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace

Expected<OldPublicity> read_old_publicity(const std::filesystem::path& path,
                                          std::string dos_path) {
  // Read as a file to add is.
  host::UniqueFd fd;
  struct stat st {};
  if (auto opened = open_plain_file(path, dos_path, fd, st); !opened) return opened.failure();
  OldPublicity file;
  if (st.st_size > 0) {
    if (auto read = read_exactly(fd.get(), 0, static_cast<size_t>(st.st_size), file.bytes);
        !read) {
      return cannot_read(dos_path, read.failure().message);
    }
  }
  if (dos_path.size() >= 3) file.extension = host::upper_case(dos_path.substr(dos_path.size() - 3));
  file.named = std::move(dos_path);
  return file;
}

bool has_copy_shape(std::string_view name, std::string_view extension) {
  if (name.size() != kCopyNameCharacters + 1 + extension.size() || extension.size() != 3) {
    return false;
  }
  for (size_t i = 0; i < kCopyNameCharacters; ++i) {
    if (!is_copy_character(name[i])) return false;
  }
  return name[kCopyNameCharacters] == '.' && name.substr(kCopyNameCharacters + 1) == extension;
}

std::vector<OldCopy> copy_candidates(const CentralDirectory& directory,
                                     const std::vector<OldPublicity>& files) {
  std::vector<OldCopy> candidates;
  const CentralEntries& entries = directory.entries();
  for (size_t e = 0; e < entries.size(); ++e) {
    const CentralEntry& entry = entries[e];
    if (entry.flags & (kFlagEncrypted | kFlagStrongEncryption)) continue;
    for (size_t f = 0; f < files.size(); ++f) {
      if (!has_copy_shape(entry.name, files[f].extension)) continue;
      Forms forms = forms_of(files[f], entry.size_uncompressed);
      if (!forms.fits || (entry.crc() != forms.whole_crc && entry.crc() != forms.zeroed_crc)) {
        continue;
      }
      candidates.push_back({e, f});
      break;
    }
  }
  return candidates;
}

Expected<std::vector<OldCopy>> find_old_copies(int fd, const CentralDirectory& directory,
                                               const std::vector<OldPublicity>& files) {
  std::vector<OldCopy> copies;
  for (const OldCopy& candidate : copy_candidates(directory, files)) {
    const CentralEntry& entry = directory.entries()[candidate.entry];
    // Deflate makes no block more than a few bytes longer than what it holds: stored data
    // much longer than the copy is no copy's, and is not read into memory.
    if (entry.compressed_size > entry.size_uncompressed + entry.size_uncompressed / 8 + 64) {
      continue;
    }
    auto data = stored_data(fd, entry);
    if (!data) return data.failure();
    std::optional<std::string> bytes = expanded(*data, entry.method(), entry.size_uncompressed);
    if (!bytes || bytes->size() != entry.size_uncompressed) continue;
    // The same data may be a copy of another of the files (one of the same extension).
    for (size_t f = candidate.file; f < files.size(); ++f) {
      if (has_copy_shape(entry.name, files[f].extension) && is_copy_of(*bytes, files[f])) {
        copies.push_back({candidate.entry, f});
        break;
      }
    }
  }
  return copies;
}

}  // namespace pkzip
