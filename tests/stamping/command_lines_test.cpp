// The command lines that a run hands to the interpreter, byte for byte.
#include <gtest/gtest.h>

#include "io/file_names.h"
#include "io/run_error.h"
#include "pkzip/format/failure.h"
#include "stamping/command_lines.h"
#include "stamping/publicity_copy.h"
#include "stamping/random_source.h"

using io::RunError;
using io::is_command_word;
using stamping::PkzipStatus;
using stamping::PublicityCopy;
namespace lines = stamping::lines;
using stamping::TimeSeededRandom;

namespace {

// The texts that a run gives the interpreter are compared whole, since one changed blank or switch
// would change what is executed. The parameterized cases pair a built line with its literal; the
// tests after them cover what goes into such lines: which paths may stand in them unquoted, how
// long they grow, and how the copy's name is put together. The last tests check the random draws
// behind its characters and padding, and the seeded source of those draws.
struct LineCase {
  std::string built;
  std::string expected;
};

class CommandLines : public testing::TestWithParam<LineCase> {};

TEST_P(CommandLines, AreExact) { EXPECT_EQ(GetParam().built, GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Run, CommandLines,
    testing::Values(
        // The typed folder goes in as typed: lower case stays lower case.
        LineCase{lines::unprotect("d:\\upload\\"),
                 "if exist d:\\upload\\*.zip attrib -r d:\\upload\\*.zip > nul"},
        LineCase{lines::listing("d:\\upload\\"),
                 "if exist d:\\upload\\*.zip dir d:\\upload\\*.zip /B > dir.$$$"},
        LineCase{lines::copy("C:\\ADS\\PROMO.TXT", "Q7ZK03LB.TXT"),
                 "copy /Y C:\\ADS\\PROMO.TXT Q7ZK03LB.TXT > nul"},
        LineCase{lines::add("D:\\UPLOAD\\FILE.ZIP", "Q7ZK03LB.TXT"),
                 "pkzip -k D:\\UPLOAD\\FILE.ZIP Q7ZK03LB.TXT > nul"},
        LineCase{lines::comment("D:\\UPLOAD\\FILE.ZIP"),
                 "pkzip -k D:\\UPLOAD\\FILE.ZIP -z < c:\\pcb\\main\\kelvadro.txt >> nul"},
        LineCase{lines::take_out("D:\\UPLOAD\\FILE.ZIP", "Q7ZK03LB.TXT"),
                 "pkzip -d -k D:\\UPLOAD\\FILE.ZIP Q7ZK03LB.TXT > nul"},
        LineCase{lines::settle("D:\\UPLOAD\\FILE.ZIP"), "pkzip -t D:\\UPLOAD\\FILE.ZIP > nul"},
        // A restamp's add names the former publicity files; without any it is the add above.
        LineCase{lines::add("D:\\UPLOAD\\FILE.ZIP", "Q7ZK03LB.TXT",
                            {"C:\\ADS\\OLD.TXT", "C:\\ADS\\OLDER.ANS"}),
                 "pkzip -k D:\\UPLOAD\\FILE.ZIP Q7ZK03LB.TXT -o C:\\ADS\\OLD.TXT -o "
                 "C:\\ADS\\OLDER.ANS > nul"},
        LineCase{lines::add("D:\\UPLOAD\\FILE.ZIP", "Q7ZK03LB.TXT", {}),
                 "pkzip -k D:\\UPLOAD\\FILE.ZIP Q7ZK03LB.TXT > nul"},
        // One archive named in place of the pattern lists that archive alone.
        LineCase{lines::listing("D:\\UP\\", "ONE.ZIP"),
                 "if exist D:\\UP\\ONE.ZIP dir D:\\UP\\ONE.ZIP /B > dir.$$$"}));

// The statuses that the run acts on by name are the ones the bundled pkzip exits with.
TEST(PkzipStatuses, AreTheBundledPkzipsOwn) {
  using pkzip::FailureKind;
  const std::pair<PkzipStatus, FailureKind> same[] = {
      {PkzipStatus::Usage, FailureKind::Usage},
      {PkzipStatus::Refused, FailureKind::Refused},
      {PkzipStatus::CannotOpen, FailureKind::CannotOpen},
      {PkzipStatus::WriteFailed, FailureKind::WriteFailed},
      {PkzipStatus::RollbackFailed, FailureKind::RollbackFailed},
      {PkzipStatus::StillWritten, FailureKind::StillWritten},
  };
  for (const auto& [ours, its] : same) EXPECT_EQ(static_cast<int>(ours), static_cast<int>(its));
  EXPECT_TRUE(stamping::is(0, PkzipStatus::Done));
}

// The typed folder and the publicity path go into the lines as they are: each must stay one
// word that the interpreter gives no meaning of its own.
TEST(CommandWord, IsOneWordWithoutAMeaningToTheInterpreter) {
  for (std::string_view path : {"D:\\UPLOAD\\", "d:\\upload\\", "C:\\ADS\\PROMO.TXT",
                                "UPLOAD\\", "\\UP~1\\", "C:\\\x82T\x82\\A.TXT", ""}) {
    EXPECT_TRUE(is_command_word(path)) << path;
  }
  // Blanks, commas and the like would split the word, <, > and | redirect, * and ? match several
  // files, and a slash starts a switch even inside a path. A colon is accepted only after the
  // drive letter.
  for (std::string_view path :
       {"D:\\MY UPLOAD\\", "C:\\ADS\\PROMO.TXT>C:\\PCB\\MAIN\\KELVADRO.TXT", "<IN",
        "A|B", "A+B", "A,B", "A;B", "A=B", "\"A\"", "[A]", "*.TXT", "A?", "/Y", "D:\\UP/W",
        "D:\\A:B", "A\tB", "A\rB"}) {
    EXPECT_FALSE(is_command_word(path)) << path;
  }
}

TEST(ListingLines, FortyFourCharacterFolderMakesLinesOf124And125) {
  std::string dir = "D:\\" + std::string(40, 'A') + "\\";
  ASSERT_EQ(dir.size(), 44u);
  EXPECT_EQ(lines::unprotect(dir).size(), 124u);
  EXPECT_EQ(lines::listing(dir).size(), 125u);
}

TEST(CopyName, TakesTheLastThreeCharactersOfThePublicityPath) {
  EXPECT_EQ(PublicityCopy::copy_name("Q7ZK03LB", "C:\\ADS\\PROMO.TXT"), "Q7ZK03LB.TXT");
  // The three characters are taken blindly, dot included: ".TX" after the joining dot gives two
  // dots. A path of exactly three is enough; a shorter one is a run error.
  EXPECT_EQ(PublicityCopy::copy_name("Q7ZK03LB", "C:\\ADS\\PROMO.TX"), "Q7ZK03LB..TX");
  EXPECT_EQ(PublicityCopy::copy_name("Q7ZK03LB", "ABC"), "Q7ZK03LB.ABC");
  EXPECT_THROW(PublicityCopy::copy_name("Q7ZK03LB", "AB"), RunError);
  EXPECT_THROW(PublicityCopy::copy_name("Q7ZK03LB", ""), RunError);
}

TEST(RandomDraws, CoverTheirRangesEvenly) {
  // Character r = floor(u * 36) + 1: 1-26 are the letters, 27-36 the digits.
  EXPECT_EQ(PublicityCopy::random_character(0.0), 'A');
  // 25.999 floors to 25, so r = 26, the last letter; 26.0 gives r = 27, the first digit.
  EXPECT_EQ(PublicityCopy::random_character(25.999 / 36), 'Z');
  EXPECT_EQ(PublicityCopy::random_character(26.0 / 36), '0');
  EXPECT_EQ(PublicityCopy::random_character(0.99999999), '9');
  int seen[128] = {};
  // Draws from the middle of each 36th keep clear of rounding at the edges, so each character must
  // turn up exactly once.
  for (int i = 0; i < 36; ++i) ++seen[static_cast<int>(PublicityCopy::random_character((i + 0.5) / 36))];
  for (char c : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")) EXPECT_EQ(seen[int(c)], 1) << c;

  EXPECT_EQ(PublicityCopy::padding_count(0.0), 0);
  EXPECT_EQ(PublicityCopy::padding_count(0.99999999), 77);
}

TEST(TimeSeededRandom, DrawsStayBelowOneAndRepeatForOneSeed) {
  TimeSeededRandom a, b;
  a.seed(43200.25);
  b.seed(43200.25);
  for (int i = 0; i < 1000; ++i) {
    double u = a.next();
    ASSERT_GE(u, 0.0);
    // A draw of 1.0 would make r = 37, past the last digit.
    ASSERT_LT(u, 1.0);
    // Drawing from both in turn also shows that neither source disturbs the other's sequence.
    ASSERT_EQ(u, b.next());
  }
}

}  // namespace
