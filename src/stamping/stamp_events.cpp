/*
 * Turns a stamp's verdict and the raw output of its commands into text for people. The output
 * arrives in code page 850 with CR LF line ends and is split at the line feeds, trimmed and
 * stripped of blank lines. From there one path keeps the first useful line, still in code page
 * 850, for a screen row, while the other converts and joins all lines in UTF-8 for the log.
 */
#include "stamping/stamp_events.h"

#include "host/system/code_page.h"

namespace stamping {

namespace {

// Lines are cut at the line feed, so the carriage return is still on the end and has to go with
// the blanks.
std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return line;
}

// The first line that the commands said, without pkzip's "pkzip: ARCHIVE: " and its
// "; the file is unchanged", which the verdict says already.
std::string first_words(std::string_view said) {
  // Stops at the first line that isn't blank. For example, "pkzip: C:\UP\A.ZIP: bad header; the
  // file is unchanged" becomes "bad header". The drive's colon doesn't end the path, since no
  // blank follows it.
  while (!said.empty()) {
    std::size_t end = said.find('\n');
    std::string_view line = trimmed(said.substr(0, end));
    said.remove_prefix(end == std::string_view::npos ? said.size() : end + 1);
    if (line.empty()) continue;
    if (line.starts_with("pkzip: ")) {
      // Skips the 7 characters of "pkzip: ". If the text before the next ": " holds a blank it is
      // no path, and the line keeps its prefix.
      std::string_view rest = line.substr(7);
      // The archive's DOS path holds no blank: the first ": " after it ends it.
      if (std::size_t colon = rest.find(": "); colon != std::string_view::npos &&
                                               rest.substr(0, colon).find(' ') == std::string_view::npos) {
        line = rest.substr(colon + 2);
      }
    }
    constexpr std::string_view kUnchanged = "; the file is unchanged";
    if (line.ends_with(kUnchanged)) line.remove_suffix(kUnchanged.size());
    return std::string(line);
  }
  return {};
}

}  // namespace

// Blank lines leave no separator behind: "a", an empty line and "b" give "a / b".
std::string messages_in_english(std::string_view cp850) {
  std::string joined;
  while (!cp850.empty()) {
    std::size_t end = cp850.find('\n');
    std::string_view line = trimmed(cp850.substr(0, end));
    cp850.remove_prefix(end == std::string_view::npos ? cp850.size() : end + 1);
    if (line.empty()) continue;
    if (!joined.empty()) joined += " / ";
    joined += host::cp850_to_utf8(line);
  }
  return joined;
}

std::string check_in_english(std::string_view message) {
  std::string text = host::cp850_to_utf8(message);
  // The 9 characters are the prefix just matched; a message without it, or without the exclamation
  // marks, passes through unchanged.
  if (text.starts_with("* ERROR: ")) text.erase(0, 9);
  if (std::size_t bang = text.find("!!!"); bang != std::string::npos) text.erase(bang, 3);
  return text;
}

// Refusals quote the commands' first words and use a fixed text only when nothing was said. The
// copy's name goes in unconverted, as the result is code page 850.
std::string short_reason(const StampVerdict& verdict) {
  switch (verdict.failure) {
    case StampFailure::None: return {};
    case StampFailure::NoPlainFile: return "no plain file of the folder";
    case StampFailure::NotRecognised: return "its stamp would not be recognised";
    case StampFailure::CopyLeftIn: return verdict.copy_name + " is left in it";
    case StampFailure::LookFailed: return "its stamp could not be read back";
    case StampFailure::AddRefused:
    case StampFailure::CommentRefused:
    case StampFailure::CheckRefused: {
      std::string words = first_words(verdict.said);
      if (!words.empty()) return words;
      return verdict.failure == StampFailure::CommentRefused ? "the comment was refused"
                                                             : "pkzip refused it";
    }
  }
  return {};
}

// The result is UTF-8, so both the commands' output and the copy's name are converted before they
// are joined.
std::string reason_in_english(const StampVerdict& verdict) {
  std::string said = messages_in_english(verdict.said);
  // Adds the commands' words after a colon, or leaves the text without a dangling colon when they
  // said nothing.
  auto with_said = [&](std::string text) { return said.empty() ? text : text + ": " + said; };
  switch (verdict.failure) {
    // Not a failure: the text is the dry run's remark, which may be empty.
    case StampFailure::None: return verdict.note;
    case StampFailure::NoPlainFile:
      return "no plain file of the upload folder by its turn (gone, a folder, a FIFO, a device, "
             "a symbolic link or a file with a second name); nothing was run for it";
    case StampFailure::NotRecognised:
      return with_said("its stamp would not be recognised (it does not end as the reference "
                       "file does); the publicity copy was taken out again");
    case StampFailure::CopyLeftIn:
      return with_said(host::cp850_to_utf8(verdict.copy_name) +
                       " could not be taken out again; the next run takes it out");
    case StampFailure::LookFailed:
      return with_said("its stamped tail could not be read back (a read error); the stamp "
                       "stays recorded beside it and is checked again before the folder's next "
                       "archive is stamped, and by the next run");
    case StampFailure::AddRefused:
    case StampFailure::CommentRefused:
    case StampFailure::CheckRefused:
      return said.empty() ? std::string("no message from the commands") : said;
  }
  return said;
}

}  // namespace stamping
