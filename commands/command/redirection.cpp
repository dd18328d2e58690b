/*
 * Opens the files of one command in two stages. The first loop only locates names and collects
 * their entries; the second runs over the same list twice and opens them, keeping one input and
 * one output. The two lists stay in step: entries[i] belongs to redirections[i].
 */
#include "command/redirection.h"

namespace command {

host::Result<OpenRedirections> open_redirections(host::DosFileSystem& dos,
                                                 const std::vector<Redirection>& redirections) {
  std::vector<host::DosEntry> entries;
  for (const Redirection& redirection : redirections) {
    host::Result<host::DosEntry> entry = dos.locate(redirection.target);
    if (!entry) return entry.error();
    if (redirection.kind == RedirectKind::Input && !entry->exists) {
      return host::DosError::FileNotFound;
    }
    entries.push_back(std::move(*entry));
  }

  OpenRedirections open;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < redirections.size(); ++i) {
      bool input = redirections[i].kind == RedirectKind::Input;
      // Pass 0 takes the inputs and pass 1 the outputs: for `> A < B`, B is opened first although
      // it stands second.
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
      host::Result<int> fd = dos.open(entries[i], flags);
      if (!fd) return fd.error();
      (input ? open.input : open.output) = host::UniqueFd(*fd);
    }
  }
  return open;
}

}  // namespace command
