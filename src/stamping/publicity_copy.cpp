#include "stamping/publicity_copy.h"

#include <cmath>

#include <algorithm>

#include "io/run_error.h"
#include "stamping/command_lines.h"

using io::ByteFile;
using io::RunError;

namespace stamping {

using host::DosError;

char PublicityCopy::random_character(double u) {
  // With u from 0 up to but not including 1, r runs from 1 to 36: 1 to 26 give A to Z, 27 to 36
  // give 0 to 9. For u = 0.75, r is 28 and the character is 49, "1". A u of 1 would give ":".
  int r = static_cast<int>(std::floor(u * 36)) + 1;
  return static_cast<char>(r < 27 ? r + 64 : r + 21);
}

int PublicityCopy::padding_count(double u) {
  return static_cast<int>(std::floor(u * (kMostPadding + 1)));
}

std::string PublicityCopy::copy_name(std::string_view characters,
                                     std::string_view publicity_path) {
  // The last three characters serve as the extension, so "C:\PUB.TXT" gives "TXT". A shorter path
  // would make the subtraction below wrap around.
  if (publicity_path.size() < 3) throw RunError(DosError::IllegalFunctionCall);
  return std::string(characters) + "." + std::string(publicity_path.substr(publicity_path.size() - 3));
}

PublicityCopy::Draw PublicityCopy::draw(RandomSource& random) {
  Draw draw;
  for (int i = 0; i < kNameCharacters; ++i) draw.characters += random_character(random.next());
  draw.padding = padding_count(random.next());
  return draw;
}

const PublicityCopy::Draw& DrawsAhead::next() {
  if (next_ == draws_.size()) {
    std::size_t count = how_many();
    draws_.clear();
    for (std::size_t i = 0; i < count; ++i) draws_.push_back(PublicityCopy::draw(random_));
    next_ = 0;
    on_disk_ = false;
    drawn_ += count;
  }
  return draws_[next_++];
}

// As many copies as the run may still make: its list bounds the archives it holds (a name and
// its line end take at least 7 bytes, "A.ZIP" CR LF). A list that cannot be read bounds
// nothing. Too few only costs another draw, and its sync.
std::size_t DrawsAhead::how_many() {
  constexpr std::int64_t kShortestLine = 7;
  if (!listed_at_most_) {
    listed_at_most_ = RunJournal::kMostDrawn;
    try {
      ByteFile list = files_.open_read_only(lines::kListName);
      std::int64_t size = list.size();
      list.close();
      listed_at_most_ = static_cast<std::size_t>(size / kShortestLine + 1);
    } catch (const RunError&) {
    }
  }
  std::size_t left = *listed_at_most_ > drawn_ ? *listed_at_most_ - drawn_ : RunJournal::kMostDrawn;
  return std::min(left, RunJournal::kMostDrawn);
}

void DrawsAhead::put_on_disk(std::string_view publicity_path) {
  if (on_disk_ || next_ == 0) return;
  std::vector<DrawnCopy> copies;
  for (std::size_t i = next_ - 1; i < draws_.size(); ++i) {
    std::string name = PublicityCopy::copy_name(draws_[i].characters, publicity_path);
    bool there = files_.has_file(name);
    copies.push_back({std::move(name), there});
  }
  journal_.drawn(copies);
  on_disk_ = true;
}

}  // namespace stamping
