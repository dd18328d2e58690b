#include "stamping/run_journal.h"

#include <array>

#include "host/dos/folder_names.h"
#include "host/system/code_page.h"
#include "io/file_names.h"
#include "io/run_error.h"
#include "platform/command_shell.h"
#include "stamping/archive_stamp.h"
#include "stamping/upload_folder.h"

using io::Files;
using io::RunError;
using io::is_command_word;
using io::raise_if;
using platform::CommandShell;

namespace stamping {

namespace {

constexpr std::string_view kMagic = "TVXRUN01";
constexpr std::string_view kDrawnMagic = "TVXPOOL1";

std::uint32_t crc32_of(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char ch : bytes) crc = table[(crc ^ static_cast<std::uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Little-endian fields from a bounded view; any read past its end marks it failed.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t number(int size) {
    if (!fits(static_cast<std::size_t>(size))) return 0;
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
      value |= std::uint64_t{static_cast<std::uint8_t>(bytes_[at_ + static_cast<std::size_t>(i)])}
               << (8 * i);
    }
    at_ += static_cast<std::size_t>(size);
    return value;
  }
  std::string text() {
    std::size_t size = static_cast<std::size_t>(number(2));
    if (!fits(size)) return {};
    std::string value(bytes_.substr(at_, size));
    at_ += size;
    return value;
  }
  bool ok() const { return ok_; }
  std::size_t at() const { return at_; }

 private:
  bool fits(std::size_t size) {
    if (ok_ && bytes_.size() - at_ >= size) return true;
    ok_ = false;
    return false;
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace

RunJournal::RunJournal(std::filesystem::path working_folder)
    : path_(std::move(working_folder) / kName) {}

std::string RunJournal::encode(const JournalRecord& record, std::uint64_t sequence) {
  std::string out(kMagic);
  put_le(out, sequence, 8);
  put_le(out, static_cast<std::uint8_t>(record.step), 1);
  put_le(out, 0, 3);
  put_le(out, record.archive_identity.device, 8);
  put_le(out, record.archive_identity.inode, 8);
  put_le(out, record.archive_identity.birth, 8);
  for (const std::string* text :
       {&record.archive_host_path, &record.archive_dos_path, &record.copy_name}) {
    put_le(out, text->size(), 2);
    out += *text;
  }
  put_le(out, crc32_of(out), 4);
  return out;
}

std::optional<JournalRecord> RunJournal::decode(std::string_view slot, std::uint64_t* sequence) {
  if (!slot.starts_with(kMagic)) return std::nullopt;
  Reader in(slot.substr(kMagic.size()));
  std::uint64_t number = in.number(8);
  std::uint64_t step = in.number(1);
  std::uint64_t reserved = in.number(3);
  JournalRecord record;
  record.archive_identity.device = in.number(8);
  record.archive_identity.inode = in.number(8);
  record.archive_identity.birth = in.number(8);
  record.archive_host_path = in.text();
  record.archive_dos_path = in.text();
  record.copy_name = in.text();
  std::size_t end = kMagic.size() + in.at();
  std::uint32_t crc = static_cast<std::uint32_t>(in.number(4));
  if (!in.ok() || crc != crc32_of(slot.substr(0, end)) || reserved != 0 ||
      step < static_cast<int>(StampStep::CopyBeingMade) ||
      step > static_cast<int>(StampStep::CopyBeingTakenOut)) {
    return std::nullopt;
  }
  record.step = static_cast<StampStep>(step);
  if (sequence) *sequence = number;
  return record;
}

std::optional<JournalRecord> RunJournal::latest(std::string_view journal) {
  std::optional<JournalRecord> best;
  std::uint64_t best_sequence = 0;
  for (std::size_t at = 0; at < journal.size() && at < 2 * kSlotSize; at += kSlotSize) {
    std::uint64_t sequence = 0;
    std::optional<JournalRecord> record = decode(journal.substr(at, kSlotSize), &sequence);
    if (record && (!best || sequence > best_sequence)) {
      best = std::move(record);
      best_sequence = sequence;
    }
  }
  return best;
}

std::string RunJournal::encode_drawn(const std::vector<DrawnCopy>& copies) {
  std::string out(kDrawnMagic);
  put_le(out, copies.size(), 2);
  for (const DrawnCopy& copy : copies) {
    put_le(out, copy.there_before ? 1 : 0, 1);
    put_le(out, copy.name.size(), 1);
    out += copy.name;
  }
  put_le(out, crc32_of(out), 4);
  return out;
}

std::optional<std::vector<DrawnCopy>> RunJournal::decode_drawn(std::string_view slot) {
  if (!slot.starts_with(kDrawnMagic)) return std::nullopt;
  Reader in(slot.substr(kDrawnMagic.size()));
  std::size_t count = static_cast<std::size_t>(in.number(2));
  std::vector<DrawnCopy> copies;
  bool flags_known = true;
  for (std::size_t i = 0; i < count && in.ok(); ++i) {
    DrawnCopy copy;
    std::uint64_t flags = in.number(1);
    flags_known = flags_known && flags <= 1;
    copy.there_before = flags == 1;
    std::size_t size = static_cast<std::size_t>(in.number(1));
    for (std::size_t k = 0; k < size && in.ok(); ++k) {
      copy.name += static_cast<char>(in.number(1));
    }
    copies.push_back(std::move(copy));
  }
  std::size_t end = kDrawnMagic.size() + in.at();
  std::uint32_t crc = static_cast<std::uint32_t>(in.number(4));
  if (!in.ok() || !flags_known || crc != crc32_of(slot.substr(0, end))) return std::nullopt;
  return copies;
}

void RunJournal::open_file() {
  if (file_.is_open()) return;
  host::Result<host::SyncedFile> opened = host::SyncedFile::open(path_);
  raise_if(opened.error());
  file_ = std::move(*opened);
  // A record or names of an earlier run must never be taken for this run's. The first sync
  // puts this on the disk too.
  raise_if(file_.write_at(0, std::string(kSize, '\0'), false));
}

void RunJournal::drawn(const std::vector<DrawnCopy>& copies) {
  std::string slot = encode_drawn(copies);
  if (slot.size() > kSlotSize) throw RunError(host::DosError::BadFileName);
  open_file();
  // The copies made under the names drawn before are removed by now: once that is on the disk,
  // none of them can come back, and their names may go.
  if (drawn_) raise_if(host::sync_folder(path_.parent_path()));
  raise_if(file_.write_at(kDrawnSlot, slot, true));
  drawn_ = true;
}

void RunJournal::begin(const ArchiveInHand& archive, std::string_view copy_name, bool synced) {
  record_ = {};
  if (archive.file) {
    record_.archive_host_path = archive.file->host_path.string();
    // A record that names no plain file makes the next run only clean up.
    record_.archive_identity =
        host::plain_file_identity(archive.file->host_path).value_or(host::FileIdentity{});
  }
  record_.archive_dos_path = archive.path;
  record_.copy_name = std::string(copy_name);
  in_hand_ = true;
  write(synced);
}

void RunJournal::reach(StampStep step) {
  if (record_.step == step) return;
  record_.step = step;
  // A step that is not synced may be lost anyway, and the next run reads how far the stamp got
  // off the archive: a step that cannot be written is one lost a little sooner.
  try {
    write(false);
  } catch (const RunError&) {
  }
}

void RunJournal::write(bool durable) {
  std::string slot = encode(record_, sequence_ + 1);
  if (slot.size() > kSlotSize) throw RunError(host::DosError::BadFileName);
  open_file();
  ++sequence_;
  // At most an archive's first record is synced before its command runs: with it on the disk
  // the next run finds the copy and the archive, and reads how far the stamp got off the
  // archive. The later steps reach the disk with the next sync, or are lost to a power cut. A first
  // record goes to the slot that the first record before it is not in, and the later steps of
  // its archive to the other slot: no write that a power cut may tear ever touches the record
  // that the disk is sure to hold.
  std::size_t at = 1 - first_slot_;
  if (durable) first_slot_ = at;
  raise_if(file_.write_at(at * kSlotSize, slot, durable));
}

void RunJournal::end(Files& files) noexcept {
  if (in_hand_) {
    if (record_.step == StampStep::MemberBeingAdded ||
        record_.step == StampStep::CommentBeingSet ||
        record_.step == StampStep::CopyBeingTakenOut) {
      return;
    }
    // A copy that will not go is left: the end of a run must not fail, and no listing of the
    // upload folder can show a file of the working folder.
    (void)files.discard(record_.copy_name);
    in_hand_ = false;
  }
  file_.close();
  drawn_ = false;
  // With the journal's removal, the removals of this run's copies reach the disk too: they are
  // of the same folder.
  (void)host::remove_synced(path_);
}

std::optional<JournalRecord> RunJournal::left_over() const {
  host::Result<std::string> bytes = host::read_small_file(path_, kSize);
  if (!bytes) return std::nullopt;
  return latest(*bytes);
}

std::vector<std::string> RunJournal::left_over_copies() const {
  host::Result<std::string> bytes = host::read_small_file(path_, kSize);
  if (!bytes || bytes->size() <= kDrawnSlot) return {};
  std::optional<std::vector<DrawnCopy>> copies =
      decode_drawn(std::string_view(*bytes).substr(kDrawnSlot, kSlotSize));
  std::vector<std::string> names;
  if (!copies) return names;
  for (const DrawnCopy& copy : *copies) {
    // Only a name of the run's own form: no folder, no drive, nothing but the working folder.
    if (!copy.there_before && StoppedRun::sound_copy_name(copy.name)) names.push_back(copy.name);
  }
  return names;
}

void RunJournal::remove_left_over() { raise_if(host::remove_synced(path_)); }

std::string StoppedRun::message(StampStep step, std::string_view archive_dos_path) {
  std::string what = step == StampStep::MemberBeingAdded || step == StampStep::CopyBeingTakenOut
                         ? "take publicity out of "
                     : step == StampStep::CommentBeingSet ? "ADD .ZIP comment to "
                                                          : "clean up after ";
  return "* Finish stopped run: " + what + std::string(archive_dos_path) + "...";
}

bool StoppedRun::sound_copy_name(std::string_view copy) {
  if (copy.size() != 12 || copy[8] != '.') return false;
  for (std::size_t i = 0; i < 8; ++i) {
    unsigned char c = static_cast<unsigned char>(copy[i]);
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  std::string_view extension = copy.substr(9);
  return is_command_word(extension) && extension.find_first_of(".\\:") == std::string_view::npos;
}

bool StoppedRun::sound(const JournalRecord& record) {
  if (!sound_copy_name(record.copy_name)) return false;
  const std::string& dos = record.archive_dos_path;
  if (dos.empty() || dos.size() > CommandShell::kMaxLine || dos.back() == '\\') return false;
  if (!is_command_word(dos)) return false;
  std::filesystem::path host(record.archive_host_path);
  return host.is_absolute() && host == host.lexically_normal() && host.has_filename();
}

std::optional<StoppedRun::Folder> StoppedRun::archive_folder(Files& files,
                                                             const RunJournal& journal) {
  std::optional<JournalRecord> record = journal.left_over();
  if (!record || !sound(*record)) return std::nullopt;
  std::string folder_name = folder_of_dos_path(record->archive_dos_path);
  std::optional<host::DosEntry> folder = files.locate(folder_name);
  if (!folder || !folder->exists || !folder->is_directory) return std::nullopt;
  return Folder{folder->host_path, host::upper_case(folder_name)};
}

}  // namespace stamping
