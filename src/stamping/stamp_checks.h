#pragma once
// What a stamp needs, checked once before a run changes anything: a comment that pkzip stores
// whole and that gives every stamped archive the reference's tail window, and a publicity file
// that the copy line can copy. Any one missing would make every run add one more publicity
// member to every archive, or stamp them with nothing.
#include <optional>
#include <string>
#include <string_view>

#include "host/system/zip_tail.h"
#include "io/files.h"
#include "stamping/tail_fingerprint.h"

namespace stamping {

class StampChecks {
 public:
  static constexpr std::size_t kMostCommentBytes = host::kMostCommentBytes;

  // What pkzip stores of a comment file: its bytes up to the first Ctrl-Z.
  static std::string_view stored_comment(std::string_view file_bytes);

  // The tail window of every archive whose comment is `comment`: a ZIP ends with its end record,
  // whose last field is the comment's length (2 bytes, little-endian), and the comment. Nothing
  // for a comment under 77 bytes, whose window would take in end record fields that differ from
  // archive to archive.
  static std::optional<TailFingerprint::Window> predicted_window(std::string_view comment);

  // The message of the first need that fails, as the run shows it ("* ERROR: ...!!! (FILE)"),
  // or nothing when a stamp can hold. Reads the comment file, the reference file and the
  // publicity file's entry; changes nothing. `predict_tail`: whether the stamped tail is
  // known before any stamp (the bundled pkzip's); a board's own archiver may store the
  // comment otherwise, and the look at each archive after its stamp guards it then.
  // `checked_comment`, when given, gets the comment as it was checked (the file's bytes up to
  // any Ctrl-Z) once the comment's checks passed.
  static std::optional<std::string> first_failure(io::Files& files,
                                                  const TailFingerprint::Window& reference_tail,
                                                  std::string_view reference_path,
                                                  std::string_view publicity_path,
                                                  bool predict_tail = true,
                                                  std::string* checked_comment = nullptr);

  // The same for a restamp's former publicity file `old_path` (a DOS path): a file that can be
  // read, that is not empty (no copy was ever made of an empty one), that a command line can
  // name, and that is not the board's publicity file itself, whose copies are the new stamp's.
  static std::optional<std::string> old_publicity_failure(io::Files& files,
                                                          std::string_view old_path,
                                                          std::string_view publicity_path);
};

}  // namespace stamping
