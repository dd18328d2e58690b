#include "run/arguments.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "host/system/ascii.h"
#include "io/items.h"

using io::single_item;

namespace run {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogOption = "--log";

Arguments usage_problem(std::string problem) {
  Arguments wrong;
  wrong.action = Arguments::Action::Usage;
  wrong.problem = std::move(problem);
  return wrong;
}

bool is_dos_path(std::string_view argument) {
  bool drive = argument.size() >= 2 && argument[1] == ':' && host::is_ascii_letter(argument[0]);
  return drive || argument.find('\\') != std::string_view::npos;
}

// The prompt takes one item of printable characters; anything else would be read otherwise.
bool fits_the_prompt(std::string_view reply) {
  if (reply.empty() || reply.size() > 255) return false;
  for (char c : reply) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) return false;
  }
  std::optional<std::string> item = single_item(reply);
  return item && *item == reply;
}

// The folder part of an absolute DOS path: up to and with its last backslash.
std::string folder_of(std::string_view dos_path) {
  return std::string(dos_path.substr(0, dos_path.rfind('\\') + 1));
}

}  // namespace

Arguments parse_arguments(std::span<const std::string> words,
                          std::optional<std::string> log_variable) {
  Arguments parsed;
  if (log_variable && !log_variable->empty()) parsed.log_path = std::move(log_variable);
  bool options_end = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!options_end && word.size() > 1 && word[0] == '-') {
      if (word == "--") {
        options_end = true;
      } else if (word == "--help" || word == "-h") {
        parsed.action = Arguments::Action::Help;
      } else if (word == "--version") {
        parsed.action = Arguments::Action::Version;
      } else if (word == "--dry-run") {
        parsed.dry_run = true;
      } else if (word == "--log-skips") {
        parsed.log_skips = true;
      } else if (word == kLogOption) {
        if (i + 1 == words.size()) return usage_problem("--log needs a file name");
        parsed.log_path = words[++i];
      } else if (word.starts_with(std::string(kLogOption) + "=")) {
        parsed.log_path = word.substr(kLogOption.size() + 1);
      } else {
        return usage_problem("unknown option " + word);
      }
      continue;
    }
    if (parsed.target) return usage_problem("one folder or archive at most, not also " + word);
    parsed.target = word;
  }
  if (parsed.log_path && parsed.log_path->empty()) return usage_problem("--log needs a file name");
  return parsed;
}

std::string usage_text() {
  return "Usage: tulvexa [--dry-run] [--log FILE [--log-skips]] [FOLDER | ARCHIVE]\n"
         "Stamps every ZIP archive of an upload folder with the board's publicity and comment.\n"
         "\n"
         "  FOLDER      the upload folder, as a DOS path (D:\\UPLOAD) or as a host path on a\n"
         "              drive of DOS_DRIVES (/srv/bbs/upload); without it, tulvexa asks for it\n"
         "  ARCHIVE     one archive to stamp, as a DOS or a host path (an upload-event hook)\n"
         "  --log FILE  appends what the run did to FILE (also TULVEXA_LOG=FILE)\n"
         "  --log-skips a log line for each skipped archive too (else they are counted)\n"
         "  --dry-run   shows and logs what a run would do, and changes nothing\n"
         "  --help, -h  shows this text\n"
         "  --version   shows the version\n"
         "\n"
         "Exit status: 0 every archive stamped or skipped, 1 some archive failed,\n"
         "2 a mistake in the arguments, 255 a run error.\n";
}

std::string_view version() { return TULVEXA_VERSION; }
std::string version_text() { return "tulvexa " + std::string(version()) + "\n"; }

std::optional<std::string> dos_path_of(host::DosFileSystem& dos, const fs::path& path) {
  std::error_code ec;
  fs::path normal = path.lexically_normal();
  if (normal.filename().empty()) normal = normal.parent_path();  // "/srv/upload/"
  // The last component stays as it is (a link is the uploader's file, not where it points);
  // the folders above it are taken as the drive map takes its roots, links resolved.
  fs::path full = fs::weakly_canonical(normal.parent_path(), ec);
  if (ec) return std::nullopt;
  if (normal != normal.root_path()) full /= normal.filename();

  std::optional<char> drive;
  std::size_t longest = 0;
  for (const auto& [letter, root] : dos.drives().drives()) {
    auto [end, at] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
    std::size_t length = root.string().size();
    if (end == root.end() && (!drive || length > longest)) {
      drive = letter;
      longest = length;
    }
  }
  if (!drive) return std::nullopt;

  fs::path inside = full.lexically_relative(*dos.drives().root(*drive));
  std::string dos_path = std::string(1, *drive) + ":\\";
  bool first = true;
  for (const fs::path& component : inside) {
    if (component == ".") continue;
    host::Result<std::vector<host::DosEntry>> entries = dos.match(dos_path + (first ? "*.*" : "\\*.*"));
    if (!entries) return std::nullopt;
    const host::DosEntry* found = nullptr;
    for (const host::DosEntry& entry : *entries) {
      if (entry.host_path.filename() == component) found = &entry;
    }
    if (found == nullptr) return std::nullopt;  // hidden, or gone meanwhile
    dos_path += (first ? "" : "\\") + found->dos_name;
    first = false;
  }
  return dos_path;
}

std::variant<RunTarget, std::string> resolve_target(host::DosFileSystem& dos,
                                                    std::string_view argument,
                                                    const fs::path& working_directory) {
  std::string given(argument);
  if (is_dos_path(argument)) {
    host::Result<host::DosEntry> entry = dos.locate(argument);
    if (entry && entry->exists && !entry->is_directory && !entry->is_device) {
      std::optional<std::string> full = dos_path_of(dos, entry->host_path);
      if (!full) return "no DOS name for " + given;
      return RunTarget{folder_of(*full), entry->dos_name};
    }
    // Any other DOS path is a folder: the run checks and reports it as a typed reply.
    if (!fits_the_prompt(argument)) return given + " is not one DOS path";
    return RunTarget{given, std::nullopt};
  }

  fs::path path = fs::path(given).is_absolute() ? fs::path(given) : working_directory / given;
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return "no such file or folder: " + given;
  std::optional<std::string> dos_path = dos_path_of(dos, path);
  if (!dos_path) {
    // On a drive, a name on the way may still have no DOS name: a hidden one.
    for (const fs::path& component : path.lexically_normal()) {
      std::string name = component.string();
      if (name.size() > 1 && name[0] == '.' && name != "..") {
        return given + " has no DOS name: " + name + " begins with \".\", which hides it";
      }
    }
    std::string drives;
    for (const auto& [letter, root] : dos.drives().drives()) {
      drives += (drives.empty() ? "" : ";") + std::string(1, letter) + "=" + root.string();
    }
    return given + " is on no drive of DOS_DRIVES (" + drives + ")";
  }
  if (!fits_the_prompt(*dos_path)) return given + " makes a DOS path too long for the prompt";
  if (fs::is_directory(fs::status(path, ec))) return RunTarget{*dos_path, std::nullopt};
  std::string folder = folder_of(*dos_path);
  return RunTarget{folder, dos_path->substr(folder.size())};
}

ReplyKeyboard::ReplyKeyboard(std::unique_ptr<host::Keyboard> keyboard, std::string_view reply)
    : keyboard_(std::move(keyboard)), keys_(std::string(reply) + '\r') {}

std::optional<host::Key> ReplyKeyboard::next() {
  if (keys_.empty()) return std::nullopt;
  host::Key key{static_cast<uint8_t>(keys_.front()), 0};
  keys_.erase(0, 1);
  reply_just_ended_ = keys_.empty();
  return key;
}

std::optional<host::Key> ReplyKeyboard::poll() {
  if (std::optional<host::Key> key = next()) return key;
  reply_just_ended_ = false;
  return keyboard_->poll();
}

std::optional<host::Key> ReplyKeyboard::wait() {
  if (std::optional<host::Key> key = next()) return key;
  reply_just_ended_ = false;
  return keyboard_->wait();
}

void ReplyKeyboard::discard_typed_ahead() {
  keys_.clear();
  keyboard_->discard_typed_ahead();
}

bool ReplyKeyboard::take_if_waiting(host::Key key) {
  // The LF after the reply's CR would be the real input's, which the reply never had.
  if (reply_just_ended_) {
    reply_just_ended_ = false;
    return false;
  }
  return keyboard_->take_if_waiting(key);
}

int usage_error(std::string_view problem) {
  std::string line = "tulvexa: " + std::string(problem) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 2;
}

std::optional<int> answer_without_run(const Arguments& arguments) {
  auto put = [](std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
  };
  switch (arguments.action) {
    case Arguments::Action::Help: put(stdout, usage_text()); return 0;
    case Arguments::Action::Version: put(stdout, version_text()); return 0;
    case Arguments::Action::Usage:
      usage_error(arguments.problem);
      put(stderr, usage_text());
      return 2;
    case Arguments::Action::Run: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace run
