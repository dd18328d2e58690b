#include "run/batch_run.h"

#include "host/stop_signals.h"
#include "settings/config_file.h"
#include "settings/directory_prompt.h"
#include "stamping/archive_list.h"
#include "stamping/archiver_commands.h"
#include "stamping/publicity_copy.h"

BatchRun::BatchRun(ConsoleScreen& screen, host::Keyboard& keyboard, Files& files,
                   CommandRunner& commands, RandomSource& random,
                   std::function<double()> seconds_since_midnight)
    : screen_(screen),
      keyboard_(keyboard),
      files_(files),
      commands_(commands),
      random_(random),
      seconds_since_midnight_(std::move(seconds_since_midnight)) {}

int BatchRun::run() {
  if (!start()) return kExitOk;
  bool all_stamped = stamp_listed();
  at(13);
  ArchiveList::remove(files_);
  screen_.print_line("* THE END");
  return all_stamped ? kExitOk : kExitSomeFailed;
}

bool BatchRun::start() {
  at(1);
  screen_.show_banner();
  at(2);
  screen_.print_line("* Keep original .ZIP file date... Ok!");

  at(3);
  screen_.print("* Open config file... ");
  if (!ConfigFile::test(files_)) {
    screen_.beep();
    screen_.print_line("* ERROR: config file not found or access denied!!! (" +
                       std::string(ConfigFile::kName) + ")");
    screen_.beep();
    files_.close_all();
    return false;
  }
  at(4);
  screen_.print_line("Ok!");

  at(5);
  ConfigEntries entries = ConfigFile::read(files_);
  settings_.reference_path = entries.reference_path;
  settings_.publicity_path = entries.publicity_path;
  at(6);
  reference_tail_ = TailFingerprint::read_reference(files_, settings_.reference_path);
  at(7);
  settings_.zip_directory = DirectoryPrompt::ask(screen_, keyboard_);
  if (record_) record_upload_folder(*record_, files_.dos(), settings_.zip_directory);
  at(8);
  if (!locks_.take(screen_, files_.dos(), settings_.zip_directory)) return false;
  ArchiveList::build(screen_, commands_, files_, settings_.zip_directory,
                     settings_.listing_pattern);
  at(9);
  screen_.print_line("* Use [ESC] to abort!");
  files_.close_all();
  at(10);
  status_row_ = screen_.cursor();
  at(11);
  random_.seed(seconds_since_midnight_());
  return true;
}

bool BatchRun::stamp_listed() {
  bool all_stamped = true;
  at(12);
  // The uploads keep the names they were listed under while others arrive, and each is found
  // without a look at the whole folder (which every update changes).
  files_.dos().pin_folder(settings_.zip_directory);
  TextFile list = ArchiveList::open(files_);
  commands_.take_messages();  // the listing's are no archive's
  while (true) {
    at(12, 1);
    if (list.at_end()) break;
    if (host::stop_signal() != 0) {  // asked from outside: as Esc, between archives
      screen_.print_line("* Abort!");
      break;
    }
    at(12, 2);
    std::string name = list.read_item();
    Outcome outcome = stamp(name);
    if (record_) record_archive(*record_, commands_, files_.dos(), outcome, archive_in_hand_);
    if (outcome == Outcome::Skipped) continue;  // the keyboard waits for a stamped archive
    if (outcome == Outcome::Failed) all_stamped = false;
    at(12, 6);
    std::optional<host::Key> key = keyboard_.poll();
    if (key && key->ch == host::Key::kEsc) {
      screen_.print_line("* Abort!");
      break;
    }
  }
  return all_stamped;
}

BatchRun::Outcome BatchRun::stamp(const std::string& name) {
  at(12, 3);
  std::string path = settings_.zip_directory + name;
  archive_in_hand_ = path;
  ByteFile archive = files_.open_existing(path);
  std::optional<TailFingerprint::Window> tail = TailFingerprint::read_window(archive);
  if (tail && TailFingerprint::same_stamp(*tail, reference_tail_)) {
    at(12, 4);
    screen_.write_status(status_row_, "* Skip " + name, true);
    archive.close();
    return Outcome::Skipped;
  }
  at(12, 5);
  PublicityCopy::Made copy = PublicityCopy::make(screen_, status_row_, commands_, files_, random_,
                                                 settings_.publicity_path, name);
  archive.close();
  commands_.pin_names(pin_of(path));
  bool stamped = ArchiverCommands::stamp(screen_, status_row_, commands_,
                                         settings_.zip_directory, name, copy.name);
  commands_.pin_names({});
  files_.remove(copy.name);
  return stamped ? Outcome::Stamped : Outcome::Failed;
}

// The archive as this run finds it, for the commands that stamp it.
std::vector<host::PinnedName> BatchRun::pin_of(const std::string& dos_name) {
  host::Result<host::DosEntry> entry = files_.dos().locate(dos_name);
  if (!entry || !entry->exists || entry->is_device) return {};
  return {{entry->dos_name, entry->host_path}};
}
