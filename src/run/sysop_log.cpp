/*
 * Writes a run's events to a log file, one line each, marked with the local time and a run id.
 * start() and upload_folder() build the start line, and the first event to be logged writes it, so
 * it stands ahead of the others. Archive events raise counters and stopped() stores its words,
 * both kept for the end line that summary() writes. Names and messages pass through one_line(),
 * DOS text after conversion from code page 850, so that a name cannot break a line in two. With no
 * file open the counting goes on and nothing is written.
 */
#include "run/sysop_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>

#include "host/system/code_page.h"
#include "settings/config_file.h"
#include "stamping/run_journal.h"

using stamping::ArchiveInHand;
using stamping::StampOutcome;
using stamping::StampStep;
using stamping::StampVerdict;
using stamping::StopCause;
using stamping::UploadFolder;

namespace run {

namespace {

// The length of the UTF-8 sequence that starts `text`, or 0 when it is none (overlong forms,
// surrogates and values past U+10FFFF included).
std::size_t utf8_length(std::string_view text) {
  // Needs at least one byte in `text`; one_line() calls it only while bytes are left. The cast
  // keeps bytes from 80 up from turning negative.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  // C0 and C1 could only start overlong forms, and F5 and up would pass U+10FFFF, so neither range
  // counts as a lead byte. A continuation byte, 80 to BF, cannot start a sequence either.
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2
                     : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  // A sequence cut off by the end of the text counts as none, which also keeps the loop below
  // within bounds.
  if (length == 0 || length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  // The second byte decides these cases: E0 80 80 is an overlong form and ED A0 80 a surrogate,
  // while ED 9F BF, which is U+D7FF, passes.
  if (length == 3 && ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) >= 0xA0))) return 0;
  if (length == 4 && ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) >= 0x90))) return 0;
  return length;
}

// Eight hex digits with leading zeros, so 1F2E becomes "00001f2e". The id tells apart the lines of
// runs that write to the same log.
std::string drawn_run_id() {
  std::random_device device;
  char id[9];
  std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(device()));
  return id;
}

// "SIGTERM": the name of a stop signal, for the end line.
std::string signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    default: return "signal " + std::to_string(signal);
  }
}

}  // namespace

// Returns an empty string on success, else the system's reason; `log` is left as it was when the
// open fails.
std::string SysopLog::open(const std::filesystem::path& path, SysopLog& log) {
  // Not blocking: a FIFO with no reader is refused at once instead of holding the run.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                  0644);
  if (fd < 0) return std::strerror(errno);
  // The flag was wanted for the open alone. Left on, a write to a full pipe would fail at once and
  // lose the line instead of waiting.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  log.write_to(host::UniqueFd(fd));
  return {};
}

// The clock is passed in, so the time on the lines can be set by the caller; an empty run id asks
// for a random one.
SysopLog::SysopLog(std::function<std::time_t()> now, std::string run_id)
    : now_(std::move(now)), run_id_(run_id.empty() ? drawn_run_id() : std::move(run_id)) {}

std::string SysopLog::local_time(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[40];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string stamp(text, length);
  // strftime gives +0100; ISO 8601's extended form, which the date part uses, is +01:00.
  if (stamp.size() >= 5) stamp.insert(stamp.size() - 2, ":");
  return stamp;
}

// Keeps valid UTF-8 and turns control characters and stray bytes into visible escapes: a line feed
// becomes \x0A and a lone FF becomes \xFF. The result therefore holds no line end, which
// write_line() relies on for one event per line.
std::string SysopLog::one_line(std::string_view bytes) {
  std::string safe;
  while (!bytes.empty()) {
    std::size_t length = utf8_length(bytes);
    unsigned char c = static_cast<unsigned char>(bytes[0]);
    if (length == 0 || (length == 1 && (c < 32 || c == 127))) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      safe += escaped;
      // An invalid byte has length 0; setting 1 makes the loop move on, and the bytes after it are
      // judged afresh.
      length = 1;
    } else {
      safe += bytes.substr(0, length);
    }
    bytes.remove_prefix(length);
  }
  return safe;
}

// Only prepares the line, so that upload_folder() can still add to it. A run that ends before the
// folder is known gets the short form.
void SysopLog::start(std::string_view version, const std::filesystem::path& working_folder) {
  start_line_ = "start tulvexa " + std::string(version) + ", working folder " +
                one_line(working_folder.string());
}

// Each event calls this before its own line. The flag is set before writing, so the start line is
// tried once even if the write fails.
void SysopLog::start_if_not_yet() {
  if (started_) return;
  started_ = true;
  write_line(start_line_);
}

// Names the archive by host path with the DOS name in brackets. Before its file is known, the DOS
// path stands in for the host path.
std::string SysopLog::archive_words(const ArchiveInHand& archive) {
  std::string where = archive.file ? archive.file->host_path.string()
                                   : host::cp850_to_utf8(archive.path);
  std::string name = archive.file ? archive.file->dos_name : archive.name;
  return one_line(where) + " (" + one_line(host::cp850_to_utf8(name)) + ")";
}

void SysopLog::upload_folder(const UploadFolder& folder) {
  // Once the start line is out it cannot be extended, so a later call changes nothing.
  if (started_) return;
  std::string host = folder.host_path() ? folder.host_path()->string() : std::string();
  start_line_ += ", upload folder " + one_line(host::cp850_to_utf8(folder.typed())) + " (";
  // The form the commands' messages may name it by, where that is another.
  if (folder.short_form() != folder.shown()) {
    start_line_ += one_line(host::cp850_to_utf8(folder.short_form())) + ", ";
  }
  start_line_ += one_line(host) + ")";
  start_if_not_yet();
}

void SysopLog::configuration_missing() {
  start_if_not_yet();
  write_line("stopped: " + std::string(settings::ConfigFile::kName) +
             " is missing or empty in the working folder");
}

void SysopLog::check_failed(std::string_view message) {
  start_if_not_yet();
  write_line("stopped: " + one_line(stamping::check_in_english(message)));
}

void SysopLog::record_set_aside(const UploadFolder& folder, const std::filesystem::path& aside) {
  start_if_not_yet();
  write_line("stamp record in " + one_line(host::cp850_to_utf8(folder.shown())) +
             " not sealed by this board: " +
             (aside.empty() ? std::string("left as it is (dry run)")
                            : "set aside as " + one_line(aside.string())));
}

void SysopLog::stopped_stamp(StampStep step, std::string_view archive_dos_path, bool finished) {
  start_if_not_yet();
  // Reuses the screen's message: its leading "* " and trailing dots are dropped, and the outcome
  // is put in their place. The message must be at least two characters long, or substr() throws.
  std::string what = one_line(host::cp850_to_utf8(
      stamping::StoppedRun::message(step, archive_dos_path).substr(2)));  // "* " off
  if (what.ends_with("...")) what.resize(what.size() - 3);
  write_line(what + (dry_run_ ? ": left as it is (dry run)" : finished ? ": done" : ": failed, left for the next run"));
}

void SysopLog::no_archives(const UploadFolder& folder) {
  start_if_not_yet();
  write_line("no archives in " + one_line(host::cp850_to_utf8(folder.shown())));
}

void SysopLog::skipped(const ArchiveInHand& archive) {
  start_if_not_yet();
  // Counted even when skips are not logged, so the end line has the full number.
  ++skipped_;
  if (log_skips_) write_line("skipped " + archive_words(archive));
}

// The counters rise in a dry run too, where they mean "would stamp" and "would refuse"; summary()
// words them to match.
void SysopLog::done(const ArchiveInHand& archive, const StampVerdict& verdict) {
  start_if_not_yet();
  bool stamped = verdict.outcome == StampOutcome::Stamped;
  std::string word = dry_run_ ? (stamped ? "would stamp " : "would refuse ")
                              : (stamped ? "stamped " : "failed ");
  std::string line = word + archive_words(archive);
  if (stamped) {
    ++stamped_;
    if (!verdict.note.empty()) line += ": " + one_line(verdict.note);
    if (!verdict.old_copies.empty()) {
      std::string names;
      for (const std::string& name : verdict.old_copies) {
        names += (names.empty() ? "" : ", ") + one_line(host::cp850_to_utf8(name));
      }
      // A note already took the colon, so the old copies follow it after a semicolon; without a
      // note they take the colon themselves.
      line += std::string(verdict.note.empty() ? ": " : "; ") +
              (dry_run_ ? "would replace old copies " : "old copies taken out: ") + names;
    }
  } else {
    ++failed_;
    line += ": " + one_line(stamping::reason_in_english(verdict));
    if (verdict.outcome == StampOutcome::Stopped) line += "; the run stops here";
  }
  write_line(line);
}

// Writes nothing itself: the words wait in `stop_` for summary(), so this must be called before it
// to show up in the end line.
void SysopLog::stopped(StopCause cause, int signal, int not_looked_at) {
  if (cause == StopCause::Failure) {
    stop_ = "stopped by a stamp that could not hold";
  } else {
    stop_ = cause == StopCause::Esc ? "stopped by Esc" : "stopped by " + signal_name(signal);
  }
  stop_ += ", " + std::to_string(not_looked_at) +
           (not_looked_at == 1 ? " archive not looked at" : " archives not looked at");
}

void SysopLog::run_error(std::string_view english_line) {
  start_if_not_yet();
  write_line(one_line(english_line));
}

void SysopLog::summary(int exit_status) {
  start_if_not_yet();
  // Measured on the steady clock, so setting the system time during a run does not distort the
  // duration.
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
  char text[200];
  if (dry_run_) {
    std::snprintf(text, sizeof text,
                  "end of a dry run: %d to stamp, %d skipped, %d to refuse, %.2f seconds, exit "
                  "status %d",
                  stamped_, skipped_, failed_, seconds, exit_status);
  } else {
    std::snprintf(text, sizeof text,
                  "end: %d stamped, %d skipped, %d failed, %.2f seconds, exit status %d", stamped_,
                  skipped_, failed_, seconds, exit_status);
  }
  std::string line = text;
  // Added to the string and not to the fixed buffer above, so the words about the stop cannot be
  // cut off by its size.
  if (!stop_.empty()) line += ", " + stop_;
  write_line(line);
}

void SysopLog::write_line(std::string text) {
  // The log is optional: callers need not check whether a file is open.
  if (!fd_.valid()) return;
  std::string line = local_time(now_()) + " [" + run_id_ + "] " + text + "\n";
  // One write per line: with O_APPEND, lines of runs that share the file never mix. A log
  // that cannot take a line (a full disk) does not stop the stamping.
  ssize_t written;
  // A signal that arrives before any byte is written makes write() fail with EINTR, and the line
  // is tried again. Other errors end the loop.
  do {
    written = ::write(fd_.get(), line.data(), line.size());
  } while (written < 0 && errno == EINTR);
}

}  // namespace run
