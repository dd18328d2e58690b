#include "pkzip/updating/stamp_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "pkzip/format/zip_format.h"
#include "pkzip/reading/archive_file.h"
#include "pkzip/updating/seal.h"

namespace pkzip {
namespace {

constexpr std::string_view kMagic = "TVXSTMP1";
constexpr std::string_view kStagedMagic = "TVXSTAGE";
constexpr size_t kSealedBytes = 992;
constexpr size_t kMostName = 255;
constexpr uint32_t kKeepDate = 1;
constexpr size_t kChunk = 1 << 20;


Failure journal_failure(std::string_view what, int error_number) {
  return {FailureKind::WriteFailed, std::string(what) + ": " + error_text(error_number)};
}
Failure read_failure(int error_number) {
  return {FailureKind::CannotOpen, "cannot read the stamp journal: " + error_text(error_number)};
}

// The SHA-256 of no payload, which a Clear journal holds.
Digest no_payload() {
  Sha256 hash;
  return hash.value();
}

Digest seal_of(const BoardKey& key, std::string_view sealed) {
  return hmac_sha256({reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()}, sealed);
}

std::string_view as_text(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

void put_name(ByteWriter& w, std::string_view name) {
  w.u16(static_cast<uint16_t>(name.size()));
  w.bytes(name);
}

std::string header_bytes(const BoardKey& key, const StampHeader& header, uint64_t payload_length,
                         const Digest& payload_hash) {
  std::string out;
  ByteWriter w(out);
  w.bytes(kMagic);
  w.u32(static_cast<uint32_t>(header.state));
  w.u32(0);
  w.u64(header.archive.device);
  w.u64(header.archive.inode);
  w.u64(header.archive.birth);
  w.u64(payload_length);
  w.bytes(as_text(payload_hash));
  put_name(w, header.archive_name);
  put_name(w, header.copy_name);
  out.resize(kSealedBytes, '\0');
  out.append(as_text(seal_of(key, out)));
  return out;
}

// The header when its seal holds and its fields are sound.
std::optional<StampHeader> parse_header(const BoardKey& key, std::string_view bytes,
                                        uint64_t& payload_length, Digest& payload_hash) {
  if (bytes.size() != StampJournal::kPayloadAt) return std::nullopt;
  if (!same_digest(seal_of(key, bytes.substr(0, kSealedBytes)),
                   bytes.substr(kSealedBytes, sizeof(Digest)))) {
    return std::nullopt;
  }
  ByteReader in(bytes.substr(0, kSealedBytes));
  if (in.bytes(kMagic.size()) != kMagic) return std::nullopt;
  StampHeader header;
  uint32_t state = in.u32();
  in.u32();
  header.archive.device = in.u64();
  header.archive.inode = in.u64();
  header.archive.birth = in.u64();
  payload_length = in.u64();
  std::string_view hash = in.bytes(payload_hash.size());
  header.archive_name = std::string(in.bytes(in.u16()));
  header.copy_name = std::string(in.bytes(in.u16()));
  if (!in.ok() || state > static_cast<uint32_t>(StampState::Complete)) return std::nullopt;
  std::copy(hash.begin(), hash.end(), payload_hash.begin());
  header.state = static_cast<StampState>(state);
  return header;
}

std::string staged_bytes(const StagedAdd& add) {
  std::string out;
  ByteWriter w(out);
  w.bytes(kStagedMagic);
  w.u64(add.checked.size);
  w.u64(static_cast<uint64_t>(add.checked.ctime.tv_sec));
  w.u32(static_cast<uint32_t>(add.checked.ctime.tv_nsec));
  w.u32(0);
  w.u64(add.checked.directory_offset);
  w.u64(add.checked.tail_hash);
  w.u64(static_cast<uint64_t>(add.mtime.tv_sec));
  w.u32(static_cast<uint32_t>(add.mtime.tv_nsec));
  w.u32(add.keep_date ? kKeepDate : 0);
  w.u32(static_cast<uint32_t>(add.members.size()));
  for (const NewMember& member : add.members) {
    put_name(w, member.name);
    w.u16(member.modified.time);
    w.u16(member.modified.date);
    w.u32(member.crc);
    w.u64(member.size);
    w.u32(member.external_attributes);
    w.u64(member.deflated.size());
    w.bytes(member.deflated);
  }
  // Nothing at all when nothing goes: a stamp that only adds is staged as it always was.
  if (!add.deletions.empty()) {
    w.u32(static_cast<uint32_t>(add.deletions.size()));
    for (const std::string& name : add.deletions) put_name(w, name);
  }
  return out;
}

std::optional<StagedAdd> parse_staged(std::string_view bytes) {
  ByteReader in(bytes);
  if (in.bytes(kStagedMagic.size()) != kStagedMagic) return std::nullopt;
  StagedAdd add;
  add.checked.size = in.u64();
  add.checked.ctime.tv_sec = static_cast<time_t>(in.u64());
  add.checked.ctime.tv_nsec = static_cast<long>(in.u32());
  in.u32();
  add.checked.directory_offset = in.u64();
  add.checked.tail_hash = in.u64();
  add.mtime.tv_sec = static_cast<time_t>(in.u64());
  add.mtime.tv_nsec = static_cast<long>(in.u32());
  add.keep_date = (in.u32() & kKeepDate) != 0;
  uint32_t count = in.u32();
  for (uint32_t i = 0; i < count && in.ok(); ++i) {
    NewMember member;
    member.name = std::string(in.bytes(in.u16()));
    member.modified.time = in.u16();
    member.modified.date = in.u16();
    member.crc = in.u32();
    member.size = in.u64();
    member.external_attributes = in.u32();
    uint64_t deflated = in.u64();
    if (deflated > in.remaining()) return std::nullopt;
    member.deflated = std::string(in.bytes(static_cast<size_t>(deflated)));
    add.members.push_back(std::move(member));
  }
  if (in.ok() && in.remaining() > 0) {
    uint32_t deletions = in.u32();
    for (uint32_t i = 0; i < deletions && in.ok(); ++i) {
      add.deletions.emplace_back(in.bytes(in.u16()));
    }
    if (deletions == 0) return std::nullopt;
  }
  if (!in.ok() || in.remaining() != 0 || add.members.empty() || add.mtime.tv_nsec < 0 ||
      add.mtime.tv_nsec >= 1000000000) {
    return std::nullopt;
  }
  return add;
}

}  // namespace

std::filesystem::path stamp_journal_path(const std::filesystem::path& folder) {
  return folder / kStampJournalName;
}

std::optional<host::FileIdentity> identity_of(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return std::nullopt;
  }
  host::FileIdentity identity{::makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, 0};
  if (st.stx_mask & STATX_BTIME) {
    identity.birth = static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1'000'000'000u +
                     st.stx_btime.tv_nsec;
  }
  return identity;
}

Expected<StampJournal> StampJournal::open(FileWriter& writer, const std::filesystem::path& folder,
                                          const BoardKey& key, bool make) {
  StampJournal journal;
  journal.path_ = stamp_journal_path(folder);
  journal.key_ = key;
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  for (int attempt = 0; attempt < 2; ++attempt) {
    journal.fd_.reset(::open(journal.path_.c_str(), kFlags));
    if (journal.fd_.valid()) break;
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
      journal.found_ = Found::Unsealed;  // a link, a folder, a FIFO under its name
      return journal;
    }
    if (errno != ENOENT) return read_failure(errno);
    if (!make) return journal;
    // Made once per folder, Clear, and its name put on the disk: from then on no stamp syncs
    // the folder.
    int raw_fd = -1;
    if (int error = writer.create(journal.path_, 0600, raw_fd)) {
      if (error == EEXIST) continue;
      return journal_failure("cannot make the stamp journal", error);
    }
    journal.fd_.reset(raw_fd);
    journal.found_ = Found::Sound;
    Status made = journal.write_header(writer, StampHeader{}, 0, no_payload());
    int error = made ? writer.sync(journal.fd_.get()) : 0;
    if (made && error == 0) error = sync_folder(writer, folder);
    if (!made || error != 0) {
      journal.fd_.reset();
      (void)writer.remove(journal.path_);
      return made ? journal_failure("cannot make the stamp journal", error) : made.failure();
    }
    return journal;
  }
  if (!journal.fd_.valid()) return read_failure(ENOENT);
  struct stat st {};
  if (::fstat(journal.fd_.get(), &st) != 0) return read_failure(errno);
  journal.found_ = Found::Unsealed;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return journal;
  if (static_cast<uint64_t>(st.st_size) < kPayloadAt) {
    // Shorter than a header: a journal whose making a kill cut short before its first header
    // was written. No stamp was ever staged in it, so nothing of any archive depends on it:
    // it is a clear journal, which the next write seals.
    journal.header_ = StampHeader{};
    journal.payload_length_ = 0;
    journal.payload_hash_ = no_payload();
    journal.found_ = Found::Sound;
    return journal;
  }
  std::string head;
  if (auto read = read_exactly(journal.fd_.get(), 0, kPayloadAt, head); !read) {
    return read.failure();
  }
  auto header = parse_header(key, head, journal.payload_length_, journal.payload_hash_);
  if (!header) return journal;
  journal.header_ = std::move(*header);
  bool payload_sealed =
      static_cast<uint64_t>(st.st_size) - kPayloadAt >= journal.payload_length_;
  if (payload_sealed) {
    auto payload = journal.payload();
    if (!payload && payload.failure().kind != FailureKind::Refused) return payload.failure();
    payload_sealed = static_cast<bool>(payload);
  }
  // A payload is only ever rewritten under a staged add's header (the stage that follows a
  // clear writes its header last; the commit writes its undo record before the header that
  // seals it), and a staged add never touched the archive. A sealed Staged header over a
  // payload that does not match is such a rewrite cut short by a kill: the stamp is the
  // staged add, which settling forgets and a commit refuses (staged() checks the payload
  // again), rather than a journal of unknown origin to set aside. Any other state must match.
  if (!payload_sealed && journal.header_.state != StampState::Staged) return journal;
  journal.found_ = Found::Sound;
  return journal;
}

bool StampJournal::holds_stamp_of(std::string_view name, const host::FileIdentity& identity) const {
  return found_ == Found::Sound && header_.state != StampState::Clear &&
         header_.archive_name == name && header_.archive.device == identity.device &&
         header_.archive.inode == identity.inode && header_.archive.birth == identity.birth;
}

// The payload, as the seal has it (Refused when it does not).
Expected<std::string> StampJournal::payload() const {
  std::string bytes;
  if (payload_length_ > (uint64_t{1} << 40)) return refused("the stamp journal is not sealed");
  Sha256 hash;
  std::string chunk;
  for (uint64_t at = 0; at < payload_length_;) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(kChunk, payload_length_ - at));
    if (auto read = read_exactly(fd_.get(), kPayloadAt + at, length, chunk); !read) {
      return read.failure();
    }
    hash.add(chunk);
    // Only a staged add is needed whole; an undo journal is read where it lies.
    if (header_.state == StampState::Staged) bytes += chunk;
    at += length;
  }
  if (!same_digest(hash.value(), as_text(payload_hash_))) {
    return refused("the stamp journal is not sealed");
  }
  return bytes;
}

Expected<StagedAdd> StampJournal::staged() const {
  if (found_ != Found::Sound || header_.state != StampState::Staged) {
    return refused("no staged add in the stamp journal");
  }
  auto bytes = payload();
  if (!bytes) return bytes.failure();
  std::optional<StagedAdd> add = parse_staged(*bytes);
  if (!add) return refused("the stamp journal's staged add is not sound");
  add->checked.device = header_.archive.device;
  add->checked.inode = header_.archive.inode;
  return std::move(*add);
}

Expected<std::optional<UndoRecord>> StampJournal::undo_record() const {
  if (found_ != Found::Sound || (header_.state != StampState::Committing &&
                                 header_.state != StampState::Complete)) {
    return std::optional<UndoRecord>{};
  }
  return read_undo_journal(fd_.get(), kPayloadAt, payload_length_);
}

Status StampJournal::write_header(FileWriter& writer, const StampHeader& header,
                                  uint64_t payload_length, const Digest& payload_hash) {
  if (header.archive_name.size() > kMostName || header.copy_name.size() > kMostName) {
    return refused("a name too long for the stamp journal");
  }
  std::string bytes = header_bytes(key_, header, payload_length, payload_hash);
  if (int error = writer.write_at(fd_.get(), bytes, 0)) {
    return journal_failure("cannot write the stamp journal", error);
  }
  header_ = header;
  payload_length_ = payload_length;
  payload_hash_ = payload_hash;
  return done();
}

Status StampJournal::stage(FileWriter& writer, const StampHeader& stamp, const StagedAdd& add) {
  std::string payload = staged_bytes(add);
  Sha256 hash;
  hash.add(payload);
  Digest digest = hash.value();
  // The payload first, then the header that seals it: a write lost or cut short leaves a
  // journal whose seal fails, over an archive that nothing has touched.
  if (int error = writer.write_at(fd_.get(), payload, kPayloadAt)) {
    return journal_failure("cannot write the stamp journal", error);
  }
  if (int error = writer.truncate(fd_.get(), kPayloadAt + payload.size())) {
    return journal_failure("cannot write the stamp journal", error);
  }
  StampHeader header = stamp;
  header.state = StampState::Staged;
  return write_header(writer, header, payload.size(), digest);
}

Status StampJournal::commit(FileWriter& writer, int archive_fd, UndoRecord& record,
                            const std::vector<std::string_view>& literals,
                            std::string_view known) {
  record.at = kPayloadAt;
  Sha256 hash;
  uint64_t written = 0;
  int put_error = 0;
  auto emitted = emit_journal(
      archive_fd, record, literals, known,
      [&](std::string_view bytes) {
        hash.add(bytes);
        int error = writer.write_at(fd_.get(), bytes, kPayloadAt + written);
        written += bytes.size();
        return error;
      },
      put_error);
  if (!emitted) return emitted.failure();
  record = *emitted;
  record.at = kPayloadAt;
  if (int error = writer.truncate(fd_.get(), kPayloadAt + written)) {
    return journal_failure("cannot write the stamp journal", error);
  }
  Digest digest = hash.value();
  StampHeader header = header_;
  header.state = StampState::Committing;
  if (auto wrote = write_header(writer, header, written, digest); !wrote) return wrote;
  // Until this sync the journal on the disk may be the staged one, a mix or the new one:
  // only the new one is sealed, and the archive is not touched before it is on the disk.
  if (int error = writer.sync(fd_.get())) {
    return journal_failure("cannot sync the stamp journal", error);
  }
  return done();
}

Status StampJournal::mark(FileWriter& writer, StampState state) {
  StampHeader header = header_;
  header.state = state;
  return write_header(writer, header, payload_length_, payload_hash_);
}

Status StampJournal::clear(FileWriter& writer) {
  if (auto wrote = write_header(writer, StampHeader{}, 0, no_payload()); !wrote) return wrote;
  if (int error = writer.truncate(fd_.get(), kPayloadAt)) {
    return journal_failure("cannot clear the stamp journal", error);
  }
  return done();
}

}  // namespace pkzip
