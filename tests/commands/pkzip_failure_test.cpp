// pkzip's failures: how a refusal names the member it is about (the text goes to a sysop's screen
// and log, so a name from an uploaded archive must not bring control bytes or a screenful with
// it), and a failure carried whole in a result.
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

TEST(Expected, CarriesTheFailureWhole) {
  Expected<std::string> refusal = refused(kSymbolicLink);
  ASSERT_FALSE(refusal.ok());
  EXPECT_EQ(refusal.error().kind, FailureKind::Refused);
  EXPECT_EQ(refusal.failure().message, "it is a symbolic link");

  Expected<std::string> text = std::string("README.TXT");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 10u);
}

}  // namespace
}  // namespace pkzip
