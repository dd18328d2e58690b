#pragma once
// The copy of the publicity file that one archive gets: a random 8.3 name in the current
// directory and a random number of zero bytes at its end, so every added member differs. The
// draws and the name; ArchiveStamp makes the copy.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/files.h"
#include "stamping/random_source.h"
#include "stamping/run_journal.h"

namespace stamping {

class PublicityCopy {
 public:
  static constexpr int kNameCharacters = 8;
  static constexpr int kMostPadding = 77;

  // "A"-"Z" and "0"-"9", equally likely, from one draw.
  static char random_character(double u);
  // 0 to 77 zero bytes, equally likely, from one draw.
  static int padding_count(double u);
  // The characters, ".", and the last three characters of the publicity path (5 when the path
  // is shorter than three).
  static std::string copy_name(std::string_view characters, std::string_view publicity_path);

  // What one archive's copy takes from the run's generator, in the order the copy takes it:
  // the name's 8 characters, then the padding count. A run may draw the copies of several
  // archives ahead: each archive then gets the same name and padding as when drawn in its turn.
  struct Draw {
    std::string characters;
    int padding = 0;
    bool operator==(const Draw&) const = default;
  };
  static Draw draw(RandomSource& random);
};

// The draws of a run's copies, taken ahead: as many as the run's list of archives could hold,
// up to RunJournal::kMostDrawn, in the order that drawing each in its turn would take them, so
// each archive's name and padding are what they would have been. Their names go to the run
// journal before the first of their copies is made (stamping/run_journal.h).
class DrawsAhead {
 public:
  DrawsAhead(RandomSource& random, io::Files& files, RunJournal& journal)
      : random_(random), files_(files), journal_(journal) {}

  // The draws of the next archive's copy.
  const PublicityCopy::Draw& next();
  // The names of the draws from the one just taken on, in the journal and on the disk, when they
  // are not yet: before the copy of the one just taken is made. A name that a file of the
  // working folder has already is marked so: the next run leaves that file be. Raises the
  // journal's run error.
  void put_on_disk(std::string_view publicity_path);

 private:
  std::size_t how_many();

  RandomSource& random_;
  io::Files& files_;
  RunJournal& journal_;
  std::vector<PublicityCopy::Draw> draws_;
  std::size_t next_ = 0;       // the next one to take
  bool on_disk_ = false;       // their names are in the journal
  std::size_t drawn_ = 0;      // by the run, so far
  std::optional<std::size_t> listed_at_most_;
};

}  // namespace stamping
