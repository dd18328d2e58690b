/*
 * Reads, clears, removes and renames the stamp journal of an upload folder, and lists the members
 * of an archive that are copies of former publicity files. The journal functions share no state:
 * each that needs the contents opens the journal afresh with the key, looks at found() first and
 * only then at the header's state. Clearing and removing are separate steps, since
 * remove_clear_stamp_journal deletes only a journal whose state is already Clear. Setting aside
 * works on the path alone, so it needs neither the key nor a sound seal.
 */
#include "pkzip/stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "pkzip/updating/file_writer.h"
#include "pkzip/reading/archive_reader.h"
#include "pkzip/updating/old_copies.h"
#include "pkzip/updating/stamp_journal.h"

namespace pkzip {

Expected<StampLook> look_at_stamp(const std::filesystem::path& upload_folder,
                                  const BoardKey& key) {
  PosixFileWriter writer;
  auto journal = StampJournal::open(writer, upload_folder, key, false);
  if (!journal) return journal.failure();
  StampLook look;
  // The default look has state None, so a missing journal gives the same answer as a clear one.
  if (journal->found() == StampJournal::Found::Missing) return look;
  if (journal->found() == StampJournal::Found::Unsealed) {
    look.state = StampInFolder::Unsealed;
    return look;
  }
  const StampHeader& header = journal->header();
  switch (header.state) {
    // Returns before the names are copied, so a clear journal reports no archive or copy.
    case StampState::Clear: return look;
    case StampState::Staged: look.state = StampInFolder::Staged; break;
    case StampState::Committing: look.state = StampInFolder::Committing; break;
    case StampState::Complete: look.state = StampInFolder::Complete; break;
  }
  look.archive_name = header.archive_name;
  look.archive = header.archive;
  look.copy_name = header.copy_name;
  if (header.state == StampState::Staged) {
    auto staged = journal->staged();
    if (staged) look.taken_out = staged->deletions;
  }
  return look;
}

// Reads the former files first, then the archive, and stops at the first failure, so a partial
// list is never returned.
Expected<std::vector<std::string>> old_copies_in(const std::filesystem::path& archive,
                                                 const std::vector<FormerPublicity>& former) {
  std::vector<OldPublicity> files;
  for (const FormerPublicity& file : former) {
    auto old = read_old_publicity(file.host_path, file.dos_path);
    if (!old) return old.failure();
    files.push_back(std::move(*old));
  }
  // O_NONBLOCK keeps the open from waiting on a FIFO under this name; the fstat below then turns
  // away whatever is not a regular file.
  host::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    return Failure{FailureKind::CannotOpen, "cannot open the archive: " + error_text(errno)};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Failure{FailureKind::CannotOpen, "cannot read the archive: not a file"};
  }
  // The candidates depend on the directory, which is known only once read_archive has parsed it,
  // hence a callback rather than a ready list.
  auto must_check = [&](const CentralDirectory& directory) {
    std::vector<size_t> indexes;
    for (const OldCopy& candidate : copy_candidates(directory, files)) {
      indexes.push_back(candidate.entry);
    }
    return indexes;
  };
  auto read = read_archive(fd.get(), static_cast<uint64_t>(st.st_size), must_check);
  if (!read) return read.failure();
  auto copies = find_old_copies(fd.get(), read->directory, files);
  if (!copies) return copies.failure();
  std::vector<std::string> names;
  for (const OldCopy& copy : *copies) {
    // Copied into strings of their own, as the directory goes away with `read` on return.
    names.emplace_back(read->directory.entries()[copy.entry].name);
  }
  return names;
}

Status clear_stamp(const std::filesystem::path& upload_folder, const BoardKey& key,
                   std::string_view archive_name) {
  PosixFileWriter writer;
  auto journal = StampJournal::open(writer, upload_folder, key, false);
  if (!journal) return journal.failure();
  const StampHeader& header = journal->header();
  // The order matters: the header's fields count only once the journal is found Sound. A Staged
  // stamp is refused too, because its comment was not written yet.
  if (journal->found() != StampJournal::Found::Sound || header.archive_name != archive_name ||
      (header.state != StampState::Complete && header.state != StampState::Committing)) {
    return refused("the stamp journal holds no finished stamp of " + std::string(archive_name));
  }
  return journal->clear(writer);
}

// Tells a gone archive by opening its name and comparing the file's identity with the recorded
// one; the stamp's state does not matter, as long as it is not Clear.
Status forget_stamp_of_gone_archive(const std::filesystem::path& upload_folder,
                                    const BoardKey& key) {
  PosixFileWriter writer;
  auto journal = StampJournal::open(writer, upload_folder, key, false);
  if (!journal) return journal.failure();
  if (journal->found() != StampJournal::Found::Sound ||
      journal->header().state == StampState::Clear) {
    return done();
  }
  const StampHeader& header = journal->header();
  std::filesystem::path archive = upload_folder / header.archive_name;
  host::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.valid()) {
    std::optional<host::FileIdentity> identity = identity_of(fd.get());
    // An identity that cannot be read counts as the same file, so in doubt the journal is kept.
    if (!identity || *identity == header.archive) {
      return refused("the archive of the stamp is still there");
    }
  } else if (errno != ENOENT && errno != ELOOP) {
    // ENOENT means no file has the name, and ELOOP that a symbolic link stands there, which
    // O_NOFOLLOW does not open. Another error, such as EACCES, proves nothing about the archive,
    // so the journal stays.
    return Failure{FailureKind::CannotOpen, "cannot open the archive: " + error_text(errno)};
  }
  return journal->clear(writer);
}

Status remove_clear_stamp_journal(const std::filesystem::path& upload_folder,
                                  const BoardKey& key) {
  PosixFileWriter writer;
  auto journal = StampJournal::open(writer, upload_folder, key, false);
  if (!journal) return journal.failure();
  // Success here does not mean that the file is gone: an unsealed journal or one with a stamp is
  // left in place.
  if (journal->found() != StampJournal::Found::Sound ||
      journal->header().state != StampState::Clear) {
    return done();
  }
  // Not synced: a journal brought back by a power cut is a clear one.
  if (int error = writer.remove(journal->path()); error != 0 && error != ENOENT) {
    return Failure{FailureKind::WriteFailed,
                   "cannot remove the stamp journal: " + error_text(error)};
  }
  return done();
}

Expected<std::filesystem::path> set_aside_stamp_journal(const std::filesystem::path& upload_folder) {
  std::filesystem::path journal = stamp_journal_path(upload_folder);
  for (int n = 1; n < 1000; ++n) {
    std::filesystem::path aside = journal;
    // Appended to the file name itself, so the new path stays in the same folder.
    aside += ".aside-" + std::to_string(n);
    // RENAME_NOREPLACE makes the test for a free name and the rename one step, so an earlier aside
    // is never overwritten. With .aside-1 and .aside-2 taken, two tries fail with EEXIST and the
    // third gives .aside-3.
    if (::renameat2(AT_FDCWD, journal.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return aside;
    }
    // Only a taken name is worth another number; a missing journal (ENOENT), for one, fails at
    // once.
    if (errno != EEXIST) {
      return Failure{FailureKind::WriteFailed,
                     "cannot set the stamp journal aside: " + error_text(errno)};
    }
  }
  return Failure{FailureKind::WriteFailed, "cannot set the stamp journal aside: too many there"};
}

}  // namespace pkzip
