/*
 * Turns one parsed command line into one archive operation and its messages. The archive's DOS
 * name is resolved first and links, devices, folders and read-only files are turned away; then, if
 * the file system carries hand-overs, the archive must match one of them. After that the run
 * either settles the archive and stops, or loads every input into an Update and passes it to a
 * single update_archive call. Text is gathered in `out` and `err`, and each failure returns its
 * FailureKind as the exit status.
 */
#include "pkzip/pkzip.h"

#include <algorithm>

#include "pkzip/command_line.h"
#include "pkzip/comment_input.h"
#include "host/system/code_page.h"
#include "pkzip/updating/board_key.h"
#include "pkzip/updating/in_place_update.h"

namespace pkzip {
namespace {

std::string dos_name_problem(host::DosError error) {
  switch (error) {
    case host::DosError::DeviceUnavailable: return "no such drive";
    case host::DosError::PathNotFound: return "no such folder";
    default: return "not a valid file name";
  }
}

// A file named on the command line, found through the DOS names.
Expected<host::DosEntry> locate(host::DosFileSystem& dos, const std::string& name) {
  // A name that is valid but has no file behind it still succeeds here, with `exists` false;
  // callers test that themselves before they read from host_path.
  auto entry = dos.locate(name);
  if (!entry) return Failure{FailureKind::CannotOpen, dos_name_problem(entry.error())};
  if (entry->is_device) return Failure{FailureKind::CannotOpen, "a device, not a file"};
  if (entry->is_directory) return Failure{FailureKind::CannotOpen, "a folder, not a file"};
  return *entry;
}

// A member of 1,000 bytes deflated to 335 saves 665, and 66,500 / 1,000 truncates to "1000 bytes,
// deflated 66%". An empty member gets its size only, as the percentage would divide by zero.
std::string deflated_note(const NewMember& member) {
  std::string note = std::to_string(member.size) + " bytes";
  if (member.size > 0) {
    // The sizes are unsigned, so data that grew when deflated counts as 0 saved instead of
    // wrapping to a huge number.
    uint64_t saved =
        member.size > member.deflated.size() ? member.size - member.deflated.size() : 0;
    note += ", deflated " + std::to_string(saved * 100 / member.size) + "%";
  }
  return note;
}

// An empty string means there is nothing to tell, and run then prints no line. The switch has no
// default, so a compiler can warn when a new Recovery value has no text here.
std::string recovery_note(Recovery recovery) {
  switch (recovery) {
    case Recovery::Nothing: return {};
    case Recovery::RolledBack: return "an interrupted update was rolled back";
    case Recovery::DiscardedIncomplete:
      return "an unfinished undo journal was discarded (the archive was untouched)";
    case Recovery::Finished: return "the undo journal of a finished update was removed";
    case Recovery::DiscardedForeign: return "an undo journal of another file was discarded";
    case Recovery::StampRolledBack: return "an unfinished stamp was rolled back";
    case Recovery::StampComplete: return "a complete stamp awaits the run's check";
  }
  return {};
}

std::string failure_line(const std::string& name, const Failure& failure) {
  std::string line = "pkzip: " + name + ": ";
  // Only these two kinds promise an unchanged file. The others print their message alone, since
  // they include a write whose rollback failed.
  if (failure.kind == FailureKind::Refused || failure.kind == FailureKind::StillWritten) {
    line += "refused: " + failure.message + "; the file is unchanged";
  } else {
    line += failure.message;
  }
  return line + "\r\n";
}

// The hand-over of the archive a run holds, when the run gave one for `archive` (the same
// folder and 8.3 name): the file's identity and the board's key.
const host::PinnedName* hand_over_of(const host::DosFileSystem& dos, const host::DosEntry& archive) {
  for (const host::PinnedName& pin : dos.handed_over()) {
    if (pin.host_path == archive.host_path ||
        (pin.host_path.parent_path() == archive.host_path.parent_path() &&
         pin.dos_name == archive.dos_name)) {
      return &pin;
    }
  }
  return nullptr;
}

// Three outcomes: an empty optional when no run handed anything over, the identity and key when
// this archive is the one held, and a failure otherwise. A hand-over without a usable key is a
// failure too, never treated as an ordinary update.
Expected<std::optional<HeldArchive>> held_archive(const host::DosFileSystem& dos,
                                                  const host::DosEntry& archive) {
  if (dos.handed_over().empty()) return std::optional<HeldArchive>{};
  const host::PinnedName* pin = hand_over_of(dos, archive);
  // A run's command names the archive the run holds, and no other.
  if (!pin) return Failure{FailureKind::NotHeld, "not the archive that the run holds"};
  HeldArchive held;
  held.identity = *pin->identity;
  if (pin->key_path.empty()) {
    return Failure{FailureKind::StampUnsettled, "the run handed over no key for its stamp"};
  }
  auto key = load_board_key(pin->key_path);
  if (!key) return Failure{FailureKind::StampUnsettled, key.failure().message};
  held.key = *key;
  return std::optional<HeldArchive>(held);
}

}  // namespace

int run(host::DosFileSystem& dos, const std::vector<std::string>& words, int input_fd,
        FileWriter& writer, std::string& out, std::string& err) {
  auto line = parse_command_line(words);
  if (!line) {
    err += "pkzip: " + line.failure().message + "\r\n" + kUsage;
    return static_cast<int>(FailureKind::Usage);
  }
  // Adds the message and yields the exit status together, so that each check below can end the run
  // in one statement.
  auto fail = [&](const std::string& name, const Failure& failure) {
    err += failure_line(name, failure);
    return static_cast<int>(failure.kind);
  };

  auto archive = dos.locate(line->archive);
  if (!archive) {
    return fail(line->archive, {FailureKind::CannotOpen, dos_name_problem(archive.error())});
  }
  // The archive is changed in place: through a link that would be another file than the one
  // named, and a second name would see its file change.
  if (archive->is_link) return fail(line->archive, refused(kSymbolicLink));
  if (archive->exists && archive->is_regular && archive->hard_links > 1) {
    return fail(line->archive, refused(kHardLinks));
  }
  if (archive->is_device || archive->is_directory) {
    return fail(line->archive, refused(archive->is_device ? "it is a device" : "it is a folder"));
  }
  // Reported as CannotOpen, so the exit status is 3, where the refusals above give 2.
  if (archive->read_only) {
    return fail(line->archive, {FailureKind::CannotOpen, "the archive is read-only"});
  }

  // Within a run, the archive the run holds or none: never made, never another file.
  auto held = held_archive(dos, *archive);
  if (!held) return fail(line->archive, held.failure());
  // `!held` above asks whether the check failed; `*held` asks whether there is a hand-over at all.
  // Without one, a missing archive passes on to the update, which may create it.
  if (*held && !archive->exists) {
    return fail(line->archive,
                {FailureKind::NotHeld, "the archive is gone; nothing is made in its place"});
  }
  // Points into `held`, which must therefore stay in place until the settle or update call has
  // returned.
  const HeldArchive* hand_over = *held ? &**held : nullptr;

  // What became of a journal is told even when the rest then fails.
  Recovery recovered = Recovery::Nothing;
  // Reads `recovered` by reference, so it is of use only after the call that fills it, and it
  // comes before the failure test so that an early return cannot skip it.
  auto tell_recovery = [&] {
    if (std::string note = recovery_note(recovered); !note.empty()) {
      out += "pkzip: " + line->archive + ": " + note + "\r\n";
    }
  };
  if (line->settle) {
    auto settled = settle_archive(writer, archive->host_path, {}, &recovered, hand_over);
    tell_recovery();
    if (!settled) return fail(line->archive, settled.failure());
    out += "pkzip: " + line->archive + ": the archive is sound\r\n";
    return 0;
  }

  Update update;
  update.keep_date = line->keep_date;
  if (line->remove) update.deletions = line->files;
  // With deletions the loop runs over an empty list: those names go to the update as typed and
  // need no file on disk. Otherwise every file is read into memory before update_archive is
  // called, so one bad name ends the run with no member added.
  for (const std::string& name : line->remove ? std::vector<std::string>{} : line->files) {
    auto file = locate(dos, name);
    if (file && !file->exists) file = Failure{FailureKind::CannotOpen, "file not found"};
    if (!file) return fail(name, file.failure());
    auto member = read_new_member(file->host_path, file->dos_name);
    if (!member) return fail(name, member.failure());
    update.members.push_back(std::move(*member));
  }
  for (const std::string& name : line->old_publicity) {
    auto file = locate(dos, name);
    if (file && !file->exists) file = Failure{FailureKind::CannotOpen, "file not found"};
    if (!file) return fail(name, file.failure());
    // Named by the word as typed, in upper case, whereas a new member above takes the file's own
    // dos_name.
    auto old = read_old_publicity(file->host_path, host::upper_case(name));
    if (!old) return fail(name, old.failure());
    update.old_publicity.push_back(std::move(*old));
  }
  bool comment_cut = false;
  if (line->set_comment) {
    auto comment = read_comment(input_fd);
    if (!comment) return fail(line->archive, comment.failure());
    update.comment = std::move(comment->text);
    comment_cut = comment->cut;
  }

  // A run pins the name of the archive in hand for its commands, and sets the comment right
  // after it adds its copy.
  update.comment_follows = !update.members.empty() && !update.comment &&
                           update.deletions.empty() && dos.is_pinned(archive->host_path);
  auto report = update_archive(writer, archive->host_path, update, {}, &recovered, hand_over);
  const std::string& name = line->archive;
  tell_recovery();
  if (!report) return fail(name, report.failure());
  if (report->created) out += "pkzip: " + name + ": created\r\n";
  // An undone stamp ends the report here, with the name taken from the first deletion; the lines
  // below would tell it as an ordinary delete.
  if (report->stamp_undone) {
    out += "pkzip: " + name + ": the stamp of " + report->deleted.front() +
           " was undone: the archive is as it was\r\n";
    return 0;
  }
  // `replaced` runs parallel to `update.members`: entry i tells whether member i took the place of
  // an existing one.
  for (size_t i = 0; i < update.members.size(); ++i) {
    const NewMember& member = update.members[i];
    out += "pkzip: " + name + ": " + (report->replaced[i] ? "replaced " : "added ") + member.name +
           " (" + deflated_note(member) + ")" +
           (report->staged ? ", staged for the comment that follows" : "") + "\r\n";
  }
  for (const UpdateReport::OldCopyOut& copy : report->old_copies) {
    out += "pkzip: " + name + ": " + (report->staged ? "takes out " : "took out ") + copy.member +
           ", a copy of " + copy.copy_of +
           (report->staged ? ", staged for the comment that follows" : "") + "\r\n";
  }
  for (const std::string& deleted : report->deleted) {
    // A deleted member that is also listed among the old copies already had its line above, with
    // the reason, so it is not told twice.
    bool told = std::any_of(report->old_copies.begin(), report->old_copies.end(),
                            [&](const auto& copy) { return copy.member == deleted; });
    if (!told) out += "pkzip: " + name + ": deleted " + deleted + "\r\n";
  }
  if (report->padding_dropped > 0) {
    out += "pkzip: " + name + ": transfer padding of " + std::to_string(report->padding_dropped) +
           " bytes dropped\r\n";
  }
  // Tests whether a comment was given, not whether it has text: an empty one would be told as 0
  // bytes.
  if (update.comment) {
    out += "pkzip: " + name + ": comment set (" + std::to_string(update.comment->size()) +
           " bytes" + (comment_cut ? ", cut at the limit of 65,535" : "") + ")\r\n";
  }
  return 0;
}

}  // namespace pkzip
