/*
 * Turns the events of a run into timestamped UTF-8 lines appended to one descriptor. The start
 * line is only composed at first; the next event has it written ahead of its own line, and the
 * upload folder can join it only until then. Each archive outcome also raises one of three
 * counters, which the closing line reports. DOS text is converted from code page 850 and then,
 * like host paths, escaped so that it stays on one line. The free functions at the end look up
 * host paths and collect command messages before handing them to a record.
 */
#include "run/sysop_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/dos/dos_file_system.h"
#include "host/system/code_page.h"
#include "platform/command_shell.h"

using platform::CommandRunner;

namespace run {

namespace {

// The length of the UTF-8 sequence that starts `text`, or 0 when it is none (overlong forms,
// surrogates and values past U+10FFFF included).
std::size_t utf8_length(std::string_view text) {
  // The cast keeps bytes from 0x80 up from comparing as negative where char is signed. Index 0 is
  // read unchecked, so `text` must not be empty.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  // C0 and C1 could only start overlong two-byte forms, and F5 and above would pass U+10FFFF; they
  // and stray continuation bytes get 0.
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2
                     : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (length == 0 || length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  // E0 followed by a byte below A0 would be a value under U+0800, which fits two bytes; ED
  // followed by A0 or more would be a surrogate.
  if (length == 3 && ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) >= 0xA0))) return 0;
  // F0 followed by a byte below 90 would be a value under U+10000; F4 90 would already be
  // U+110000.
  if (length == 4 && ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) >= 0x90))) return 0;
  return length;
}

const char* outcome_word(RunRecord::Outcome outcome) {
  switch (outcome) {
    case RunRecord::Outcome::Stamped: return "stamped";
    case RunRecord::Outcome::Skipped: return "skipped";
    case RunRecord::Outcome::Failed:
    case RunRecord::Outcome::Stopped: return "failed";
  }
  return "?";
}

}  // namespace

std::string SysopLog::open(const std::filesystem::path& path, SysopLog& log) {
  // Not blocking: a FIFO with no reader is refused at once instead of holding the run.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                  0644);
  if (fd < 0) return std::strerror(errno);
  // Back to blocking once open: otherwise a write could fail with EAGAIN, which write_line does
  // not retry, and the line would be lost.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  log.write_to(host::UniqueFd(fd));
  return {};
}

SysopLog::SysopLog(std::function<std::time_t()> now) : now_(std::move(now)) {}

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

// Works one UTF-8 sequence at a time. The bytes 41 E9 0A become A\xE9\x0A: 41 is kept, E9 asks for
// two continuation bytes that are not there, and 0A is a control character.
std::string SysopLog::one_line(std::string_view bytes) {
  std::string safe;
  while (!bytes.empty()) {
    std::size_t length = utf8_length(bytes);
    unsigned char c = static_cast<unsigned char>(bytes[0]);
    if (length == 0 || (length == 1 && (c < 32 || c == 127))) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      safe += escaped;
      // Only the bad byte is consumed, so a valid character right after it is still recognised.
      length = 1;
    } else {
      safe += bytes.substr(0, length);
    }
    bytes.remove_prefix(length);
  }
  return safe;
}

// Each line is trimmed and blank ones are dropped, so "A \r\n\r\n B" gives "A / B".
std::string SysopLog::reason_text(std::string_view cp850) {
  std::string joined;
  while (!cp850.empty()) {
    std::size_t end = cp850.find('\n');
    std::string_view line = cp850.substr(0, end);
    // Without a final newline `end` is npos, and npos + 1 would wrap to 0: nothing would be
    // removed and the loop would never end.
    cp850.remove_prefix(end == std::string_view::npos ? cp850.size() : end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) continue;
    if (!joined.empty()) joined += " / ";
    joined += host::cp850_to_utf8(line);
  }
  return joined;
}

// Has to come before the first event: once the start line is out, text composed here is not
// written.
void SysopLog::start(std::string_view version, const std::filesystem::path& working_folder) {
  start_line_ = "start tulvexa " + std::string(version) + ", working folder " +
                one_line(working_folder.string());
}

void SysopLog::start_if_not_yet() {
  if (started_) return;
  started_ = true;
  write_line(start_line_);
}

void SysopLog::upload_folder(std::string_view dos_folder, const std::filesystem::path& host_folder) {
  if (started_) return;
  start_line_ += ", upload folder " + one_line(host::cp850_to_utf8(dos_folder)) + " (" +
                 one_line(host_folder.string()) + ")";
  start_if_not_yet();
}

void SysopLog::archive(Outcome outcome, std::string_view dos_name,
                       const std::filesystem::path& host_path, std::string_view reason) {
  start_if_not_yet();
  std::string line = std::string(outcome_word(outcome)) + " " + one_line(host_path.string()) +
                     " (" + one_line(host::cp850_to_utf8(dos_name)) + ")";
  switch (outcome) {
    case Outcome::Stamped: ++stamped_; break;
    case Outcome::Skipped: ++skipped_; break;
    case Outcome::Failed:
    case Outcome::Stopped: {
      // Stopped counts as a failure too; only the ending of its line tells the two apart.
      ++failed_;
      std::string said = one_line(reason_text(reason));
      line += ": " + (said.empty() ? std::string("no message from the commands") : said);
      if (outcome == Outcome::Stopped) line += "; the run stops here";
      break;
    }
  }
  write_line(line);
}

void SysopLog::run_error(std::string_view english_line) {
  start_if_not_yet();
  write_line(one_line(english_line));
}

void SysopLog::summary(int exit_status) {
  start_if_not_yet();
  // The steady clock keeps the duration right when the wall clock is changed during the run. It
  // counts from the construction of the log.
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
  char text[160];
  std::snprintf(text, sizeof text,
                "end: %d stamped, %d skipped, %d failed, %.2f seconds, exit status %d", stamped_,
                skipped_, failed_, seconds, exit_status);
  write_line(text);
}

void SysopLog::write_line(std::string text) {
  // Without an open log the events are still counted, but nothing is written.
  if (!fd_.valid()) return;
  std::string line = local_time(now_()) + " " + text + "\n";
  // One write per line: with O_APPEND, lines of runs that share the file never mix. A log
  // that cannot take a line (a full disk) does not stop the stamping.
  ssize_t written;
  do {
    written = ::write(fd_.get(), line.data(), line.size());
  } while (written < 0 && errno == EINTR);
}

void record_upload_folder(RunRecord& record, host::DosFileSystem& dos, std::string_view dos_folder) {
  std::string_view folder = dos_folder;
  // "D:\UPLOAD\" is looked up as "D:\UPLOAD", while "\" and "D:\" keep their backslash, since
  // without it they would no longer name a root. The record still gets the folder as passed in.
  if (folder.size() > 1 && folder.back() == '\\' && folder[folder.size() - 2] != ':') {
    folder.remove_suffix(1);
  }
  host::Result<host::DosEntry> entry = dos.locate(folder);
  record.upload_folder(dos_folder, entry && entry->exists ? entry->host_path : std::filesystem::path());
}

void record_archive(RunRecord& record, CommandRunner& commands, host::DosFileSystem& dos,
                    RunRecord::Outcome outcome, std::string_view dos_path) {
  // Taken before anything else and for every outcome, so that one archive's messages cannot turn
  // up as the reason for the next one's failure.
  std::string said = commands.take_messages();
  host::Result<host::DosEntry> entry = dos.locate(dos_path);
  // With no backslash rfind gives npos, and npos + 1 is 0, so the whole path serves as the name.
  std::string_view name = dos_path.substr(dos_path.rfind('\\') + 1);
  record.archive(outcome, entry ? std::string_view(entry->dos_name) : name,
                 entry ? entry->host_path : std::filesystem::path(), said);
}

}  // namespace run
