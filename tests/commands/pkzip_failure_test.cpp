// How pkzip's refusals name the member they are about: the text goes to a sysop's screen and log,
// so a name from an uploaded archive must not bring control bytes or a screenful with it.
#include <gtest/gtest.h>

#include <string>

#include "pkzip/format/failure.h"

namespace pkzip {
namespace {

TEST(MemberProblem, NamesTheMemberByNumberAndShownName) {
  struct Case {
    const char* what;
    uint64_t index;
    std::string name;
    std::string expected;
  };
  const std::string sixty(60, 'N');
  const Case cases[] = {
      {"numbers count from 1", 0, "README.TXT", "member 1 (README.TXT): bad"},
      {"control bytes and DEL become ?", 41, std::string("A\x1b[2J\0\x7f.TXT", 11),
       "member 42 (A?[2J??.TXT): bad"},
      {"bytes from 0x80 stay: code page 850 shows them", 2, "\x80\xff", "member 3 (\x80\xff): bad"},
      {"60 bytes are shown whole", 9, sixty, "member 10 (" + sixty + "): bad"},
      {"a longer name is cut at 60", 9, sixty + "\x01XYZ", "member 10 (" + sixty + "...): bad"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(member_problem(c.index, c.name, "bad"), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace pkzip
