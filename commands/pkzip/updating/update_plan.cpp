/*
 * Turns an update into byte positions and then carries them out on the open file.
 * effective_members yields indexes into update.members, find_replaced and find_deleted match names
 * to indexes into the old directory, and plan_members takes all of these together. Planning works
 * on what is already in memory, and apply_plan alone touches the file. A WritePlan is tied to the
 * archive it was made from: its offsets are positions in that file, and its `kept` bytes are a
 * view of that archive's directory, which must outlive the plan.
 */
#include "pkzip/updating/update_plan.h"

#include <algorithm>
#include <cerrno>

#include "host/system/code_page.h"
#include "pkzip/format/zip_format.h"
#include "pkzip/reading/archive_file.h"
#include "pkzip/reading/end_records.h"

namespace pkzip {
namespace {

// Bounds the memory that apply_plan needs to move members, however large they are.
constexpr size_t kCopyChunk = 1 << 20;

}  // namespace

bool same_member_name(std::string_view a, std::string_view b) {
  // This also keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (host::upper_case(a[i]) != host::upper_case(b[i])) return false;
  }
  return true;
}

Status check_update(const Update& update) {
  for (const NewMember& member : update.members) {
    if (member.name.empty() || member.name.size() > kMax16 ||
        member.name.find('\0') != std::string::npos) {
      return Failure{FailureKind::Usage, "a member name must be 1 to 65,535 bytes, without NUL"};
    }
  }
  if (update.comment && update.comment->size() > kMaxComment) {
    return Failure{FailureKind::Usage, "an archive comment holds at most 65,535 bytes"};
  }
  // The size check alone does not cover this: a short comment can hold the signature too.
  if (update.comment && update.comment->find(kEndRecordSignature) != std::string::npos) {
    return refused(
        "the comment holds the signature of an end record (PK, 5, 6), which would make the archive "
        "ambiguous");
  }
  return done();
}

// A member is dropped when a later one has its name, so the indexes stay ascending: for a.txt,
// b.txt, A.TXT the result is 1, 2.
std::vector<size_t> effective_members(const Update& update) {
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

// The result runs parallel to `members`: slot i belongs to members[i], and an empty slot means
// that the member is added, not exchanged.
Expected<std::vector<std::optional<size_t>>> find_replaced(const CentralDirectory& directory,
                                                           const Update& update,
                                                           const std::vector<size_t>& members) {
  std::vector<std::optional<size_t>> replaced;
  for (size_t m : members) {
    std::optional<size_t> match;
    const auto& entries = directory.entries();
    for (size_t e = 0; e < entries.size(); ++e) {
      if (!same_member_name(entries[e].name, update.members[m].name)) continue;
      // The scan goes on after the first match just to reach this test; stopping early would
      // silently pick one of the twins.
      if (match) {
        return refused("several members are named " + update.members[m].name +
                       "; which one to replace is unclear");
      }
      match = e;
    }
    replaced.push_back(match);
  }
  return replaced;
}

Expected<std::vector<size_t>> find_deleted(const CentralDirectory& directory,
                                           const Update& update) {
  std::vector<size_t> deleted;
  const auto& entries = directory.entries();
  for (const std::string& name : update.deletions) {
    std::optional<size_t> match;
    for (size_t e = 0; e < entries.size(); ++e) {
      if (!same_member_name(entries[e].name, name)) continue;
      if (match) {
        return refused("several members are named " + name + "; which one to delete is unclear");
      }
      match = e;
    }
    if (!match) {
      return Failure{FailureKind::CannotOpen,
                     "no member is named " + name + "; the file is unchanged"};
    }
    // Two spellings of one name, such as a.txt and A.TXT, find the same entry; it is listed once.
    if (std::find(deleted.begin(), deleted.end(), *match) == deleted.end()) {
      deleted.push_back(*match);
    }
  }
  return deleted;
}

WritePlan plan_comment(const Archive& archive, const std::string& comment) {
  WritePlan plan;
  plan.start = archive.end.eocd_offset;
  plan.block_offset = plan.start;
  plan.block = archive.end.record;
  // The comment's length is a two-byte field at offset 20 of the end record, so the comment must
  // already be within check_update's limit. With the end record at 1000, its fixed part 22 bytes
  // and a comment of 10, the new size is 1032.
  store_le(plan.block, 20, comment.size(), 2);
  plan.block += comment;
  plan.new_size = plan.block_offset + plan.block.size();
  return plan;
}

WritePlan plan_members(const Archive& archive, const Update& update,
                       const std::vector<size_t>& members,
                       const std::vector<std::optional<size_t>>& replaced,
                       const std::vector<size_t>& deleted) {
  const auto& entries = archive.directory.entries();
  uint64_t directory_offset = archive.end.directory_offset;
  std::vector<char> is_replaced(entries.size(), 0);
  WritePlan plan;
  plan.start = directory_offset;
  // Flags the entry and lowers the start to the lowest offset taken out. A flag, unlike a counter,
  // lets an entry that is both replaced and deleted count once.
  auto take_out = [&](size_t e) {
    is_replaced[e] = 1;
    plan.start = std::min(plan.start, entries[e].local_offset);
  };
  for (const auto& r : replaced) {
    if (r) take_out(*r);
  }
  for (size_t e : deleted) take_out(e);

  // Members after the first replaced one move down; each spans up to the next member. With
  // nothing replaced, nothing moves.
  std::vector<uint64_t> new_offset;
  // Example: members at 0, 100 and 150, the directory at 350, the second one replaced. The start
  // is 100, the third member (200 bytes) moves from 150 to 100, and the new member is written at
  // 300.
  uint64_t position = plan.start;
  if (plan.start < directory_offset) {
    const std::vector<uint32_t>& order = archive.directory.file_order();
    new_offset.resize(entries.size());
    for (size_t e = 0; e < entries.size(); ++e) new_offset[e] = entries[e].local_offset;
    for (size_t k = 0; k < order.size(); ++k) {
      const CentralEntry& entry = entries[order[k]];
      if (entry.local_offset < plan.start || is_replaced[order[k]]) continue;
      // The span is measured in file order, not directory order, so whatever lies between two
      // members travels with the first. The last member reaches to the directory.
      uint64_t end = k + 1 < order.size() ? entries[order[k + 1]].local_offset : directory_offset;
      uint64_t length = end - entry.local_offset;
      // Neighbours that both stay become one longer move; their targets adjoin as well, since
      // position advances by the same lengths.
      if (!plan.moves.empty() &&
          plan.moves.back().from + plan.moves.back().length == entry.local_offset) {
        plan.moves.back().length += length;
      } else {
        plan.moves.push_back({entry.local_offset, length, position});
      }
      new_offset[order[k]] = position;
      position += length;
    }
  }
  std::erase_if(plan.moves, [](const Move& m) { return m.from == m.to; });

  plan.block_offset = position;
  std::string new_headers;
  for (size_t m : members) {
    const NewMember& member = update.members[m];
    // The header must be made before position advances, as it records where this member's local
    // record begins. After the loop, position is where the directory starts.
    new_headers.append(central_header(member, position));
    std::string record = local_record(member);
    position += record.size();
    plan.block.append(record);
  }
  // The directory: the old headers (moved members' with their new offsets), then the new ones.
  uint64_t directory_size = new_headers.size();
  if (plan.start == directory_offset) {
    plan.kept = archive.directory.bytes();  // nothing replaced, nothing moved
    plan.kept_from = directory_offset;
    directory_size += plan.kept.size();
  } else {
    // The block already holds the new local records, so the directory's size is counted from here.
    size_t directory_start = plan.block.size();
    plan.block.reserve(directory_start + archive.directory.bytes().size());
    for (size_t e = 0; e < entries.size(); ++e) {
      if (is_replaced[e]) continue;
      if (new_offset[e] == entries[e].local_offset) {
        plan.block.append(archive.directory.header_bytes(entries[e]));
      } else {
        plan.block.append(header_with_offset(archive.directory, entries[e], new_offset[e]));
      }
    }
    directory_size += plan.block.size() - directory_start;
  }
  // Flagged entries leave and the new members join: 10 old, 2 flagged and 3 new give 11.
  uint64_t count = entries.size() -
                   static_cast<uint64_t>(std::count(is_replaced.begin(), is_replaced.end(), 1)) +
                   members.size();
  const std::string& comment = update.comment ? *update.comment : archive.end.comment;
  // The new headers' size is already in directory_size, so the string can be given away here.
  plan.block_end = std::move(new_headers);
  plan.block_end.append(end_records(count, position, directory_size, comment, archive.end.zip64));
  plan.new_size = plan.block_offset + plan.block.size() + plan.kept.size() + plan.block_end.size();
  return plan;
}

std::string new_archive_bytes(const Update& update, const std::vector<size_t>& members) {
  std::string bytes;
  std::string directory;
  for (size_t m : members) {
    // The size of `bytes` before the record is appended is that record's offset: after a first
    // record of 40 bytes, the second header says 40.
    directory.append(central_header(update.members[m], bytes.size()));
    bytes.append(local_record(update.members[m]));
  }
  uint64_t directory_offset = bytes.size();
  bytes.append(directory);
  bytes.append(end_records(members.size(), directory_offset, directory.size(),
                           update.comment ? *update.comment : std::string(), false));
  return bytes;
}

int apply_plan(FileWriter& writer, int fd, const WritePlan& plan, uint64_t old_size,
               const std::optional<timespec>& keep_mtime) {
  std::string chunk;
  // The moves come before the block, which may be written over the places they read from.
  for (const Move& move : plan.moves) {
    // Moves go down, front first, so every byte is read before anything is written over it.
    for (uint64_t done_bytes = 0; done_bytes < move.length;) {
      size_t length = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, move.length - done_bytes));
      // Whatever the reason for a failed read, the caller sees EIO.
      if (auto read = read_exactly(fd, move.from + done_bytes, length, chunk); !read) return EIO;
      if (int error = writer.write_at(fd, chunk, move.to + done_bytes)) return error;
      done_bytes += length;
    }
  }
  uint64_t at = plan.block_offset;
  for (std::string_view piece : {std::string_view(plan.block), plan.kept,
                                 std::string_view(plan.block_end)}) {
    if (piece.empty()) continue;
    if (int error = writer.write_at(fd, piece, at)) return error;
    at += piece.size();
  }
  // An archive that grows needs no such step, as the writes above extend it.
  if (plan.new_size < old_size) {
    if (int error = writer.truncate(fd, plan.new_size)) return error;
  }
  // The date is set after the writes and the truncate, since each of them would change it again.
  if (keep_mtime) {
    if (int error = writer.set_mtime(fd, *keep_mtime)) return error;
  }
  return writer.sync(fd);
}

}  // namespace pkzip
