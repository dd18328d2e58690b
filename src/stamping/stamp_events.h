#pragma once
// What a run tells as it goes, for whoever shows or keeps it: the screen, the sysop log, the
// lines of an unattended run on standard error. Stamping prints nothing itself; each listener
// takes the names and reasons from the events and never looks a name up again.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "stamping/archive_in_hand.h"
#include "stamping/upload_folder.h"

namespace stamping {

enum class StampStep : std::uint8_t;  // stamping/archive_stamp.h

// An archive's verdict. In a dry run, Stamped is "would be stamped".
enum class StampOutcome { Stamped, Skipped, Failed, Stopped };

// Why an archive is not stamped.
enum class StampFailure {
  None,
  NoPlainFile,     // no plain file of the folder by its turn: nothing was run for it
  AddRefused,      // pkzip refused to add the copy: the archive is as it was
  CommentRefused,  // pkzip refused the comment: the copy was taken out again
  NotRecognised,   // the stamped tail would not be recognised: the copy was taken out again
  CopyLeftIn,      // the copy could not be taken out again; the next run takes it out
  LookFailed,      // the stamped tail could not be read back: the stamp stays recorded beside
                   // the archive, checked again before the folder's next archive and next run
  CheckRefused,    // a dry run: pkzip's check refused the archive
};

struct StampVerdict {
  StampOutcome outcome = StampOutcome::Stamped;
  StampFailure failure = StampFailure::None;
  std::string said;       // what the commands wrote as failures (code page 850, CR LF)
  std::string copy_name;  // the publicity copy, when one was made
  std::string note;       // a dry run's remark on a stamp it would make (English)
  // A restamp: the copies of former publicity that the stamp took out (in a dry run, would
  // take out), by member name
  std::vector<std::string> old_copies;

  static StampVerdict stamped(std::string note = {}) {
    StampVerdict verdict;
    verdict.note = std::move(note);
    return verdict;
  }
  static StampVerdict failed(StampFailure why, StampOutcome outcome = StampOutcome::Failed) {
    StampVerdict verdict;
    verdict.outcome = outcome;
    verdict.failure = why;
    return verdict;
  }
};

// Why, in code page 850 for a row of the screen: pkzip's own words when it said any, without
// the archive's name that the row shows already.
std::string short_reason(const StampVerdict& verdict);
// Why, in UTF-8 for the log and standard error: everything the commands said, lines joined.
std::string reason_in_english(const StampVerdict& verdict);
// A failed check's screen message ("* ERROR: comment file is empty!!! (C:\\X)") in UTF-8 as
// a sentence: "comment file is empty (C:\\X)".
std::string check_in_english(std::string_view message);
// A command's messages (code page 850, CR LF) in UTF-8, lines joined by " / ".
std::string messages_in_english(std::string_view cp850);

// How a run came to stop before the end of its list.
enum class StopCause { Esc, Signal, Failure };

class StampEvents {
 public:
  virtual ~StampEvents() = default;

  // Before the listing: the run's own checks.
  virtual void configuration_missing() {}
  virtual void check_failed(std::string_view message) { (void)message; }  // "* ERROR: ..."
  virtual void upload_folder(const UploadFolder& folder) { (void)folder; }
  // A stamp that a stopped run left: the step it was at, and whether it is finished now. In a
  // dry run it is only told (`finished` then says nothing).
  virtual void stopped_stamp(StampStep step, std::string_view archive_dos_path, bool finished) {
    (void)step, (void)archive_dos_path, (void)finished;
  }
  // The upload folder's stamp record was not sealed with this board's key (forged, or torn
  // by a power cut before it held anything): it is set aside unread, as `aside`, and the
  // folder's archives are judged by their tails. In a dry run it stays (`aside` empty).
  virtual void record_set_aside(const UploadFolder& folder, const std::filesystem::path& aside) {
    (void)folder, (void)aside;
  }
  virtual void no_archives(const UploadFolder& folder) { (void)folder; }

  // One archive: looking, then skipped, or publicity (the copy being made), copy made, comment
  // (pkzip's commands), done. An archive refused at the look goes from looking to done.
  virtual void looking(const ArchiveInHand& archive) { (void)archive; }
  virtual void skipped(const ArchiveInHand& archive) { (void)archive; }
  virtual void publicity(const ArchiveInHand& archive) { (void)archive; }
  virtual void copy_made(const ArchiveInHand& archive) { (void)archive; }
  virtual void comment(const ArchiveInHand& archive) { (void)archive; }
  virtual void done(const ArchiveInHand& archive, const StampVerdict& verdict) {
    (void)archive, (void)verdict;
  }

  // The end: stopped before the end of the list (`signal`: the stop signal's number),
  // `not_looked_at` names of the list left; then the end of a run that went through.
  virtual void stopped(StopCause cause, int signal, int not_looked_at) {
    (void)cause, (void)signal, (void)not_looked_at;
  }
  virtual void the_end() {}
  // A run error ended the run: its English line.
  virtual void run_error(std::string_view english_line) { (void)english_line; }
};

// Tells every listener, in the order added.
class StampEventsFan : public StampEvents {
 public:
  void add(StampEvents& listener) { listeners_.push_back(&listener); }

  void configuration_missing() override { each([](StampEvents& e) { e.configuration_missing(); }); }
  void check_failed(std::string_view m) override { each([&](StampEvents& e) { e.check_failed(m); }); }
  void upload_folder(const UploadFolder& f) override { each([&](StampEvents& e) { e.upload_folder(f); }); }
  void stopped_stamp(StampStep s, std::string_view p, bool f) override {
    each([&](StampEvents& e) { e.stopped_stamp(s, p, f); });
  }
  void record_set_aside(const UploadFolder& f, const std::filesystem::path& a) override {
    each([&](StampEvents& e) { e.record_set_aside(f, a); });
  }
  void no_archives(const UploadFolder& f) override { each([&](StampEvents& e) { e.no_archives(f); }); }
  void looking(const ArchiveInHand& a) override { each([&](StampEvents& e) { e.looking(a); }); }
  void skipped(const ArchiveInHand& a) override { each([&](StampEvents& e) { e.skipped(a); }); }
  void publicity(const ArchiveInHand& a) override { each([&](StampEvents& e) { e.publicity(a); }); }
  void copy_made(const ArchiveInHand& a) override { each([&](StampEvents& e) { e.copy_made(a); }); }
  void comment(const ArchiveInHand& a) override { each([&](StampEvents& e) { e.comment(a); }); }
  void done(const ArchiveInHand& a, const StampVerdict& v) override {
    each([&](StampEvents& e) { e.done(a, v); });
  }
  void stopped(StopCause c, int s, int n) override { each([&](StampEvents& e) { e.stopped(c, s, n); }); }
  void the_end() override { each([](StampEvents& e) { e.the_end(); }); }
  void run_error(std::string_view l) override { each([&](StampEvents& e) { e.run_error(l); }); }

 private:
  template <class F>
  void each(F f) {
    for (StampEvents* listener : listeners_) f(*listener);
  }
  std::vector<StampEvents*> listeners_;
};

}  // namespace stamping
