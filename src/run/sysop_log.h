#pragma once
// The sysop log: one UTF-8 line per event of a run, appended so that runs can share a file.
// Every line carries the run's id, so that the lines of runs that share the file can be told
// apart. A listener of the run's events: names and reasons come from them, never from the
// screen and never from a second look at the disk.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "host/system/unique_fd.h"
#include "stamping/stamp_events.h"

namespace run {

class SysopLog : public stamping::StampEvents {
 public:
  // Opens `path` for appending (created 0644 when missing); an empty string when it opened,
  // else the reason.
  static std::string open(const std::filesystem::path& path, SysopLog& log);

  // `now`: the wall clock, for the lines' local times. `run_id`: what tells this run's lines
  // from others' (8 hex digits drawn at random when empty).
  explicit SysopLog(std::function<std::time_t()> now = [] { return std::time(nullptr); },
                    std::string run_id = {});

  bool is_open() const { return fd_.valid(); }
  // For a log written elsewhere (tests): `fd` is then the log's.
  void write_to(host::UniqueFd fd) { fd_ = std::move(fd); }
  const std::string& run_id() const { return run_id_; }
  // Each skipped archive a line of its own (else they are only counted in the end line).
  void log_skips(bool each) { log_skips_ = each; }
  void dry_run(bool dry) { dry_run_ = dry; }

  // The start line is written with the upload folder, or before the first other line.
  void start(std::string_view version, const std::filesystem::path& working_folder);
  void summary(int exit_status);

  void configuration_missing() override;
  void check_failed(std::string_view message) override;
  void upload_folder(const stamping::UploadFolder& folder) override;
  void stopped_stamp(stamping::StampStep step, std::string_view archive_dos_path,
                     bool finished) override;
  void record_set_aside(const stamping::UploadFolder& folder,
                        const std::filesystem::path& aside) override;
  void no_archives(const stamping::UploadFolder& folder) override;
  void skipped(const stamping::ArchiveInHand& archive) override;
  void done(const stamping::ArchiveInHand& archive,
            const stamping::StampVerdict& verdict) override;
  void stopped(stamping::StopCause cause, int signal, int not_looked_at) override;
  void run_error(std::string_view english_line) override;

  // "2026-12-24T22:10:05+01:00": local time with its offset.
  static std::string local_time(std::time_t when);
  // Text made safe for one log line: valid UTF-8 kept, every control character and every
  // byte that is no UTF-8 written as \xNN, so no file name can break or forge a line.
  static std::string one_line(std::string_view bytes);
  // "D:\UPLOAD\FILE.ZIP"'s host path and DOS name as a line names an archive:
  // "/srv/bbs/D/UPLOAD/FILE.ZIP (FILE.ZIP)".
  static std::string archive_words(const stamping::ArchiveInHand& archive);

 private:
  void write_line(std::string text);
  void start_if_not_yet();

  host::UniqueFd fd_;
  std::function<std::time_t()> now_;
  std::string run_id_;
  std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  std::string start_line_;  // until it is written
  bool started_ = false;
  bool log_skips_ = false;
  bool dry_run_ = false;
  int stamped_ = 0, skipped_ = 0, failed_ = 0;
  std::string stop_;  // how the run stopped before the end of its list, for the end line
};

}  // namespace run
