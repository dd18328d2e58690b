/*
 * Turns a command's redirections into open descriptors in two stages: the first loop locates each
 * target and picks its snapshot, the second opens them from the lists the first one filled. A
 * failure in either stage returns its error at once, and the descriptors opened so far go with the
 * discarded result.
 */
#include "command/redirection.h"

namespace command {

host::Result<OpenRedirections> open_redirections(host::DosFileSystem& dos,
                                                 const std::vector<Redirection>& redirections,
                                                 const std::vector<FileSnapshot>& snapshots) {
  std::vector<host::DosEntry> entries;
  std::vector<const FileSnapshot*> snapshot_for;  // by redirection: what an input reads instead
  // Both lists gain one element per redirection, so index i means the same redirection in all
  // three.
  for (const Redirection& redirection : redirections) {
    host::Result<host::DosEntry> entry = dos.locate(redirection.target);
    if (!entry) return entry.error();
    bool input = redirection.kind == RedirectKind::Input;
    const FileSnapshot* snapshot = input ? snapshot_of(snapshots, entry->host_path) : nullptr;
    if (input && !snapshot && !entry->exists) return host::DosError::FileNotFound;
    entries.push_back(std::move(*entry));
    snapshot_for.push_back(snapshot);
  }

  OpenRedirections open;
  // Pass 0 takes the inputs, pass 1 the outputs, each in line order: `> A < B > C` opens B, then
  // A, then C, whose descriptor replaces A's.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < redirections.size(); ++i) {
      bool input = redirections[i].kind == RedirectKind::Input;
      if (input != (pass == 0)) continue;
      host::OpenFlags flags;
      if (input) {
        flags.access = host::Access::Read;
      } else {
        flags.access = host::Access::Write;
        flags.create = true;
        flags.truncate = redirections[i].kind == RedirectKind::Output;
        flags.append = redirections[i].kind == RedirectKind::Append;
        flags.sole_name = true;  // another name of the file may lie outside the drives
      }
      host::Result<int> fd =
          snapshot_for[i] ? open_snapshot(*snapshot_for[i]) : dos.open(entries[i], flags);
      if (!fd) return fd.error();
      (input ? open.input : open.output) = host::UniqueFd(*fd);
    }
  }
  return open;
}

}  // namespace command
