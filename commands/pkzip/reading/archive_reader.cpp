#include "pkzip/reading/archive_reader.h"

#include <algorithm>
#include <optional>

#include "pkzip/reading/archive_file.h"
#include "pkzip/reading/local_header_prefetch.h"

namespace pkzip {
namespace {

Expected<Archive> read_with_end_record(int fd, uint64_t file_size, uint64_t eocd_offset,
                                       const MustCheck& must_check, const LayoutLimits& limits,
                                       const AlreadyChecked& already_checked) {
  auto end = read_end_records(fd, file_size, eocd_offset);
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

}  // namespace

Expected<Archive> read_archive(int fd, uint64_t file_size, const MustCheck& must_check,
                               const LayoutLimits& limits, const AlreadyChecked& already_checked) {
  auto candidates = find_end_record_candidates(fd, file_size);
  if (!candidates) return candidates.failure();

  std::optional<Archive> found;
  std::optional<Failure> first_failure;
  for (uint64_t eocd_offset : *candidates) {
    auto archive = read_with_end_record(fd, file_size, eocd_offset, must_check, limits,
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

}  // namespace pkzip
