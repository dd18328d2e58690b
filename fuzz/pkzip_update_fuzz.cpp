// libFuzzer target: the input is an upload. pkzip stamps it the way a run does, in a scratch
// folder of this process (under TULVEXA_FUZZ_SCRATCH, else /dev/shm, else the temporary folder),
// and whatever the bytes, these hold:
//   - pkzip refuses exactly what its reader refuses, plus a comment that holds an end record's
//     signature and a new member whose name several old members have (and may refuse an update
//     that would line up another end record of the upload with the file's new end); it never
//     fails otherwise;
//   - a refusal leaves the file byte for byte as it was, with its date;
//   - an accepted update leaves an archive that pkzip reads again (every local record checked),
//     with the upload's date (-k), the new comment, every old member's central header and local
//     record byte for byte (at the same offset, unless a replaced member made it move down),
//     the new member as README says pkzip adds a file (fuzz/zip_oracle.h checks it field by field
//     from the ZIP format: deflated, dated, made by MS-DOS, its data inflating to the file), and
//     the bytes before the old directory untouched; names compare as DOS compares them;
//   - the archive is the only file left in the folder: no undo journal, no temporary file;
//   - libzip, a reader that no one here wrote, opens the stamped archive (with its consistency
//     checks) whenever it opened the upload, and finds there the old members' data, the new
//     member's bytes and the comment.
// A broken rule aborts with a message saying which, so libFuzzer keeps the input as a crash.
//
// How an input is stamped (adding and setting the comment at once, or as the two command lines
// of a run, replacing a member, only the comment...) follows from the CRC-32 of its bytes.
//
// Most of libFuzzer's changes to an archive break its frame (an inserted byte moves the central
// directory away from where the end record says), so half of them are followed by a refit that
// makes the end records, the members' offsets and the stored members' sizes and CRC-32 fit the
// bytes again: more inputs then get past the end records, into the members and the update.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_rules.h"
#include "host/system/unique_fd.h"
#include "pkzip/format/failure.h"
#include "pkzip/format/zip_format.h"
#include "pkzip/reading/archive_file.h"
#include "pkzip/reading/archive_reader.h"
#include "pkzip/updating/file_writer.h"
#include "pkzip/updating/in_place_update.h"
#include "pkzip/updating/new_member.h"
#include "zip_oracle.h"

namespace {

namespace fs = std::filesystem;
using namespace pkzip;

constexpr timespec kUploadDate{981173106, 0};  // 2001-02-03 04:05:06 UTC
constexpr const char* kUploadName = "UPLOAD.ZIP";
constexpr uint32_t kDosArchive = 0x20;  // the attribute of a file not yet backed up
constexpr const char* kPublicityName = "TVX04217.TXT";
const std::string kPublicity = "Uploaded to the TULVEXA board, 24h, 14k4\r\n" + std::string(37, '\0');
// A board's comment: code page 850 art with ANSI colours and CR LF line ends.
const std::string kBoardComment =
    "\x1b[1;37m\xc9\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xbb\r\n\xba TULVEXA \xba\r\n"
    "\xc8\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xbc\x1b[0m\r\n";

using fuzz_rules::broken;
using fuzz_rules::require;

struct Scratch {
  fs::path folder;
  fs::path archive;
  NewMember publicity;
};

Scratch* g_scratch = nullptr;
// What the updates of this process came to, printed at its end for scripts/fuzz.
uint64_t g_accepted = 0;
uint64_t g_refused = 0;

fs::path scratch_base() {
  if (const char* named = std::getenv("TULVEXA_FUZZ_SCRATCH"); named != nullptr && *named != '\0') {
    return named;
  }
  std::error_code error;
  if (fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

void write_file(const fs::path& path, std::string_view bytes) {
  host::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  require(fd.valid(), "the scratch folder takes a file");
  PosixFileWriter writer;
  require(writer.write_at(fd.get(), bytes, 0) == 0, "the scratch folder takes the upload's bytes");
  timespec times[2] = {{0, UTIME_OMIT}, kUploadDate};
  require(::futimens(fd.get(), times) == 0, "the upload takes its date");
}

Scratch* make_scratch() {
  auto* scratch = new Scratch;
  std::string pattern = (scratch_base() / "pkzip-fuzz-XXXXXX").string();
  require(::mkdtemp(pattern.data()) != nullptr, "a scratch folder can be made");
  scratch->folder = pattern;
  scratch->archive = scratch->folder / kUploadName;

  // The publicity file, zero-padded as a stamp is. Made once; the file goes again at once.
  fs::path source = scratch->folder / "publicity";
  write_file(source, kPublicity);
  auto member = read_new_member(source, kPublicityName);
  require(member.ok(), "the publicity file reads as a member");
  fs::remove(source);
  scratch->publicity = std::move(*member);
  // Its file is gone, and the archive may get its inode: it is not the archive.
  scratch->publicity.device = 0;
  scratch->publicity.inode = 0;
  return scratch;
}

void at_end() {
  std::fprintf(stderr, "pkzip_update_fuzz: %llu updates accepted and checked, %llu refused and left as they were\n",
               static_cast<unsigned long long>(g_accepted), static_cast<unsigned long long>(g_refused));
  if (g_scratch == nullptr) return;
  std::error_code ignored;
  fs::remove_all(g_scratch->folder, ignored);
}

std::string contents(const fs::path& path) {
  host::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  require(fd.valid() && ::fstat(fd.get(), &st) == 0, "the archive is still there");
  std::string bytes;
  require(read_exactly(fd.get(), 0, static_cast<size_t>(st.st_size), bytes).ok(), "the archive reads back");
  return bytes;
}

bool has_upload_date(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec == kUploadDate.tv_sec &&
         st.st_mtim.tv_nsec == kUploadDate.tv_nsec;
}

void require_only_the_archive(const Scratch& scratch) {
  for (const auto& entry : fs::directory_iterator(scratch.folder)) {
    if (entry.path().filename() != kUploadName) {
      broken("pkzip left " + entry.path().filename().string() + " beside the archive");
    }
  }
}

Expected<Archive> read_file_archive(const fs::path& path, const MustCheck& must_check = {},
                                    const LayoutLimits& limits = {}) {
  host::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  require(fd.valid() && ::fstat(fd.get(), &st) == 0, "the archive opens");
  return read_archive(fd.get(), static_cast<uint64_t>(st.st_size), must_check, limits);
}

// pkzip checks the members' data only in small archives. An update copies old members as they
// are, so the archive that it leaves is read back checking data only where the upload's were:
// the damaged data of a large upload may be kept, and a replaced member can make it small.
LayoutLimits limits_as_deep_as(const Archive& before) {
  LayoutLimits defaults;
  uint64_t expanded = 0;
  for (const CentralEntry& entry : before.directory.entries()) {
    expanded = expanded > UINT64_MAX - entry.size_uncompressed ? UINT64_MAX : expanded + entry.size_uncompressed;
  }
  LayoutLimits limits;
  if (before.end.directory_offset > defaults.data_check_region || expanded > defaults.data_check_expanded) {
    limits.data_check_region = 0;
  }
  return limits;
}

std::vector<size_t> members_named(const CentralDirectory& directory, std::string_view name) {
  std::vector<size_t> found;
  const auto& entries = directory.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (oracle::same_dos_name(entries[i].name, name)) found.push_back(i);
  }
  return found;
}

// The old members that the update's members replace: each one's only namesake.
std::vector<size_t> replaced_members(const CentralDirectory& directory, const Update& update) {
  std::vector<size_t> replaced;
  for (const NewMember& member : update.members) {
    std::vector<size_t> named = members_named(directory, member.name);
    if (named.size() == 1) replaced.push_back(named.front());
  }
  return replaced;
}

// What libzip makes of an archive, opened with its consistency checks; nothing when it refuses.
struct LibzipView {
  std::string comment;
  std::map<std::string, std::optional<std::string>> members;  // name -> data, where libzip reads it
};

std::optional<LibzipView> libzip_view(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  require(source != nullptr, "libzip takes a buffer");
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(source);
    return std::nullopt;
  }
  LibzipView view;
  int length = 0;
  if (const char* comment = zip_get_archive_comment(archive, &length, ZIP_FL_ENC_RAW)) {
    view.comment.assign(comment, static_cast<size_t>(length));
  }
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;
    std::optional<std::string> data;
    if (zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0)) {
      std::string read;
      char buffer[8192];
      zip_int64_t got = 0;
      while ((got = zip_fread(file, buffer, sizeof buffer)) > 0) read.append(buffer, static_cast<size_t>(got));
      if (got == 0) data = std::move(read);
      zip_fclose(file);
    }
    view.members[name] = std::move(data);
  }
  zip_discard(archive);
  return view;
}

// Whether libzip read the archive that pkzip read: the same comment and the same member names,
// and no other end record's signature where libzip looks for candidates (the last 65,557 bytes):
// among several, libzip takes the one it likes best, which may be an archive held inside a
// member, with as many members of the same names, and not the one that an update keeps.
bool reads_as_pkzip(const std::optional<LibzipView>& view, const Archive& archive, std::string_view bytes) {
  if (!view || view->comment != archive.end.comment || view->members.size() != archive.directory.entries().size()) {
    return false;
  }
  std::string_view window = bytes.substr(bytes.size() > 65557 ? bytes.size() - 65557 : 0);
  size_t first = window.find(kEndRecordSignature);
  if (first == std::string_view::npos || window.find(kEndRecordSignature, first + 1) != std::string_view::npos) return false;
  for (const CentralEntry& entry : archive.directory.entries()) {
    if (!view->members.contains(std::string(entry.name)) &&
        !(entry.has_unicode_name && view->members.contains(std::string(entry.unicode_name)))) {
      return false;
    }
  }
  return true;
}

// libzip opens a stamped archive whenever it opened the upload, and finds there what it found
// before (but the member that a new one replaced), the new members' bytes and the comment.
void check_with_libzip(std::string_view old_bytes, std::string_view new_bytes, const Archive& before,
                       const Update& update) {
  std::optional<LibzipView> old_view = libzip_view(old_bytes);
  // Where libzip takes other bytes for the upload's end record than pkzip does (an end record in
  // the comment, which libzip's looser reading takes for the real one), the two read different
  // archives, and libzip says nothing about pkzip's.
  if (!reads_as_pkzip(old_view, before, old_bytes)) return;
  std::optional<LibzipView> new_view = libzip_view(new_bytes);
  require(new_view.has_value(), "libzip opens the stamped archive, as it opened the upload");
  require(new_view->comment == (update.comment ? *update.comment : before.end.comment),
          "libzip finds the comment");
  // libzip names a member by its Unicode name field where it has one.
  std::vector<std::string> replaced;
  for (size_t index : replaced_members(before.directory, update)) {
    const CentralEntry& entry = before.directory.entries()[index];
    replaced.emplace_back(entry.name);
    if (entry.has_unicode_name) replaced.emplace_back(entry.unicode_name);
  }
  for (const auto& [name, data] : old_view->members) {
    if (std::find(replaced.begin(), replaced.end(), name) != replaced.end()) continue;
    auto found = new_view->members.find(name);
    require(found != new_view->members.end(), "libzip finds every old member");
    require(!data || found->second == data, "libzip reads an old member's data as before");
  }
  for (const NewMember& member : update.members) {
    auto found = new_view->members.find(member.name);
    require(found != new_view->members.end(), "libzip finds the new member");
    require(found->second == kPublicity, "libzip reads the new member's bytes");
  }
}

// Each member's local record: from its offset up to the next record.
std::string_view local_span(const Archive& archive, std::string_view bytes, const CentralEntry& entry) {
  uint64_t end = archive.end.directory_offset;
  for (const CentralEntry& other : archive.directory.entries()) {
    if (other.local_offset > entry.local_offset && other.local_offset < end) end = other.local_offset;
  }
  return bytes.substr(static_cast<size_t>(entry.local_offset), static_cast<size_t>(end - entry.local_offset));
}

void check_stamped(const Archive& before, std::string_view old_bytes, const Archive& after,
                   std::string_view new_bytes, const Update& update) {
  const std::string& comment = update.comment ? *update.comment : before.end.comment;
  require(after.end.comment == comment, "the archive has the comment it was given");
  require(!before.end.zip64 || after.end.zip64, "an archive with ZIP64 end records keeps them");

  std::vector<char> replaced(before.directory.entries().size(), 0);
  for (size_t index : replaced_members(before.directory, update)) replaced[index] = 1;
  bool moved = std::find(replaced.begin(), replaced.end(), 1) != replaced.end();
  if (update.members.empty()) {
    require(new_bytes.substr(0, static_cast<size_t>(before.end.eocd_offset)) ==
                old_bytes.substr(0, static_cast<size_t>(before.end.eocd_offset)),
            "setting the comment changes nothing before the end record");
  } else if (!moved) {
    require(new_bytes.substr(0, static_cast<size_t>(before.end.directory_offset)) ==
                old_bytes.substr(0, static_cast<size_t>(before.end.directory_offset)),
            "adding a member changes nothing before the old central directory");
  }

  std::map<std::string_view, const CentralEntry*> by_name;
  for (const CentralEntry& entry : after.directory.entries()) by_name[entry.name] = &entry;
  size_t kept = 0;
  const auto& old_entries = before.directory.entries();
  for (size_t i = 0; i < old_entries.size(); ++i) {
    if (replaced[i]) continue;
    ++kept;
    const CentralEntry& old_entry = old_entries[i];
    auto found = by_name.find(old_entry.name);
    if (found == by_name.end()) broken("an old member is missing after the update");
    const CentralEntry& new_entry = *found->second;
    require(oracle::same_header_but_offset(before.directory.header_bytes(old_entry), after.directory.header_bytes(new_entry)),
            "an old member keeps its central header (name, CRC-32, sizes...)");
    require(moved || new_entry.local_offset == old_entry.local_offset,
            "an old member stays where it was when nothing is replaced");
    require(local_span(before, old_bytes, old_entry) == local_span(after, new_bytes, new_entry),
            "an old member keeps its local record byte for byte");
  }
  require(after.directory.entries().size() == kept + update.members.size(),
          "the archive holds its old members and the new ones, no more");

  uint64_t next_offset = before.end.directory_offset;
  for (const NewMember& member : update.members) {
    auto found = by_name.find(member.name);
    if (found == by_name.end()) broken("the new member is missing after the update");
    const CentralEntry& entry = *found->second;
    require(moved || entry.local_offset == next_offset, "a new member goes where the old directory began");
    std::string_view record = local_span(after, new_bytes, entry);
    if (auto fault = oracle::new_member_fault(after.directory.header_bytes(entry), record, member.name, kPublicity,
                                              kUploadDate.tv_sec, kDosArchive, entry.local_offset)) {
      broken("the new member is not what pkzip adds for the publicity file: " + *fault);
    }
    next_offset = entry.local_offset + record.size();
  }
}

// One update of the upload, whose bytes are `old_bytes`, checked against every rule; the archive
// that it left, or nothing when pkzip refused.
std::optional<Archive> update_and_check(const Scratch& scratch, const std::string& old_bytes,
                                        const Update& update) {
  // What the update's reading sees: the member that a new one replaces is checked in full.
  auto must_check = [&](const CentralDirectory& directory) { return replaced_members(directory, update); };
  auto before = read_file_archive(scratch.archive, must_check);
  bool must_refuse = !before.ok() || (update.comment && update.comment->find(kEndRecordSignature) != std::string::npos);
  for (const NewMember& member : update.members) {
    must_refuse = must_refuse || (before.ok() && members_named(before->directory, member.name).size() > 1);
  }

  PosixFileWriter writer;
  auto report = update_archive(writer, scratch.archive, update);
  require_only_the_archive(scratch);
  std::string new_bytes = contents(scratch.archive);
  if (!report) {
    const Failure& failure = report.failure();
    if (failure.kind != FailureKind::Refused) broken("pkzip failed other than by a refusal: " + failure.message);
    // An update that moves a kept comment holding an end record's signature may be refused: that
    // record could come to describe the directory too.
    bool may_refuse = before.ok() && !update.comment && !update.members.empty() &&
                      before->end.comment.find(kEndRecordSignature) != std::string::npos;
    // So may one of an upload that holds another end record's signature before its own end
    // record: that record could come to end where the updated file ends.
    may_refuse = may_refuse || (before.ok() && old_bytes.find(kEndRecordSignature) !=
                                                   old_bytes.rfind(kEndRecordSignature));
    if (!must_refuse && !may_refuse) {
      broken("pkzip refused an archive that its reader accepts: " + failure.message);
    }
    require(new_bytes == old_bytes, "a refusal leaves the archive byte for byte as it was");
    require(has_upload_date(scratch.archive), "a refusal leaves the archive's date");
    ++g_refused;
    return std::nullopt;
  }
  if (must_refuse) {
    broken("pkzip updated an archive that it had to refuse" +
           (before.ok() ? std::string() : ": " + before.failure().message));
  }
  require(report->recovery == Recovery::Nothing && !report->created, "the update found the archive as it was put");
  require(has_upload_date(scratch.archive), "-k keeps the archive's date");

  auto every_member = [](const CentralDirectory& directory) {
    std::vector<size_t> all(directory.entries().size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    return all;
  };
  auto after = read_file_archive(scratch.archive, every_member, limits_as_deep_as(*before));
  if (!after) broken("pkzip refuses the archive that it wrote: " + after.failure().message);
  check_stamped(*before, old_bytes, *after, new_bytes, update);
  check_with_libzip(old_bytes, new_bytes, *before, update);
  ++g_accepted;
  return std::move(*after);
}

// The deletion of the member named `name` from the archive `before` (whose bytes are
// `old_bytes`): the others keep their central headers and local records byte for byte, the
// bytes before the deleted member stay, pkzip reads the result again, and libzip opens it when
// it opened the upload. Gives the archive left.
std::optional<Archive> delete_and_check(const Scratch& scratch, const std::string& old_bytes,
                                        const Archive& before, const std::string& name) {
  std::vector<size_t> named = members_named(before.directory, name);
  PosixFileWriter writer;
  Update update;
  update.keep_date = true;
  update.deletions = {name};
  auto report = update_archive(writer, scratch.archive, update);
  require_only_the_archive(scratch);
  std::string new_bytes = contents(scratch.archive);
  if (named.size() != 1) {
    require(!report.ok(), "a name that is not one member's is refused");
    require(new_bytes == old_bytes, "a refused deletion leaves the archive as it was");
    return std::nullopt;
  }
  if (!report && report.failure().kind == FailureKind::Refused &&
      (before.end.comment.find(kEndRecordSignature) != std::string::npos ||
       old_bytes.find(kEndRecordSignature) != old_bytes.rfind(kEndRecordSignature))) {
    // The kept comment holds an end record's signature, which the deletion would move, or the
    // bytes it keeps hold one that the smaller file's end would line up.
    require(new_bytes == old_bytes, "a refused deletion leaves the archive as it was");
    return std::nullopt;
  }
  if (!report) broken("pkzip failed to delete a member of a sound archive: " + report.failure().message);
  require(has_upload_date(scratch.archive), "-k keeps the archive's date");
  const CentralEntry& gone = before.directory.entries()[named.front()];
  require(new_bytes.substr(0, static_cast<size_t>(gone.local_offset)) ==
              old_bytes.substr(0, static_cast<size_t>(gone.local_offset)),
          "a deletion changes nothing before the deleted member");
  auto every_member = [](const CentralDirectory& directory) {
    std::vector<size_t> all(directory.entries().size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    return all;
  };
  auto after = read_file_archive(scratch.archive, every_member, limits_as_deep_as(before));
  if (!after) broken("pkzip refuses the archive that its deletion left: " + after.failure().message);
  require(after->end.comment == before.end.comment, "a deletion keeps the comment");
  require(after->directory.entries().size() + 1 == before.directory.entries().size(),
          "a deletion takes out one member");
  const auto& old_entries = before.directory.entries();
  const auto& new_entries = after->directory.entries();
  for (size_t i = 0, j = 0; i < old_entries.size(); ++i) {
    if (i == named.front()) continue;
    require(oracle::same_header_but_offset(before.directory.header_bytes(old_entries[i]),
                                           after->directory.header_bytes(new_entries[j])),
            "a member left keeps its central header, in its place in the directory");
    require(local_span(before, old_bytes, old_entries[i]) == local_span(*after, new_bytes, new_entries[j]),
            "a member left keeps its local record byte for byte");
    ++j;
  }
  std::optional<LibzipView> old_view = libzip_view(old_bytes);
  if (reads_as_pkzip(old_view, before, old_bytes)) {
    require(libzip_view(new_bytes).has_value(), "libzip opens the archive after a deletion");
  }
  ++g_accepted;
  return std::move(*after);
}

enum class Stamp { AddWithComment, AddThenComment, Replace, CommentOnly, CommentWithEndSignature, AddThenDelete,
                   Delete };

Stamp stamp_for(uint32_t crc) {
  switch (crc % 18) {
    case 0: case 1: case 2: case 3: case 4: return Stamp::AddWithComment;
    case 5: case 6: case 7: case 8: return Stamp::AddThenComment;
    case 9: case 10: case 11: return Stamp::Replace;
    case 12: case 13: return Stamp::CommentOnly;
    case 14: return Stamp::CommentWithEndSignature;
    case 15: case 16: return Stamp::AddThenDelete;
    default: return Stamp::Delete;
  }
}

// A new member named as one of the upload's members (as it is, or upper-cased), when the
// upload reads as an archive; else the publicity member.
NewMember namesake(const Scratch& scratch, uint32_t crc) {
  NewMember member = scratch.publicity;
  auto archive = read_file_archive(scratch.archive);
  if (!archive || archive->directory.entries().empty()) return member;
  const auto& entries = archive->directory.entries();
  std::string_view name = entries[(crc / 16) % entries.size()].name;
  if (name.empty()) return member;
  member.name = (crc & (1u << 30)) ? oracle::dos_upper(name) : std::string(name);
  return member;
}

// The refit of a changed archive. Reads and writes stay inside the `size` bytes at `data`.
class Refit {
 public:
  Refit(uint8_t* data, size_t size) : d_(data), n_(size) {}

  void run() {
    size_t eocd = find_end_record();
    if (eocd == kNone) return;
    put(eocd + 20, n_ - eocd - kEndSize, 2);
    size_t ends = eocd;
    size_t zip64_end = kNone;
    if (eocd >= kZip64LocatorSize + kZip64EndSize &&
        sig(eocd - kZip64LocatorSize) == kZip64LocatorSignature &&
        sig(eocd - kZip64LocatorSize - kZip64EndSize) == kZip64EndSignature) {
      zip64_end = eocd - kZip64LocatorSize - kZip64EndSize;
      ends = zip64_end;
      put(eocd - kZip64LocatorSize + 8, zip64_end, 8);
    }
    size_t count = 0;
    size_t start = find_directory(ends, count);
    if (start == kNone) return;
    if (zip64_end != kNone) {
      put(zip64_end + 24, count, 8);
      put(zip64_end + 32, count, 8);
      put(zip64_end + 40, ends - start, 8);
      put(zip64_end + 48, start, 8);
    }
    if (get(eocd + 8, 2) != 0xFFFF) put(eocd + 8, count, 2);
    if (get(eocd + 10, 2) != 0xFFFF) put(eocd + 10, count, 2);
    if (get(eocd + 12, 4) != 0xFFFFFFFF) put(eocd + 12, ends - start, 4);
    if (get(eocd + 16, 4) != 0xFFFFFFFF) put(eocd + 16, start, 4);
    if (count <= kMembersRefitted) refit_members(start, count);
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  static constexpr size_t kMembersRefitted = 64;

  uint64_t get(size_t at, size_t width) const {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t{d_[at + i]} << (8 * i);
    return value;
  }
  void put(size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) d_[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  uint32_t sig(size_t at) const { return at + 4 <= n_ ? static_cast<uint32_t>(get(at, 4)) : 0; }

  size_t find_end_record() const {
    if (n_ < kEndSize) return kNone;
    for (size_t at = n_ - kEndSize + 1; at-- > 0 && n_ - at <= kEndSize + 0xFFFF;) {
      if (sig(at) == kEndSignature) return at;
    }
    return kNone;
  }

  // The first central header from which whole headers lead exactly to `ends`.
  size_t find_directory(size_t ends, size_t& count) const {
    for (size_t start = 0; start + kCentralHeaderSize <= ends; ++start) {
      if (sig(start) != kCentralHeaderSignature) continue;
      size_t at = start;
      count = 0;
      while (at + kCentralHeaderSize <= ends && sig(at) == kCentralHeaderSignature) {
        at += kCentralHeaderSize + get(at + 28, 2) + get(at + 30, 2) + get(at + 32, 2);
        ++count;
      }
      if (at == ends) return start;
    }
    if (ends == 0 || sig(0) != kLocalHeaderSignature) {
      count = 0;
      return ends;  // no member: an empty directory right before the end records
    }
    return kNone;
  }

  // Each member's offset becomes that of the local header of its name; a stored member's sizes
  // and CRC-32 become those of the bytes up to the next record.
  void refit_members(size_t directory, size_t count) {
    std::vector<size_t> headers;
    for (size_t at = directory, i = 0; i < count; ++i) {
      headers.push_back(at);
      at += kCentralHeaderSize + get(at + 28, 2) + get(at + 30, 2) + get(at + 32, 2);
    }
    std::vector<size_t> signatures;
    for (size_t at = 0; at + kLocalHeaderSize <= directory; ++at) {
      if (sig(at) == kLocalHeaderSignature) signatures.push_back(at);
    }
    std::vector<size_t> locals;
    for (size_t h : headers) {
      size_t name_length = get(h + 28, 2);
      size_t local = kNone;
      for (size_t at : signatures) {
        if (get(at + 26, 2) == name_length && at + kLocalHeaderSize + name_length <= directory &&
            std::equal(d_ + at + kLocalHeaderSize, d_ + at + kLocalHeaderSize + name_length, d_ + h + kCentralHeaderSize)) {
          local = at;
          break;
        }
      }
      locals.push_back(local);
      if (local != kNone && get(h + 42, 4) != 0xFFFFFFFF) put(h + 42, local, 4);
    }
    for (size_t i = 0; i < headers.size(); ++i) {
      size_t h = headers[i];
      size_t local = locals[i];
      if (local == kNone || get(h + 10, 2) != 0 || get(local + 8, 2) != 0 || (get(h + 8, 2) & 0x09) != 0 ||
          (get(local + 6, 2) & 0x09) != 0 || get(h + 20, 4) == 0xFFFFFFFF || get(local + 18, 4) == 0xFFFFFFFF) {
        continue;  // only stored members without a descriptor, encryption or ZIP64 sizes
      }
      size_t data = local + kLocalHeaderSize + get(local + 26, 2) + get(local + 28, 2);
      size_t end = directory;
      for (size_t other : locals) {
        if (other != kNone && other > local && other < end) end = other;
      }
      if (data > end) continue;
      uint32_t crc = static_cast<uint32_t>(crc32(0, d_ + data, static_cast<uInt>(end - data)));
      for (size_t field : {h + 16, local + 14}) put(field, crc, 4);
      for (size_t field : {h + 20, h + 24, local + 18, local + 22}) put(field, end - data, 4);
    }
  }

  uint8_t* d_;
  size_t n_;
};

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, max_size);
  if (seed % 2 == 1) Refit(data, size).run();
  return size;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_scratch = make_scratch();
  std::atexit(at_end);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Scratch& scratch = *g_scratch;
  std::string upload(reinterpret_cast<const char*>(data), size);
  write_file(scratch.archive, upload);
  uint32_t crc = static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(size)));

  Update update;
  update.keep_date = true;
  switch (stamp_for(crc)) {
    case Stamp::AddWithComment:
      update.members.push_back(scratch.publicity);
      update.comment = kBoardComment;
      update_and_check(scratch, upload, update);
      break;
    case Stamp::AddThenComment:
      // The two command lines of a run: pkzip -k UPLOAD PUBLICITY, then pkzip -k UPLOAD -z.
      update.members.push_back(scratch.publicity);
      if (update_and_check(scratch, upload, update)) {
        Update comment;
        comment.keep_date = true;
        comment.comment = kBoardComment;
        update_and_check(scratch, contents(scratch.archive), comment);
      }
      break;
    case Stamp::Replace:
      update.members.push_back(namesake(scratch, crc));
      update.comment = kBoardComment;
      update_and_check(scratch, upload, update);
      break;
    case Stamp::CommentOnly:
      update.comment = kBoardComment;
      update_and_check(scratch, upload, update);
      break;
    case Stamp::AddThenDelete: {
      // A run takes back the member it has just added: the upload's members come back, and
      // every byte before its central directory.
      auto before = read_file_archive(scratch.archive);
      bool namesake_there = before && !members_named(before->directory, scratch.publicity.name).empty();
      update.members.push_back(scratch.publicity);
      if (auto added = update_and_check(scratch, upload, update); added && !namesake_there) {
        auto taken_back = delete_and_check(scratch, contents(scratch.archive), *added, scratch.publicity.name);
        bool comment_in_the_way = taken_back == std::nullopt &&
                                  added->end.comment.find(kEndRecordSignature) != std::string::npos;
        // Or another end record of the upload that the smaller file's end would line up.
        comment_in_the_way = comment_in_the_way ||
                             (taken_back == std::nullopt &&
                              upload.find(kEndRecordSignature) != upload.rfind(kEndRecordSignature));
        require(taken_back.has_value() || comment_in_the_way, "the member just added can be deleted");
        if (!taken_back) break;
        std::string after = contents(scratch.archive);
        size_t directory = static_cast<size_t>(before->end.directory_offset);
        require(after.substr(0, directory) == upload.substr(0, directory),
                "adding and deleting a member gives back the bytes before the directory");
        require(taken_back->directory.bytes() == before->directory.bytes(),
                "adding and deleting a member gives back the central directory");
      }
      break;
    }
    case Stamp::Delete: {
      auto before = read_file_archive(scratch.archive);
      if (!before || before->directory.entries().empty()) break;
      delete_and_check(scratch, upload, *before, namesake(scratch, crc).name);
      break;
    }
    case Stamp::CommentWithEndSignature:
      update.members.push_back(scratch.publicity);
      update.comment = kBoardComment + std::string(kEndRecordSignature) + std::string(18, '\0');
      update_and_check(scratch, upload, update);
      break;
  }
  fs::remove(scratch.archive);
  return 0;
}
