#include "pkzip/reading/archive_reader.h"

#include <sys/mman.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "host/system/unique_fd.h"
#include "host/system/write_all.h"
#include "pkzip/format/zip_format.h"
#include "pkzip/reading/archive_file.h"
#include "pkzip/reading/local_header_prefetch.h"

namespace pkzip {
namespace {

Expected<Archive> read_with_end_record(int fd, uint64_t file_size, const EndCandidate& candidate,
                                       const MustCheck& must_check, const LayoutLimits& limits,
                                       const AlreadyChecked& already_checked) {
  auto end = read_end_records(fd, candidate);
  if (!end) return end.failure();
  if (already_checked && already_checked(*end)) {
    Archive archive;
    archive.file_size = file_size;
    archive.end = std::move(*end);
    return archive;
  }

  ReadBuffer bytes(static_cast<size_t>(end->directory_size));
  if (auto read = read_exactly(fd, end->directory_offset, bytes.span()); !read) {
    return read.failure();
  }
  auto directory = CentralDirectory::parse(std::move(bytes), end->entry_count);
  if (!directory) return directory.failure();

  std::vector<size_t> checked = must_check ? must_check(*directory) : std::vector<size_t>{};
  const auto& entries = directory->entries();
  if (!entries.empty()) {
    auto last = std::max_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.local_offset < b.local_offset;
    });
    checked.push_back(static_cast<size_t>(last - entries.begin()));
  }
  prefetch_local_records(fd, *directory, end->directory_offset, checked, limits);
  if (auto layout = check_member_layout(fd, *directory, end->directory_offset, checked, limits);
      !layout) {
    return layout.failure();
  }
  Archive archive;
  archive.file_size = file_size;
  archive.end = std::move(*end);
  archive.directory = std::move(*directory);
  return archive;
}

Expected<Archive> read_checked(int fd, uint64_t file_size, const MustCheck& must_check,
                               const LayoutLimits& limits, const AlreadyChecked& already_checked) {
  auto candidates = find_end_record_candidates(fd, file_size);
  if (!candidates) return candidates.failure();

  std::optional<Archive> found;
  std::optional<Failure> first_failure;
  for (const EndCandidate& candidate : *candidates) {
    auto archive = read_with_end_record(fd, file_size, candidate, must_check, limits,
                                        already_checked);
    if (!archive) {
      if (archive.failure().kind != FailureKind::Refused) return archive.failure();
      if (!first_failure) first_failure = archive.failure();
      continue;
    }
    if (found) {
      return refused(
          "the archive comment holds the end of another archive; which one is meant is unclear");
    }
    found = std::move(*archive);
  }
  if (!found) return *first_failure;
  return std::move(*found);
}

// A text-mode (ASCII) transfer puts a CR before every LF of the file. A file that has LFs, each
// after a CR, and that reads as a sound archive with each such CR taken out again, was one. Past
// a size that is copied to memory, LFs that all follow a CR are taken for the sign alone once
// there are so many that a binary file holds them so by chance once in 2^128 files.
constexpr uint64_t kLargestUndone = 64 * 1024 * 1024;
constexpr uint64_t kSureLineFeeds = 16;

bool damaged_by_text_transfer(int fd, uint64_t file_size) {
  constexpr uint64_t kChunk = 1 << 20;
  std::string chunk;
  // The end record has no LF of its own, and the transfer added at most one CR to each byte
  // after it: without its signature near the end, the file was no archive (a text file, say).
  uint64_t near_end = std::min<uint64_t>(file_size, 2 * kEndSearch);
  if (!read_exactly(fd, file_size - near_end, static_cast<size_t>(near_end), chunk) ||
      chunk.find(kEndRecordSignature) == std::string::npos) {
    return false;
  }
  // Each chunk of the file in turn, with the byte before it; false when a read fails.
  auto each_chunk = [&](const auto& take) {
    char before = 0;
    for (uint64_t at = 0; at < file_size; at += kChunk) {
      size_t length = static_cast<size_t>(std::min(kChunk, file_size - at));
      if (!read_exactly(fd, at, length, chunk)) return false;
      if (!take(std::string_view(chunk), before)) return false;
      before = chunk.back();
    }
    return true;
  };
  // A binary file has LFs of its own; the first one without a CR before it ends the look.
  uint64_t line_feeds = 0;
  bool every_one_after_a_cr = each_chunk([&](std::string_view bytes, char before) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] != '\n') continue;
      if ((i == 0 ? before : bytes[i - 1]) != '\r') return false;
      ++line_feeds;
    }
    return true;
  });
  if (!every_one_after_a_cr || line_feeds == 0) return false;
  if (file_size > kLargestUndone) return line_feeds >= kSureLineFeeds;

  std::string undone;
  undone.reserve(static_cast<size_t>(file_size - line_feeds));
  each_chunk([&](std::string_view bytes, char) {
    for (char c : bytes) {
      if (c == '\n' && !undone.empty() && undone.back() == '\r') {
        undone.back() = '\n';  // the CR that the transfer put before it
      } else {
        undone.push_back(c);
      }
    }
    return true;
  });
  host::UniqueFd copy(::memfd_create("pkzip-undone", MFD_CLOEXEC));
  if (!copy.valid() || !host::write_all(copy.get(), undone)) return false;
  return read_checked(copy.get(), undone.size(), {}, {}, {}).ok();
}

}  // namespace

Expected<Archive> read_archive(int fd, uint64_t file_size, const MustCheck& must_check,
                               const LayoutLimits& limits, const AlreadyChecked& already_checked) {
  auto archive = read_checked(fd, file_size, must_check, limits, already_checked);
  if (!archive && archive.failure().kind == FailureKind::Refused &&
      damaged_by_text_transfer(fd, file_size)) {
    return refused(
        "it was damaged by a text-mode (ASCII) transfer, which put a CR before every LF");
  }
  return archive;
}

}  // namespace pkzip
