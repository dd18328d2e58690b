#pragma once
// Where pkzip keeps the undo journal of an update: a hidden file beside the archive. pkzip
// writes it; the run looks for it to have pkzip settle an archive before reading its tail.
#include <filesystem>

namespace host {

// ".NAME.pkzip-undo" for the archive NAME; a name too long for that keeps a readable start and
// is told apart from others by a hash.
std::filesystem::path undo_journal_beside(const std::filesystem::path& archive);

}  // namespace host
