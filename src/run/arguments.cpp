/*
 * Turns the program's command-line words into a request, and the paths in it into DOS names that a
 * run can use. parse_arguments fills an Arguments whose action says what comes next:
 * answer_without_run prints help, the version or a usage problem and gives an exit status, or
 * gives nothing when a run is wanted. resolve_target and resolve_former_publicity accept a DOS or
 * a host path, share the checks of dos_path_problem, and use dos_path_of to get from a host file
 * back to its DOS name. They return either a result or a message to show. ReplyKeyboard then types
 * a prepared reply at the prompt before the real keyboard is read.
 */
#include "run/arguments.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "host/system/ascii.h"
#include "host/system/code_page.h"
#include "io/items.h"

using io::single_item;

namespace run {

namespace fs = std::filesystem;

namespace {

// Starts from a fresh Arguments, so whatever was parsed before the mistake is dropped and only the
// action and the message reach the caller.
Arguments usage_problem(std::string problem) {
  Arguments wrong;
  wrong.action = Arguments::Action::Usage;
  wrong.problem = std::move(problem);
  return wrong;
}

// A drive letter with a colon or a backslash anywhere makes it a DOS path: "D:UPLOAD" and
// "UPLOAD\A.ZIP" are, "/srv/bbs/D" and "upload" are not. A host file named "a:b" can still be
// given as "./a:b".
bool is_dos_path(std::string_view argument) {
  bool drive = argument.size() >= 2 && argument[1] == ':' && host::is_ascii_letter(argument[0]);
  return drive || argument.find('\\') != std::string_view::npos;
}

// The prompt takes one item of printable characters; anything else would be read otherwise.
bool fits_the_prompt(std::string_view reply) {
  if (reply.empty() || reply.size() > 255) return false;
  for (char c : reply) {
    // Without the cast, a byte above 127 would be negative where char is signed, and every
    // accented letter would count as a control character.
    if (static_cast<unsigned char>(c) < 32 || c == 127) return false;
  }
  std::optional<std::string> item = single_item(reply);
  // The item read back must equal the whole reply; otherwise the prompt would act on a different
  // text from the one checked here.
  return item && *item == reply;
}

// The folder part of an absolute DOS path: up to and with its last backslash.
std::string folder_of(std::string_view dos_path) {
  // "D:\UPLOAD\A.ZIP" gives "D:\UPLOAD\" and "D:\A.ZIP" gives "D:\". With no backslash, rfind's
  // npos plus 1 wraps to 0 and the result is empty, so callers pass a full path.
  return std::string(dos_path.substr(0, dos_path.rfind('\\') + 1));
}

// Lists the map as "C=/;D=/srv/bbs/D", for the messages that say why a path is on no drive.
std::string drives_text(const host::DosFileSystem& dos) {
  std::string drives;
  for (const auto& [letter, root] : dos.drives().drives()) {
    drives += (drives.empty() ? "" : ";") + std::string(1, letter) + "=" + root.string();
  }
  return drives;
}

// Why a DOS path names nothing; empty when it names an existing folder or file.
std::string dos_path_problem(host::DosFileSystem& dos, std::string_view argument,
                             host::Result<host::DosEntry>& entry) {
  std::string given(argument);
  if (argument.find('/') != std::string_view::npos) {
    std::string mended = given;
    std::replace(mended.begin(), mended.end(), '/', '\\');
    return given + " is not a DOS path: its names are parted by \\, as in " + mended;
  }
  if (!fits_the_prompt(argument)) return given + " is not one DOS path";
  // A path without a drive letter is judged on the current drive. The root check that follows must
  // stay ahead of the code below, which dereferences the root of this drive.
  char drive = argument.size() >= 2 && argument[1] == ':' ? host::upper_case(argument[0])
                                                          : dos.current_drive();
  if (!dos.drives().root(drive)) {
    return given + ": drive " + std::string(1, drive) + ": is not mapped by DOS_DRIVES (" +
           drives_text(dos) + ")";
  }
  // The folder itself, without the "\" that may end it ("D:\UPLOAD\"); a drive's root as "D:\".
  std::string name = given;
  // "D:\UPLOAD\\" becomes "D:\UPLOAD", while "D:\\" stops at "D:\": losing that last backslash
  // would turn the root into "D:", the drive's current folder. A lone "\" is kept by the size
  // test.
  while (name.size() > 1 && name.back() == '\\' && !(name.size() == 3 && name[1] == ':')) {
    name.pop_back();
  }
  if (name.size() == 2 && name[1] == ':') {  // "D:", the drive's current folder
    std::optional<fs::path> folder = dos.current_folder(drive);
    std::error_code ec;
    host::DosEntry current;
    current.host_path = folder.value_or(fs::path());
    // A drive without a current folder leaves the path empty and both flags false, so it ends in
    // the "names no folder" message below.
    current.exists = current.is_directory = folder && fs::is_directory(*folder, ec);
    entry = current;
  } else if (name.size() == 3 && name[1] == ':') {  // "D:\" and nothing after, its root
    std::error_code ec;
    host::DosEntry root;
    root.host_path = *dos.drives().root(drive);
    root.exists = root.is_directory = fs::is_directory(root.host_path, ec);
    entry = root;
  } else {
    entry = dos.locate(name);
  }
  if (!entry || !entry->exists) {
    // The host path is added only when the lookup gave an entry; it shows where a missing name was
    // looked for.
    std::string where = entry ? " (" + entry->host_path.string() + ")" : "";
    return given + " names no folder or archive" + where;
  }
  if (entry->is_device) return given + " names a device, not a folder or an archive";
  // An empty problem also promises that `entry` holds a value that exists, which the callers rely
  // on when they dereference it without a test.
  return {};
}

}  // namespace

Arguments parse_arguments(std::span<const std::string> words,
                          std::optional<std::string> log_variable,
                          std::optional<std::string> restamp_variable) {
  // The values start at 256, above any character, so a long option cannot be mistaken for 'h' or
  // for the ':' and '?' that getopt_long returns.
  enum Long { kLog = 256, kWait, kNoWait, kDryRun, kLogSkips, kVersion, kRestamp };
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},       {"version", no_argument, nullptr, kVersion},
      {"log", required_argument, nullptr, kLog}, {"wait", no_argument, nullptr, kWait},
      {"no-wait", no_argument, nullptr, kNoWait}, {"dry-run", no_argument, nullptr, kDryRun},
      {"log-skips", no_argument, nullptr, kLogSkips},
      {"restamp", required_argument, nullptr, kRestamp}, {nullptr, 0, nullptr, 0}};

  Arguments parsed;
  // An empty variable counts as unset, whereas an empty name after --log is kept and refused
  // further down.
  if (log_variable && !log_variable->empty()) parsed.log_path = std::move(log_variable);
  bool from_variable = parsed.log_path.has_value();
  // getopt_long permutes its argv: a copy of the words, with a program name before them.
  std::vector<std::string> kept(words.begin(), words.end());
  std::vector<char*> argv{const_cast<char*>("tulvexa")};
  // The pointers lead into the strings of `kept`, which must therefore neither grow nor go away
  // until the parse is over.
  for (std::string& word : kept) argv.push_back(word.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(argv.size() - 1);

  bool asked_help = false, asked_version = false;
  opterr = 0;  // its messages are ours
  optind = 0;  // 0: a parse from the start, whatever came before
  // The leading ':' in the option string makes a missing argument come back as ':' instead of '?',
  // which lets it have a message of its own.
  for (int got; (got = getopt_long(argc, argv.data(), ":h", kOptions, nullptr)) != -1;) {
    std::string word = argv[optind - 1] ? argv[optind - 1] : "";
    switch (got) {
      case 'h': asked_help = true; break;
      case kVersion: asked_version = true; break;
      case kLog:
        // The last --log wins, over earlier ones and over the variable; clearing the flag makes a
        // later message name the option rather than TULVEXA_LOG.
        parsed.log_path = optarg;
        from_variable = false;
        break;
      // --wait and --no-wait set the same field, so the later of the two on the line decides.
      case kWait: parsed.wait = true; break;
      case kNoWait: parsed.wait = false; break;
      case kDryRun: parsed.dry_run = true; break;
      case kLogSkips: parsed.log_skips = true; break;
      case kRestamp:
        if (*optarg == '\0') return usage_problem("--restamp needs a file name");
        parsed.restamp.emplace_back(optarg);
        break;
      case ':': return usage_problem(word.substr(0, word.find('=')) + " needs a file name");
      default:
        if (optopt != 0 && !word.starts_with("--")) {
          return usage_problem("unknown option -" + std::string(1, static_cast<char>(optopt)));
        }
        return usage_problem("unknown option " + word.substr(0, word.find('=')));
    }
  }
  // By now getopt_long has moved the words that are no options behind the others, so "D:\UPLOAD
  // --wait" leaves the folder here. An empty word is taken as a target too, and resolve_target
  // refuses it.
  for (int i = optind; i < argc; ++i) {
    if (parsed.target) return usage_problem("one folder or archive at most, not also " + std::string(argv[i]));
    parsed.target = argv[i];
  }
  // The variable is a fallback, not an addition: a single --restamp on the line sets its whole
  // list aside.
  if (parsed.restamp.empty() && restamp_variable) {
    std::string_view list = *restamp_variable;
    for (size_t at = 0; at <= list.size();) {
      // The min turns "no further separator" into the end of the list. For "A;;B" the pieces are
      // 0-1, 2-2 and 3-4: the empty one is skipped, and `at` becomes 5, past the size of 4, which
      // ends the loop.
      size_t end = std::min(list.find(kRestampSeparator, at), list.size());
      if (end > at) parsed.restamp.emplace_back(list.substr(at, end - at));
      at = end + 1;
    }
  }
  // Decided after the whole line is parsed, so a mistake found in the loop comes before a request
  // for help, and help comes before the version.
  if (asked_help) parsed.action = Arguments::Action::Help;
  else if (asked_version) parsed.action = Arguments::Action::Version;
  if (parsed.log_path && parsed.log_path->empty()) return usage_problem("--log needs a file name");
  if (parsed.log_path && *parsed.log_path == "-") {
    // A log is a file that runs append to, one line at a time; standard error has the
    // failures' lines already. "./-" names a file called "-".
    return usage_problem(std::string(from_variable ? "TULVEXA_LOG=-" : "--log -") +
                         ": the log must be a file (./- for one named \"-\")");
  }
  return parsed;
}

// Shown on standard output for --help and on standard error after a mistake. The options are
// written out by hand, so a change to kOptions in parse_arguments needs one here as well.
std::string usage_text() {
  return "Usage: tulvexa [OPTION]... [FOLDER | ARCHIVE]\n"
         "Stamps every ZIP archive of an upload folder with the board's publicity and comment.\n"
         "\n"
         "  FOLDER      the upload folder, as a DOS path (D:\\UPLOAD) or as a host path on a\n"
         "              drive of DOS_DRIVES (/srv/bbs/D/UPLOAD); without it, tulvexa asks for it\n"
         "  ARCHIVE     one archive to stamp, as a DOS or a host path (an upload-event hook);\n"
         "              a file whose name does not end in .ZIP is left alone\n"
         "  --log FILE  appends what the run did to FILE (also TULVEXA_LOG=FILE)\n"
         "  --log-skips logs each archive skipped too, not only their number\n"
         "  --dry-run   shows and logs what the run would do, and changes nothing\n"
         "  --restamp OLDFILE\n"
         "              OLDFILE is a publicity file the board used before: each stamp also\n"
         "              takes out the archive's copies of it (repeatable; also\n"
         "              TULVEXA_RESTAMP=OLDFILE;OLDFILE...)\n"
         "  --wait      waits for another run that holds the folders (the default)\n"
         "  --no-wait   ends at once, with exit status 75, when another run holds them\n"
         "  --help, -h  shows this text\n"
         "  --version   shows the version and the licence\n"
         "\n"
         "Exit status: 0 every archive stamped or skipped, 1 some archive failed, a check\n"
         "failed or TULVEXA.CNF is missing, 2 a mistake in the arguments, 75 another run holds\n"
         "the folders (--no-wait), 255 a run error, 128+N after signal N.\n";
}

std::string_view version() { return TULVEXA_VERSION; }
std::string version_text() {
  return "tulvexa " + std::string(version()) + "\n" +
         "Copyright (c) 2026-2027 the tulvexa developers.\n"
         "MIT License: free to use, copy, change and hand on, without warranty;\n"
         "the terms in full are in LICENSE, and in the copyright file among its documents.\n";
}

// Works from the drive's root downwards, looking up each component in the DOS listing of its
// folder, so the result carries the names that DOS programs see. Nothing comes back when the
// folders cannot be resolved, no drive holds the path, or a component is not listed.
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
    // Compares whole components, not characters: a root of /srv/bbs holds /srv/bbs/D but not
    // /srv/bbs2.
    auto [end, at] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
    std::size_t length = root.string().size();
    // Roots can lie inside each other, and the longest one wins: with C=/ and D=/srv/bbs/D, the
    // path /srv/bbs/D/UPLOAD belongs to D and becomes "D:\UPLOAD", not a long path on C.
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
    // The drive's root relative to itself is ".", which adds nothing and leaves "D:\".
    if (component == ".") continue;
    // Only the root already ends in a backslash, so the first pattern is "D:\*.*" and a later one
    // "D:\UPLOAD\*.*".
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
                                                    const fs::path& working_directory,
                                                    bool drives_variable_set) {
  // A lambda, so that each return with a problem passes through the one place below that adds the
  // hint about DOS_DRIVES.
  std::variant<RunTarget, std::string> resolved = [&]() -> std::variant<RunTarget, std::string> {
    std::string given(argument);
    if (given.empty()) return std::string("an empty argument names no folder or archive");
    if (is_dos_path(argument)) {
      host::Result<host::DosEntry> entry = host::DosError::FileNotFound;
      if (std::string problem = dos_path_problem(dos, argument, entry); !problem.empty()) {
        return problem;
      }
      if (entry->is_directory) return RunTarget{given, std::nullopt};
      // What was typed may lack a folder, as in "D:A.ZIP", so the full path is rebuilt from the
      // host file before folder_of splits it.
      std::optional<std::string> full = dos_path_of(dos, entry->host_path);
      if (!full) return "no DOS name for " + given;
      return RunTarget{folder_of(*full), entry->dos_name};
    }

    fs::path path = fs::path(given).is_absolute() ? fs::path(given) : working_directory / given;
    std::error_code ec;
    // Looks at the name itself without following it, so a link whose target is gone still counts
    // as present.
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
      return given + " is on no drive of DOS_DRIVES (" + drives_text(dos) + ")";
    }
    if (!fits_the_prompt(*dos_path)) return given + " makes a DOS path too long for the prompt";
    // Here links are followed: a link to a folder is taken as a folder, not as an archive.
    if (fs::is_directory(fs::status(path, ec))) return RunTarget{*dos_path, std::nullopt};
    std::string folder = folder_of(*dos_path);
    // "D:\UPLOAD\A.ZIP" is split after its 10th character, into "D:\UPLOAD\" and "A.ZIP".
    return RunTarget{folder, dos_path->substr(folder.size())};
  }();
  auto* problem = std::get_if<std::string>(&resolved);
  if (problem && !drives_variable_set && !argument.empty()) {
    *problem += "; DOS_DRIVES is not set, which maps drive C: alone, to /";
  }
  return resolved;
}

// Both kinds of path end in one DosEntry, so the same refusals hold however the file was named.
// Only a plain file with a single name, reachable on a drive, is accepted.
std::variant<FormerPublicity, std::string> resolve_former_publicity(
    host::DosFileSystem& dos, std::string_view argument, const fs::path& working_directory) {
  std::string given(argument);
  std::optional<host::DosEntry> entry;
  if (is_dos_path(argument)) {
    host::Result<host::DosEntry> found = host::DosError::FileNotFound;
    if (std::string problem = dos_path_problem(dos, argument, found); !problem.empty()) {
      return "--restamp " + problem;
    }
    entry = *found;
  } else {
    fs::path path = fs::path(given).is_absolute() ? fs::path(given) : working_directory / given;
    std::error_code ec;
    // A dangling link passes this test on purpose of the later one, which names it as a symbolic
    // link instead of a missing file.
    if (!fs::exists(fs::symlink_status(path, ec))) return "--restamp: no such file: " + given;
    host::DosEntry host_entry;
    host_entry.host_path = path;
    fs::file_status status = fs::symlink_status(path, ec);
    host_entry.exists = true;
    host_entry.is_link = fs::is_symlink(status);
    host_entry.is_regular = fs::is_regular_file(status);
    host_entry.is_directory = fs::is_directory(status);
    // Counted for regular files alone: a folder commonly has several links, and is refused for
    // what it is further down.
    host_entry.hard_links = host_entry.is_regular ? fs::hard_link_count(path, ec) : 1;
    entry = host_entry;
  }
  if (entry->is_directory) return "--restamp " + given + " names a folder, not a publicity file";
  if (entry->is_link) return "--restamp " + given + " is a symbolic link: name the file itself";
  if (!entry->is_regular) return "--restamp " + given + " is not a plain file";
  if (entry->hard_links > 1) return "--restamp " + given + " has other names (hard links)";
  std::optional<std::string> dos_path = dos_path_of(dos, entry->host_path);
  if (!dos_path) {
    return "--restamp " + given + " is on no drive of DOS_DRIVES (" + drives_text(dos) +
           "), or a name on its way begins with \".\"";
  }
  return FormerPublicity{*dos_path};
}

// A folder target has no name to judge and passes. The name needs something before its extension:
// "a.zip" passes, ".ZIP" alone does not.
bool has_zip_name(const RunTarget& target) {
  if (!target.archive_name) return true;
  const std::string& name = *target.archive_name;
  return name.size() > 4 && host::upper_case(name.substr(name.size() - 4)) == ".ZIP";
}

// The CR added here enters the reply as the Enter key would, so an empty reply is still one key.
ReplyKeyboard::ReplyKeyboard(std::unique_ptr<host::Keyboard> keyboard, std::string_view reply)
    : keyboard_(std::move(keyboard)), keys_(std::string(reply) + '\r') {}

// Hands out the reply byte by byte and sets the flag with its last key, the CR. Once the reply is
// used up it leaves the flag alone; poll and wait clear it before they turn to the real keyboard.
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

// Drops what is left of the reply as well, since to the reader it is typed-ahead input like any
// other.
void ReplyKeyboard::discard_typed_ahead() {
  keys_.clear();
  keyboard_->discard_typed_ahead();
}

bool ReplyKeyboard::take_if_waiting(host::Key key) {
  // The LF after the reply's CR would be the real input's, which the reply never had.
  if (reply_just_ended_) {
    // Refuses only once: after this, or after a read of the real keyboard, the question goes to
    // the real keyboard again.
    reply_just_ended_ = false;
    return false;
  }
  return keyboard_->take_if_waiting(key);
}

int usage_error(std::string_view problem) {
  std::string line = "tulvexa: " + std::string(problem) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return kExitUsage;
}

namespace {

// Writes `text` whole to `stream`; false, with errno, when any of it did not get there.
bool put(std::FILE* stream, const std::string& text) {
  // Cleared first, so that an errno left by an earlier call is not reported as the reason for this
  // failure.
  errno = 0;
  bool whole = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  // The flush has to be part of the test: buffered text can seem written and fail only here, as on
  // a full disk.
  return std::fflush(stream) == 0 && whole && !std::ferror(stream);
}

int answered(std::FILE* stream, const std::string& text, int status, std::string_view what) {
  if (put(stream, text)) return status;
  // Saved at once, because building the message or writing it may change errno.
  int error = errno;
  std::string line = "tulvexa: cannot write " + std::string(what) +
                     (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return kExitWriteFailed;
}

}  // namespace

std::optional<int> answer_without_run(const Arguments& arguments) {
  switch (arguments.action) {
    case Arguments::Action::Help: return answered(stdout, usage_text(), 0, "the help text");
    case Arguments::Action::Version: return answered(stdout, version_text(), 0, "the version");
    // The status stays kExitUsage even if the usage text cannot be written, as the mistake in the
    // arguments is what the caller must learn of.
    case Arguments::Action::Usage:
      usage_error(arguments.problem);
      (void)put(stderr, usage_text());
      return kExitUsage;
    case Arguments::Action::Run: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace run
