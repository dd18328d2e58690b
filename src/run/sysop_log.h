#pragma once
// The sysop log: one UTF-8 line per event of a run, appended so that runs can share a file.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "host/system/unique_fd.h"

namespace host { class DosFileSystem; }
namespace platform { class CommandRunner; }

namespace run {

// What a run tells about itself as it goes: fed by BatchRun's outcomes, never by the screen.
class RunRecord {
 public:
  // Stopped: not stamped, and the run ends after it.
  enum class Outcome { Stamped, Skipped, Failed, Stopped };
  virtual ~RunRecord() = default;
  // The upload folder, once the prompt has it (DOS path as replied, and its host folder).
  virtual void upload_folder(std::string_view dos_folder, const std::filesystem::path& host_folder) = 0;
  // `reason`: for a failure, what the commands said (code page 850, as they wrote it).
  virtual void archive(Outcome outcome, std::string_view dos_name,
                       const std::filesystem::path& host_path, std::string_view reason) = 0;
};

class SysopLog : public RunRecord {
 public:
  // Opens `path` for appending (created 0644 when missing); an empty string when it opened,
  // else the reason.
  static std::string open(const std::filesystem::path& path, SysopLog& log);

  // `now`: the wall clock, for the lines' local times.
  explicit SysopLog(std::function<std::time_t()> now = [] { return std::time(nullptr); });

  bool is_open() const { return fd_.valid(); }
  // For a log written elsewhere (tests): `fd` is then the log's.
  void write_to(host::UniqueFd fd) { fd_ = std::move(fd); }

  // The start line is written with the upload folder, or before the first other line.
  void start(std::string_view version, const std::filesystem::path& working_folder);
  void upload_folder(std::string_view dos_folder, const std::filesystem::path& host_folder) override;
  void archive(Outcome outcome, std::string_view dos_name, const std::filesystem::path& host_path,
               std::string_view reason) override;
  // `english_line`: number, meaning and step of a run error.
  void run_error(std::string_view english_line);
  void summary(int exit_status);

  // "2026-12-24T22:10:05+01:00": local time with its offset.
  static std::string local_time(std::time_t when);
  // Text made safe for one log line: valid UTF-8 kept, every control character and every
  // byte that is no UTF-8 written as \xNN, so no file name can break or forge a line.
  static std::string one_line(std::string_view bytes);
  // A command's messages (code page 850, CR LF): in UTF-8, lines joined by " / ".
  static std::string reason_text(std::string_view cp850);

 private:
  void write_line(std::string text);
  void start_if_not_yet();

  host::UniqueFd fd_;
  std::function<std::time_t()> now_;
  std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  std::string start_line_;  // until it is written
  bool started_ = false;
  int stamped_ = 0, skipped_ = 0, failed_ = 0;
};

// BatchRun's calls: the folder replied at the prompt, and an archive's outcome with what the
// commands said since the last one (taken from `commands` either way).
void record_upload_folder(RunRecord& record, host::DosFileSystem& dos, std::string_view dos_folder);
void record_archive(RunRecord& record, platform::CommandRunner& commands,
                    host::DosFileSystem& dos, RunRecord::Outcome outcome,
                    std::string_view dos_path);

}  // namespace run
