#pragma once
// Helpers of pkzip's tests: files, archives made by other tools, and two views of an archive:
// libzip's (an independent reader, with ZIP_CHECKCONS) and the raw bytes of each member.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/system/unique_fd.h"
#include "pkzip/reading/archive_file.h"
#include "pkzip/reading/archive_reader.h"
#include "pkzip/updating/file_writer.h"
#include "pkzip/updating/new_member.h"
#include "support/pass_through_writer.h"

namespace pkzip::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void put(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell command in `folder`, its output thrown away; true when it succeeded.
inline bool shell(const fs::path& folder, const std::string& command) {
  std::string line = "cd '" + folder.string() + "' && (" + command + ") >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

inline bool have_tool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline timespec mtime_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

inline void set_mtime(const fs::path& path, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A member made from bytes, as pkzip makes it from a file.
inline NewMember member_of(const fs::path& folder, const std::string& name,
                           std::string_view bytes) {
  fs::path file = folder / ("member-" + name);
  put(file, bytes);
  auto member = read_new_member(file, name);
  EXPECT_TRUE(member.ok());
  return member.ok() ? std::move(*member) : NewMember{};
}

// What libzip makes of an archive, opened with its consistency checks.
struct LibzipView {
  std::optional<std::string> error;  // why libzip refused it
  std::string comment;
  std::map<std::string, std::string> data;  // member name -> uncompressed bytes, where readable
};

inline LibzipView libzip_view(const fs::path& path, bool read_data = true) {
  LibzipView view;
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    view.error = zip_error_strerror(&error);
    zip_error_fini(&error);
    return view;
  }
  int length = 0;
  if (const char* comment = zip_get_archive_comment(archive, &length, ZIP_FL_ENC_RAW)) {
    view.comment.assign(comment, static_cast<size_t>(length));
  }
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; read_data && i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr || file == nullptr) continue;  // methods or passwords libzip lacks
    std::string bytes;
    char buffer[8192];
    zip_int64_t got = 0;
    bool failed = false;
    while ((got = zip_fread(file, buffer, sizeof buffer)) > 0)
      bytes.append(buffer, static_cast<size_t>(got));
    failed = got < 0;
    zip_fclose(file);
    if (!failed) view.data[name] = bytes;
  }
  zip_discard(archive);
  return view;
}

// Each member's bytes as they lie in the archive: its central header (with the local offset
// blanked, since a move may change it) and its local record up to the next record.
struct RawMember {
  std::string central;
  std::string local;
  bool operator==(const RawMember&) const = default;
};

inline std::optional<std::map<std::string, RawMember>> raw_members(const fs::path& path) {
  host::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  auto archive = read_archive(fd.get(), static_cast<uint64_t>(st.st_size));
  if (!archive) return std::nullopt;
  const auto& entries = archive->directory.entries();
  std::map<uint64_t, uint64_t> next;  // offset -> where the next record starts
  std::vector<uint64_t> offsets;
  for (const auto& e : entries) offsets.push_back(e.local_offset);
  std::sort(offsets.begin(), offsets.end());
  for (size_t k = 0; k < offsets.size(); ++k) {
    next[offsets[k]] = k + 1 < offsets.size() ? offsets[k + 1] : archive->end.directory_offset;
  }
  std::map<std::string, RawMember> out;
  for (const auto& e : entries) {
    RawMember raw;
    raw.central = header_with_offset(archive->directory, e, 0);
    if (!read_exactly(fd.get(), e.local_offset, next[e.local_offset] - e.local_offset, raw.local)) {
      return std::nullopt;
    }
    out[std::string(e.name)] = raw;
  }
  return out;
}

// The fixtures made by other people, when this machine has them.
inline std::optional<fs::path> fixture_folder(const std::string& name) {
  std::vector<fs::path> places;
  if (const char* env = std::getenv("TULVEXA_FIXTURES")) places.emplace_back(fs::path(env) / name);
  fs::path here = fs::path(__FILE__).parent_path();
  places.push_back(here / "../../../shared/fixtures" / name);
  for (const fs::path& place : places) {
    if (fs::is_directory(place)) return place;
  }
  return std::nullopt;
}

}  // namespace pkzip::testing
