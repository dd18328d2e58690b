/*
 * Changes a ZIP archive inside its own file, under a lock, in a way that can be undone.
 * update_archive checks the request, locks the archive, settles any journal left by an earlier
 * run, reads the directory and works out a WritePlan before it writes anything. The undo journal
 * is saved before apply_plan makes the first change; it is removed once the changes are synced, or
 * replayed when a step fails. When there is no archive, create_archive builds a complete one and
 * gives it its name last.
 */
#include "pkzip/in_place_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/code_page.h"
#include "pkzip/archive_file.h"
#include "pkzip/archive_lock.h"
#include "pkzip/archive_reader.h"
#include "pkzip/end_records.h"
#include "pkzip/unique_fd.h"
#include "pkzip/zip_format.h"

namespace pkzip {
namespace {

// Copying in pieces of 1 MiB bounds the memory that a move needs, however large the members are.
constexpr size_t kCopyChunk = 1 << 20;
// Both open_and_lock and update_archive count their rounds against this limit, each on its own, so
// neither can loop forever while other programs keep replacing the file.
constexpr int kOpenAttempts = 8;

Failure cannot_open(std::string_view what, int error_number) {
  return {FailureKind::CannotOpen, std::string(what) + ": " + error_text(error_number)};
}

// Member names compare as DOS compares file names: by the program's upper-casing rule.
bool same_member_name(std::string_view a, std::string_view b) {
  // Upper-casing works byte for byte, so names of different lengths can't match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (host::upper_case(a[i]) != host::upper_case(b[i])) return false;
  }
  return true;
}

// Runs before the archive is opened, so a bad request costs no lock and leaves no journal. The two
// length limits come from the 16-bit length fields of the ZIP records; a longer value would be cut
// when stored.
Status check_new_members(const Update& update) {
  for (const NewMember& member : update.members) {
    if (member.name.empty() || member.name.size() > kMax16 ||
        member.name.find('\0') != std::string::npos) {
      return Failure{FailureKind::Usage, "a member name must be 1 to 65,535 bytes, without NUL"};
    }
  }
  if (update.comment && update.comment->size() > kMaxComment) {
    return Failure{FailureKind::Usage, "an archive comment holds at most 65,535 bytes"};
  }
  // Readers look for the end record from the end of the file; one inside the comment could be
  // taken for the real one.
  if (update.comment && update.comment->find("PK\x05\x06") != std::string::npos) {
    return refused("the comment holds the signature of an end record (PK, 5, 6), which would make the archive ambiguous");
  }
  return done();
}

// The new members that count: of two with one name, the later.
std::vector<size_t> effective_members(const Update& update) {
  // Holds indexes into update.members, in ascending order. For the names A.TXT, B.TXT, a.txt it is
  // {1, 2}: index 0 has a later twin at index 2.
  std::vector<size_t> kept;
  for (size_t i = 0; i < update.members.size(); ++i) {
    bool later_twin = false;
    for (size_t j = i + 1; j < update.members.size(); ++j) {
      later_twin = later_twin || same_member_name(update.members[i].name, update.members[j].name);
    }
    if (!later_twin) kept.push_back(i);
  }
  return kept;
}

// For each effective new member, the old member that it replaces, if any.
Expected<std::vector<std::optional<size_t>>> find_replaced(const CentralDirectory& directory,
                                                           const Update& update,
                                                           const std::vector<size_t>& members) {
  // Runs parallel to `members`: replaced[i] belongs to update.members[members[i]]. The inner scan
  // goes on after a match, because a second match has to be refused.
  std::vector<std::optional<size_t>> replaced;
  for (size_t m : members) {
    std::optional<size_t> match;
    const auto& entries = directory.entries();
    for (size_t e = 0; e < entries.size(); ++e) {
      if (!same_member_name(entries[e].name, update.members[m].name)) continue;
      if (match) {
        return refused("several members are named " + update.members[m].name + "; which one to replace is unclear");
      }
      match = e;
    }
    replaced.push_back(match);
  }
  return replaced;
}

// What an update writes: old members moved down over replaced ones, then one block of new
// members, central directory and end records.
struct Move {
  // Moves close gaps, so `to` is never above `from`; apply_plan's copying order depends on that.
  uint64_t from = 0;
  uint64_t length = 0;
  uint64_t to = 0;
};
// Bytes below `start` stay as they are, and the journal needs to cover only what lies from there
// on. The block is the tail of the new file, so new_size is block_offset plus the block's length.
struct WritePlan {
  uint64_t start = 0;  // first byte that changes
  std::vector<Move> moves;
  uint64_t block_offset = 0;
  std::string block;
  uint64_t new_size = 0;
};

// Rewrites nothing but the end record and its comment; members, directory and any ZIP64 records
// before it keep their bytes and offsets.
WritePlan plan_comment_only(const Archive& archive, const std::string& comment) {
  WritePlan plan;
  plan.start = archive.end.eocd_offset;
  plan.block_offset = plan.start;
  plan.block = archive.end.record;
  // Bytes 20 and 21 are the comment length, the last field of the fixed 22 bytes, so the comment
  // can be appended directly behind it. A comment of 300 bytes stores 0x2C, 0x01.
  store_le(plan.block, 20, comment.size(), 2);
  plan.block += comment;
  plan.new_size = plan.block_offset + plan.block.size();
  return plan;
}

// Lays out the new file without touching the old one. Take A at 0, B at 100, C at 150, D at 300
// and the directory at 400, with B replaced. The plan starts at 100, C and D become one move of
// 250 bytes from 150 to 100, and the block with the new B, the directory and the end records goes
// to 350.
WritePlan plan_members(const Archive& archive, const Update& update,
                       const std::vector<size_t>& members,
                       const std::vector<std::optional<size_t>>& replaced) {
  const auto& entries = archive.directory.entries();
  uint64_t directory_offset = archive.end.directory_offset;
  std::vector<char> is_replaced(entries.size(), 0);
  WritePlan plan;
  // With nothing replaced this stays at the directory: new members then overwrite the old
  // directory and no member moves.
  plan.start = directory_offset;
  for (const auto& r : replaced) {
    if (!r) continue;
    is_replaced[*r] = 1;
    plan.start = std::min(plan.start, entries[*r].local_offset);
  }

  // Members after the first replaced one move down; each spans up to the next member.
  const std::vector<size_t>& order = archive.directory.file_order();
  std::vector<uint64_t> new_offset(entries.size());
  for (size_t e = 0; e < entries.size(); ++e) new_offset[e] = entries[e].local_offset;
  // The next free byte of the new layout. It doesn't advance over replaced members, which is how
  // their space is closed up.
  uint64_t position = plan.start;
  for (size_t k = 0; k < order.size(); ++k) {
    const CentralEntry& entry = entries[order[k]];
    if (entry.local_offset < plan.start || is_replaced[order[k]]) continue;
    // The span runs to the next member's header rather than stopping at the sizes in the entry, so
    // a data descriptor or other bytes behind the data move along. The last member's span ends at
    // the directory.
    uint64_t end = k + 1 < order.size() ? entries[order[k + 1]].local_offset : directory_offset;
    uint64_t length = end - entry.local_offset;
    // Joins a neighbour to the previous move when no replaced member lies between them; both shift
    // by the same distance, so one longer copy does for both.
    if (!plan.moves.empty() && plan.moves.back().from + plan.moves.back().length == entry.local_offset) {
      plan.moves.back().length += length;
    } else {
      plan.moves.push_back({entry.local_offset, length, position});
    }
    // Kept even when the move was merged, since each moved member's central header needs its own
    // new offset.
    new_offset[order[k]] = position;
    position += length;
  }
  std::erase_if(plan.moves, [](const Move& m) { return m.from == m.to; });

  plan.block_offset = position;
  std::string new_headers;
  for (size_t m : members) {
    const NewMember& member = update.members[m];
    // The central header is made before `position` advances, because it must hold the offset where
    // this member's local record begins.
    new_headers.append(central_header(member, position));
    std::string record = local_record(member);
    position += record.size();
    plan.block.append(record);
  }
  // Without a new comment the archive's present one is carried over, as the end record is written
  // afresh.
  const std::string& comment = update.comment ? *update.comment : archive.end.comment;
  // The directory goes straight into the block: it is the one large thing that an update writes.
  plan.block.reserve(plan.block.size() + archive.directory.bytes().size() + new_headers.size() +
                     kZip64EndSize + kZip64LocatorSize + kEndSize + comment.size());
  size_t directory_start = plan.block.size();
  // All old offsets are still right here, so the old directory is copied whole instead of header
  // by header.
  if (plan.start == directory_offset) {
    plan.block.append(archive.directory.bytes());  // nothing replaced, nothing moved
  } else {
    for (size_t e = 0; e < entries.size(); ++e) {
      if (is_replaced[e]) continue;
      // Members in front of the first replaced one haven't moved and keep their central headers
      // byte for byte; for the others only a header with the new offset will do.
      if (new_offset[e] == entries[e].local_offset) {
        plan.block.append(archive.directory.header_bytes(entries[e]));
      } else {
        plan.block.append(header_with_offset(archive.directory, entries[e], new_offset[e]));
      }
    }
  }
  plan.block.append(new_headers);
  // Old entries minus replaced ones plus new ones: 5 entries with 1 replaced and 2 new members
  // give 6. `members` has superseded twins taken out already, so they aren't counted.
  uint64_t count = entries.size() - static_cast<uint64_t>(std::count(is_replaced.begin(), is_replaced.end(), 1)) +
                   members.size();
  // By now `position` has passed the last new member, which makes it the file offset of the
  // directory. The length must be taken before the end records join the block.
  plan.block.append(end_records(count, position, plan.block.size() - directory_start, comment,
                                archive.end.zip64));
  plan.new_size = plan.block_offset + plan.block.size();
  return plan;
}

// Writes the plan over the archive; the journal holds everything that this overwrites.
int apply_plan(FileWriter& writer, int fd, const WritePlan& plan, uint64_t old_size,
               const std::optional<timespec>& keep_mtime) {
  // Gives back 0 or an errno value; after an error the archive may be half changed and the caller
  // has to replay the journal.
  std::string chunk;
  for (const Move& move : plan.moves) {
    // Moves go down, front first, so every byte is read before anything is written over it.
    for (uint64_t done_bytes = 0; done_bytes < move.length;) {
      size_t length = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, move.length - done_bytes));
      // The failure of a read is reduced to EIO to fit the errno result.
      if (auto read = read_exactly(fd, move.from + done_bytes, length, chunk); !read) return EIO;
      if (int error = writer.write_at(fd, chunk, move.to + done_bytes)) return error;
      done_bytes += length;
    }
  }
  // Must follow the moves: the block may lie over old member bytes that still have to be copied.
  // In a file whose last member sat at 300 to 400, a block at 350 would destroy its second half.
  if (int error = writer.write_at(fd, plan.block, plan.block_offset)) return error;
  if (plan.new_size < old_size) {
    // Only a shrinking archive needs this; a growing one was extended by the block. Left in place,
    // the old tail would follow the new end records.
    if (int error = writer.truncate(fd, plan.new_size)) return error;
  }
  if (keep_mtime) {
    // Comes after all writes and the truncation, since each of those sets a new modification time,
    // and before the sync.
    if (int error = writer.set_mtime(fd, *keep_mtime)) return error;
  }
  return writer.sync(fd);
}

// Keeping the descriptor open keeps the archive locked, so this object has to live until the work
// on the file is over. `st` describes the locked file as it was before any recovery.
struct OpenArchive {
  UniqueFd fd;
  struct stat st {};
};

// Opens and locks an existing archive; nothing when there is none.
Expected<std::optional<OpenArchive>> open_and_lock(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) {
      if (errno == ENOENT) return std::optional<OpenArchive>{};
      return cannot_open("cannot open the archive", errno);
    }
    if (S_ISDIR(named.st_mode)) return refused("it is a folder, not a ZIP archive");
    if (!S_ISREG(named.st_mode)) return refused("it is not a file");
    // Tested on the mode bits because a privileged user could open the file for writing
    // regardless. Only a file with no write bit at all is refused: 0444 is, 0644 isn't.
    if ((named.st_mode & 0222) == 0) {
      return Failure{FailureKind::CannotOpen, "the archive is read-only"};
    }
    OpenArchive archive;
    archive.fd.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!archive.fd.valid()) {
      // The file was there for stat and is gone now, so the next round decides afresh whether
      // there is an archive.
      if (errno == ENOENT) continue;
      return cannot_open("cannot open the archive for writing", errno);
    }
    if (auto locked = lock_archive(archive.fd.get()); !locked) return locked.failure();
    // While this waited, another program may have put a new file under the name.
    if (::stat(path.c_str(), &named) != 0 || ::fstat(archive.fd.get(), &archive.st) != 0 ||
        named.st_ino != archive.st.st_ino || named.st_dev != archive.st.st_dev) {
      // The lock belongs to the opened file, not to its name. Going on here would update a file
      // that the name no longer leads to, so this one is dropped and the name is opened again.
      continue;
    }
    return std::optional<OpenArchive>(std::move(archive));
  }
  return Failure{FailureKind::CannotOpen, "the archive keeps being replaced by another program"};
}

// A new archive holding only the new members (and the comment), given its name only when it is
// complete. EEXIST comes back when another program made the archive meanwhile.
Expected<int> create_archive(FileWriter& writer, const std::filesystem::path& path,
                             const Update& update, const std::vector<size_t>& members) {
  std::string bytes;
  std::string directory;
  for (size_t m : members) {
    // The present length of `bytes` is the offset of the local record appended next: 0 for the
    // first member, then 130 if that record takes 130 bytes.
    directory.append(central_header(update.members[m], bytes.size()));
    bytes.append(local_record(update.members[m]));
  }
  uint64_t directory_offset = bytes.size();
  bytes.append(directory);
  bytes.append(end_records(members.size(), directory_offset, directory.size(),
                           update.comment ? *update.comment : std::string(), false));

  std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  int raw_fd = -1;
  int error = writer.create_unnamed(folder, 0666, raw_fd);
  std::optional<std::filesystem::path> named_temp;
  // These codes select the fallback; another error, such as a full disk, goes on to the failure
  // below.
  if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) {
    // This file system has no unnamed files: a hidden temporary file takes their place.
    named_temp = folder / ("." + path.filename().string() + ".pkzip-new-" + std::to_string(::getpid()));
    error = writer.create(*named_temp, 0666, raw_fd);
  }
  if (error != 0) return cannot_open("cannot create the archive", error);
  UniqueFd fd(raw_fd);
  // Clean-up for each failure after the file exists: it closes the descriptor and removes the
  // temporary name if there is one. EEXIST is returned as a value, not a Failure, so that
  // update_archive can start over with the archive that appeared.
  auto discard = [&](int code) -> Expected<int> {
    fd.reset();
    if (named_temp) writer.remove(*named_temp);
    if (code == EEXIST) return EEXIST;
    return Failure{FailureKind::WriteFailed, "cannot write the new archive: " + error_text(code)};
  };
  if (int e = writer.write_at(fd.get(), bytes, 0)) return discard(e);
  // The contents are synced before the file gets its name, so that a crash can't leave the
  // archive's name on incomplete data.
  if (int e = writer.sync(fd.get())) return discard(e);
  if (int e = named_temp ? writer.rename_new(*named_temp, path) : writer.publish(fd.get(), path)) {
    return discard(e);
  }
  sync_folder(writer, folder);
  return 0;
}

}  // namespace

// Runs only the recovery step of an update. The journal is read while `opened` holds the lock, so
// it can't belong to an update still running under that lock. Without an archive it reports
// Nothing and leaves a journal where it is.
Expected<Recovery> recover_archive(FileWriter& writer, const std::filesystem::path& archive) {
  auto opened = open_and_lock(archive);
  if (!opened) return opened.failure();
  if (!*opened) return Recovery::Nothing;
  return recover_from_journal(writer, journal_path(archive), (*opened)->fd.get(),
                              static_cast<uint64_t>((*opened)->st.st_ino));
}

Expected<UpdateReport> update_archive(FileWriter& writer, const std::filesystem::path& path,
                                      const Update& update, const LayoutLimits& limits) {
  if (auto checked = check_new_members(update); !checked) return checked.failure();
  std::vector<size_t> members = effective_members(update);
  std::filesystem::path journal = journal_path(path);

  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    auto opened = open_and_lock(path);
    if (!opened) return opened.failure();
    UpdateReport report;
    // Sized by the request, not by `members`, so that callers can index it like update.members;
    // superseded twins stay false.
    report.replaced.assign(update.members.size(), false);

    if (!*opened) {
      // No archive: whatever journal is there belongs to a file that is gone.
      writer.remove(journal);
      auto created = create_archive(writer, path, update, members);
      if (!created) return created.failure();
      // Another program made the archive first; the next round opens that one and updates it in
      // place.
      if (*created == EEXIST) continue;
      report.created = true;
      return report;
    }

    OpenArchive& archive_file = **opened;
    int fd = archive_file.fd.get();
    for (const NewMember& member : update.members) {
      // Device and inode identify the file itself, so the archive is recognised under another path
      // or hard link too.
      if (member.device == archive_file.st.st_dev && member.inode == archive_file.st.st_ino) {
        return Failure{FailureKind::Usage, "the archive cannot be added to itself"};
      }
    }
    // Has to come before the archive is read: after an interrupted update its directory may be
    // half overwritten until the journal is replayed.
    auto recovery = recover_from_journal(writer, journal, fd, static_cast<uint64_t>(archive_file.st.st_ino));
    if (!recovery) return recovery.failure();
    report.recovery = *recovery;
    struct stat st {};
    // Asked again because a rollback may have changed the size and the time that `archive_file.st`
    // still holds.
    if (::fstat(fd, &st) != 0) return cannot_open("cannot read the archive", errno);

    std::vector<std::optional<size_t>> replaced;
    // Tells read_archive which old members this update would replace. An ambiguous name yields an
    // empty list here; the same search is repeated after the read and reports the refusal.
    auto must_check = [&](const CentralDirectory& directory) {
      std::vector<size_t> indexes;
      auto found = find_replaced(directory, update, members);
      if (found) {
        for (const auto& r : *found) {
          if (r) indexes.push_back(*r);
        }
      }
      return indexes;
    };
    auto archive = read_archive(fd, static_cast<uint64_t>(st.st_size), must_check, limits);
    if (!archive) return archive.failure();
    auto found = find_replaced(archive->directory, update, members);
    if (!found) return found.failure();
    replaced = std::move(*found);
    // Maps back from effective members to the request: with members {1, 2} and only the second
    // matched, report.replaced becomes {false, false, true}.
    for (size_t i = 0; i < members.size(); ++i) report.replaced[members[i]] = replaced[i].has_value();

    // With no member to add, only the end record is rewritten; a missing comment then means the
    // present one.
    WritePlan plan = members.empty() ? plan_comment_only(*archive, update.comment.value_or(archive->end.comment))
                                     : plan_members(*archive, update, members, replaced);

    UndoRecord record;
    record.inode = static_cast<uint64_t>(st.st_ino);
    record.old_size = static_cast<uint64_t>(st.st_size);
    record.start = plan.start;
    record.mtime = st.st_mtim;
    // What an added member overwrites first is the directory, which is in memory already.
    std::string_view known = plan.start == archive->end.directory_offset ? archive->directory.bytes() : std::string_view{};
    // From here on an interruption can be undone. Nothing in the archive has changed yet, so a
    // failure to save the journal needs no rollback.
    if (auto saved = write_journal(writer, journal, fd, record, st.st_mode & 0666, known); !saved) {
      return Failure{FailureKind::WriteFailed, saved.failure().message + "; the archive is unchanged"};
    }

    std::optional<timespec> keep_mtime;
    if (update.keep_date) keep_mtime = st.st_mtim;
    int error = apply_plan(writer, fd, plan, record.old_size, keep_mtime);
    std::string what = "cannot write the archive";
    if (error == 0) {
      // A journal that can't be removed counts as a failed update: the archive is rolled back
      // below, though its new contents were already written and synced.
      error = writer.remove(journal);
      what = "cannot remove the undo journal";
    }
    if (error == 0) {
      sync_folder(writer, journal.parent_path());
      return report;
    }

    std::string why = what + ": " + error_text(error);
    // Uses the descriptor that is still locked. If this fails, the journal must stay on disk,
    // because it holds the only copy of the overwritten bytes.
    if (auto undone = replay_journal(writer, journal, fd, record); !undone) {
      return Failure{FailureKind::RollbackFailed,
                     why + "; undoing it failed too (" + undone.failure().message + "); the undo journal " +
                         journal.filename().string() + " restores the archive at the next run"};
    }
    writer.remove(journal);
    sync_folder(writer, journal.parent_path());
    return Failure{FailureKind::WriteFailed, why + "; the archive is unchanged"};
  }
  return Failure{FailureKind::CannotOpen, "the archive keeps being replaced by another program"};
}

}  // namespace pkzip
