/*
 * Checks, before any archive is touched, that the comment file, the reference file and the
 * publicity file fit together, and words the first problem found as a screen message. The entry
 * point tests the comment first and the publicity file only after it, so one message at most comes
 * back. A restamp's former publicity file has a separate check that the caller asks for. Files are
 * opened read-only through a small owner that closes them on every return path, and open or read
 * errors become empty optionals that the checks turn into messages.
 */
#include "stamping/stamp_checks.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "host/system/code_page.h"
#include "host/system/zip_tail.h"
#include "io/run_error.h"
#include "stamping/command_lines.h"
#include "stamping/publicity_copy.h"

using io::ByteFile;
using io::Files;
using io::RunError;

namespace stamping {

namespace {

using host::kEndRecordSearch;
using host::kEndRecordSignature;

// A file opened for reading only, closed again when the check is done.
class OpenedFile {
 public:
  // The size is taken once here, and the reads below are bounded by it.
  explicit OpenedFile(ByteFile file) : file_(file), size_(static_cast<std::uint64_t>(file.size())) {}
  ~OpenedFile() { file_.close(); }
  // A copy would close the same file a second time, so the object is built in place inside its
  // optional.
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  std::uint64_t size() const { return size_; }
  const ByteFile& file() const { return file_; }

 private:
  ByteFile file_;
  std::uint64_t size_;
};

// The inner try is needed because an object whose constructor throws never runs its destructor:
// the file is then closed by hand. The rethrow lands in the outer catch, so the caller sees one
// kind of failure.
std::optional<OpenedFile> open_for_checks(Files& files, std::string_view dos_name) {
  try {
    ByteFile file = files.open_read_only(dos_name);
    try {
      return std::optional<OpenedFile>(std::in_place, file);
    } catch (const RunError&) {
      file.close();  // its size could not be taken
      throw;
    }
  } catch (const RunError&) {
    return std::nullopt;  // missing, a folder or a device, or unreadable: the check says so
  }
}

// `count` bytes from `offset` on, fewer at the end; nothing when the read fails.
std::optional<std::string> read_bytes(const OpenedFile& file, std::uint64_t offset,
                                      std::size_t count) {
  // An offset at or past the end is an empty result, not a failure, so an empty file still counts
  // as readable.
  if (offset >= file.size()) return std::string();
  std::uint64_t rest = file.size() - offset;
  if (rest < count) count = static_cast<std::size_t>(rest);
  try {
    // read_at counts positions from 1, offsets here count from 0.
    return file.file().read_at(static_cast<int64_t>(offset) + 1, count);
  } catch (const RunError&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_tail(const OpenedFile& file, std::size_t count) {
  std::size_t take = file.size() < count ? static_cast<std::size_t>(file.size()) : count;
  return read_bytes(file, file.size() - take, take);
}

// The window of a file whose last bytes are `tail` (at least 79 of them), as the run reads it.
TailFingerprint::Window window_of(std::string_view tail) {
  // With a 100-byte tail this takes offsets 21 to 97 and leaves the last two bytes out. Under 79
  // bytes the unsigned subtraction would wrap and substr would throw, so callers check the length
  // first.
  return std::string(
      tail.substr(tail.size() - TailFingerprint::kSmallestFile, TailFingerprint::kWindowSize));
}

// Whether `tail`, the last bytes of a file, ends with an end record and its comment (maybe
// followed by transfer padding): the file is an archive.
bool ends_like_an_archive(std::string_view tail) {
  return !host::end_record_candidates(tail).empty();
}

std::string failure(std::string_view what, std::string_view path) {
  return "* ERROR: " + std::string(what) + "!!! (" + host::upper_case(path) + ")";
}

// Returns nothing when the comment can be used. The order matters: size, signature and minimum
// length are tested before any comparison with the reference, and the steps after the comparison
// only choose which message explains a mismatch.
std::optional<std::string> comment_failure(Files& files,
                                           const TailFingerprint::Window& reference_tail,
                                           std::string_view reference_path, bool predict_tail,
                                           std::string* checked_comment) {
  constexpr std::string_view kComment = lines::kCommentFile;
  std::optional<OpenedFile> file = open_for_checks(files, kComment);
  std::optional<std::string> head;
  std::optional<std::string> tail;
  // One byte over the limit is enough to tell a comment that is too long. A file whose Ctrl-Z is
  // byte 65,536 still passes, with a comment of exactly 65,535 bytes.
  if (file) head = read_bytes(*file, 0, StampChecks::kMostCommentBytes + 1);
  if (head) tail = read_tail(*file, TailFingerprint::kSmallestFile);
  // Tail is set only if the open and both reads worked, so this one test covers all three. An
  // empty file gets past it and fails below as too short.
  if (!tail) return failure("comment file not found or access denied", kComment);

  // A view into head, which must outlive it; that is why the caller is given a copy.
  std::string_view comment = StampChecks::stored_comment(*head);
  if (comment.size() > StampChecks::kMostCommentBytes) {
    return failure("comment file over 65,535 bytes", kComment);
  }
  if (comment.find(kEndRecordSignature) != std::string_view::npos) {
    // pkzip refuses such a comment: readers could take it for the archive's end.
    return failure("comment file holds an end record's signature (PK, 5, 6)", kComment);
  }
  std::optional<TailFingerprint::Window> predicted = StampChecks::predicted_window(comment);
  if (!predicted) {
    return failure("comment file under 77 bytes (up to any Ctrl-Z): too short for a stamp",
                   kComment);
  }
  // Without tail prediction the reference file is not compared at all, but the limits above still
  // hold. The caller's string is written only here, so a failed comment leaves it as it was.
  if (!predict_tail || TailFingerprint::same_stamp(*predicted, reference_tail)) {
    if (checked_comment) checked_comment->assign(comment);
    return std::nullopt;
  }

  // This compares the raw end of the comment file, including what follows a Ctrl-Z. Without a
  // Ctrl-Z, a file of 79 bytes or more has the same window as the prediction, so a match would
  // have returned above. The size test also meets window_of's precondition.
  if (tail->size() == TailFingerprint::kSmallestFile &&
      TailFingerprint::same_stamp(window_of(*tail), reference_tail)) {
    return failure("reference file ends past the comment's Ctrl-Z: use an archive stamped with it",
                   reference_path);
  }
  // The reference is opened only to pick the better message; if it can't be opened or read, the
  // general one below is used.
  std::optional<OpenedFile> reference = open_for_checks(files, reference_path);
  std::optional<std::string> reference_end;
  if (reference)
    reference_end = read_tail(*reference, kEndRecordSearch);
  if (reference_end && ends_like_an_archive(*reference_end)) {
    return failure("reference archive stamped with another comment", reference_path);
  }
  return failure("reference file does not end as this comment stamps archives", reference_path);
}

std::optional<std::string> publicity_failure(Files& files, std::string_view publicity_path) {
  try {
    // Signals a refused name by throwing, unlike name_error below, which returns a code.
    files.check_command_path(publicity_path);
  } catch (const RunError&) {
    return failure("publicity file name not allowed in a command line", publicity_path);
  }
  // Its copies take its last three characters for their extension.
  if (publicity_path.size() < 3 ||
      files.name_error(PublicityCopy::copy_name("AAAAAAAA", publicity_path)) !=
          host::DosError::None) {
    // The length is tested first, so copy_name is not called with a path too short to give three
    // characters.
    return failure("publicity file name gives its copies no legal extension", publicity_path);
  }
  std::optional<OpenedFile> file = open_for_checks(files, publicity_path);
  if (!file) return failure("publicity file not found or access denied", publicity_path);
  if (file->size() == 0) return failure("publicity file is empty", publicity_path);
  return std::nullopt;
}

}  // namespace

// The comparison with the current publicity file comes before the plain-file test, so a link
// leading to that file gets the more telling message.
std::optional<std::string> StampChecks::old_publicity_failure(Files& files,
                                                              std::string_view old_path,
                                                              std::string_view publicity_path) {
  try {
    files.check_command_path(old_path);
  } catch (const RunError&) {
    return failure("old publicity file name not allowed in a command line", old_path);
  }
  std::optional<host::DosEntry> old_entry = files.locate(old_path);
  std::optional<host::DosEntry> publicity = files.locate(publicity_path);
  std::error_code ec;
  // Compares the files themselves, so two spellings of one path are caught. With the error code
  // argument a failed comparison gives false instead of throwing, and the later checks decide.
  if (old_entry && publicity && old_entry->exists && publicity->exists &&
      std::filesystem::equivalent(old_entry->host_path, publicity->host_path, ec)) {
    return failure("old publicity file is the board's publicity file: name the former ones",
                   old_path);
  }
  if (!old_entry || !old_entry->exists || !old_entry->is_regular || old_entry->is_link) {
    return failure("old publicity file not found or not a plain file", old_path);
  }
  std::optional<OpenedFile> file = open_for_checks(files, old_path);
  if (!file) return failure("old publicity file not found or access denied", old_path);
  if (file->size() == 0) return failure("old publicity file is empty", old_path);
  return std::nullopt;
}

std::string_view StampChecks::stored_comment(std::string_view file_bytes) {
  return host::up_to_ctrl_z(file_bytes);
}

// Rebuilds just the end of an archive: two length bytes, then at most the last 79 comment bytes. A
// 300-byte comment gives 2C 01 and 79 bytes, 81 in all; the window starts at offset 2, so it holds
// comment bytes only. A 77-byte comment gives 79 in all, and the window is 4D 00 plus the first 75
// comment bytes.
std::optional<TailFingerprint::Window> StampChecks::predicted_window(std::string_view comment) {
  if (comment.size() < TailFingerprint::kWindowSize) return std::nullopt;
  std::string end;
  end += static_cast<char>(comment.size() & 0xFF);
  end += static_cast<char>((comment.size() >> 8) & 0xFF);
  std::size_t keep = comment.size() < TailFingerprint::kSmallestFile
                         ? comment.size()
                         : static_cast<std::size_t>(TailFingerprint::kSmallestFile);
  end += comment.substr(comment.size() - keep);
  return window_of(end);
}

// The checked comment can be filled in even when a message comes back, because the publicity check
// runs after the comment has passed.
std::optional<std::string> StampChecks::first_failure(Files& files,
                                                      const TailFingerprint::Window& reference_tail,
                                                      std::string_view reference_path,
                                                      std::string_view publicity_path,
                                                      bool predict_tail,
                                                      std::string* checked_comment) {
  if (std::optional<std::string> found = comment_failure(files, reference_tail, reference_path,
                                                         predict_tail, checked_comment)) {
    return found;
  }
  return publicity_failure(files, publicity_path);
}

}  // namespace stamping
