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

void RunJournal::begin(const ArchiveInHand& archive, std::string_view copy_name) {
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
  write(true);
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
  if (!file_.is_open()) {
    host::Result<host::SyncedFile> opened = host::SyncedFile::open(path_);
    raise_if(opened.error());
    file_ = std::move(*opened);
    // A record of an earlier run in the other slot must never outrank this run's. The first
    // record's sync, just below, puts this on the disk too.
    raise_if(file_.write_at(0, std::string(2 * kSlotSize, '\0'), false));
  }
  ++sequence_;
  // Only an archive's first record is synced before its command runs: with it on the disk the
  // next run finds the copy and the archive, and reads how far the stamp got off the archive.
  // The later steps reach the disk with the next sync, or are lost to a power cut. A first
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
  (void)host::remove_synced(path_);
}

std::optional<JournalRecord> RunJournal::left_over() const {
  host::Result<std::string> bytes = host::read_small_file(path_, 2 * kSlotSize);
  if (!bytes) return std::nullopt;
  return latest(*bytes);
}

void RunJournal::remove_left_over() { raise_if(host::remove_synced(path_)); }

std::string StoppedRun::message(StampStep step, std::string_view archive_dos_path) {
  std::string what = step == StampStep::MemberBeingAdded || step == StampStep::CopyBeingTakenOut
                         ? "take publicity out of "
                     : step == StampStep::CommentBeingSet ? "ADD .ZIP comment to "
                                                          : "clean up after ";
  return "* Finish stopped run: " + what + std::string(archive_dos_path) + "...";
}

bool StoppedRun::sound(const JournalRecord& record) {
  const std::string& copy = record.copy_name;
  if (copy.size() != 12 || copy[8] != '.') return false;
  for (std::size_t i = 0; i < 8; ++i) {
    unsigned char c = static_cast<unsigned char>(copy[i]);
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  std::string_view extension = std::string_view(copy).substr(9);
  if (!is_command_word(extension) || extension.find_first_of(".\\:") != std::string_view::npos) {
    return false;
  }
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
