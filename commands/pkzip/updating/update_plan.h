#pragma once
// What an update changes, worked out before anything is written: which old members the new ones
// replace, the members that move down into their place, and the one block of new members,
// central directory, end records and comment that is written after them.
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkzip/format/failure.h"
#include "pkzip/reading/archive_reader.h"
#include "pkzip/updating/file_writer.h"
#include "pkzip/updating/new_member.h"
#include "pkzip/updating/old_copies.h"

namespace pkzip {

struct Update {
  std::vector<NewMember> members;      // added in this order, each replacing one of its name
  std::optional<std::string> comment;  // the new archive comment, stored byte for byte
  std::vector<std::string> deletions;  // names of members to delete
  // Former publicity files: every member that is a copy of one (old_copies.h) is taken out in
  // the same update as the new members are added.
  std::vector<OldPublicity> old_publicity;
  bool keep_date = false;              // the archive keeps its modification time
  // The caller sets the comment at once (a run's add before its comment): an add that only adds
  // leaves its journal as the record of the state it checked and wrote.
  bool comment_follows = false;
};

// Refuses what no archive can hold: member names of 0 or more than 65,535 bytes or with NUL, a
// comment over 65,535 bytes, or one holding an end record's signature, which readers that look
// for the end record from the end of the file could take for the real one.
Status check_update(const Update& update);

// Member names compare as DOS compares file names: by the program's upper-casing rule.
bool same_member_name(std::string_view a, std::string_view b);

// The new members that count, as indexes into update.members: of two with one name, the later.
std::vector<size_t> effective_members(const Update& update);

// For each of `members`, the old member of its name that it replaces; two old ones of the name
// leave it unclear which, and that is a refusal.
Expected<std::vector<std::optional<size_t>>> find_replaced(const CentralDirectory& directory,
                                                           const Update& update,
                                                           const std::vector<size_t>& members);

// The members that update.deletions name, each once, in the order named; a name that is no
// member (or names several) is a failure.
Expected<std::vector<size_t>> find_deleted(const CentralDirectory& directory, const Update& update);

// Old bytes copied lower down the file.
struct Move {
  uint64_t from = 0;
  uint64_t length = 0;
  uint64_t to = 0;
};

struct WritePlan {
  uint64_t start = 0;  // first byte that changes: everything from here on goes to the journal
  std::vector<Move> moves;
  // Written at block_offset, one after the other: `block`, old bytes that go down unchanged
  // (the old central directory when new members are only added: written from where it was
  // read, not copied, as it is 1.3 MB for 20,000 members), and `block_end`.
  uint64_t block_offset = 0;
  std::string block;
  std::string_view kept;
  uint64_t kept_from = 0;  // where the kept bytes lie in the archive
  std::string block_end;
  uint64_t new_size = 0;
};

// A new comment only: the end record is written again with it.
WritePlan plan_comment(const Archive& archive, const std::string& comment);

// New members (and maybe a comment): they are written over the old central directory, or, when
// they replace members, over the first replaced one, the members after it moved down whole.
// Deleted members (indexes into the directory) go the way of replaced ones.
WritePlan plan_members(const Archive& archive, const Update& update,
                       const std::vector<size_t>& members,
                       const std::vector<std::optional<size_t>>& replaced,
                       const std::vector<size_t>& deleted = {});

// The bytes of a new archive that holds `members` and the comment.
std::string new_archive_bytes(const Update& update, const std::vector<size_t>& members);

// Writes the plan over the archive, cuts it at its new end, puts its date back when
// `keep_mtime` holds one, and syncs it. 0 or the errno value of the first failure.
int apply_plan(FileWriter& writer, int fd, const WritePlan& plan, uint64_t old_size,
               const std::optional<timespec>& keep_mtime);

}  // namespace pkzip
