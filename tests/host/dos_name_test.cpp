// The DOS name rules on their own, with no files: the checks, the 8.3 truncation and the
// matching of patterns as DOS does them.
#include "host/dos/dos_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host {
namespace {

// Keeps just the final 8.3 name of each component and drops the longer form stored beside it, so
// the tables below can list plain strings.
std::vector<std::string> names_of(const DosName& parsed) {
  std::vector<std::string> out;
  for (const DosNameComponent& c : parsed.components) out.push_back(c.name);
  return out;
}

// What a valid name should parse to. Drive and root are independent: "C:" has a drive but is not
// absolute, while a lone backslash is absolute with no drive. The drive is expected in upper case
// however it was typed.
struct GoodName {
  std::string input;
  std::optional<char> drive;
  bool absolute;
  std::vector<std::string> components;
};

TEST(DosNameParse, ResolvesDriveFolderAndEightThreeForm) {
  // Truncation counts characters from the left. "ABCDEFGHIJKLMN" has no dot, so its first 8
  // characters become the base, the next 3 the extension, and "LMN" is lost. "LONGFILENAME.TEXT"
  // has its own dot, so "NAME" is dropped rather than moved into the extension.
  const std::vector<GoodName> cases = {
      {"C:\\UPLOAD\\FILE.ZIP", 'C', true, {"UPLOAD", "FILE.ZIP"}},
      {"d:/upload/file.zip", 'D', true, {"UPLOAD", "FILE.ZIP"}},
      {"dir.$$$", std::nullopt, false, {"DIR.$$$"}},
      {"TULVEXA.CNF   ", std::nullopt, false, {"TULVEXA.CNF"}},  // trailing blanks go
      {"Q7ZK03LB.TXT", std::nullopt, false, {"Q7ZK03LB.TXT"}},
      // A long base with no extension gets a "." after its 8th character.
      {"ABCDEFGHIJK", std::nullopt, false, {"ABCDEFGH.IJK"}},
      {"ABCDEFGHIJKLMN", std::nullopt, false, {"ABCDEFGH.IJK"}},
      // With an extension of its own, the base is cut; extensions keep three characters.
      {"LONGFILENAME.TEXT", std::nullopt, false, {"LONGFILE.TEX"}},
      {"index.html", std::nullopt, false, {"INDEX.HTM"}},
      {"README.", std::nullopt, false, {"README"}},
      {"C:\\MY DIR\\X.ZIP", 'C', true, {"MY DIR", "X.ZIP"}},  // a blank inside stays
      {"caf\x82.txt", std::nullopt, false, {"CAF\x82.TXT"}},      // only ASCII is upper-cased
      {"C:", 'C', false, {}},
      {"\\", std::nullopt, true, {}},
      {"..\\X", std::nullopt, false, {"..", "X"}},
      {"C:.\\X", 'C', false, {".", "X"}},
      {"C:\\UPLOAD\\", 'C', true, {"UPLOAD"}},
  };
  for (const GoodName& c : cases) {
    SCOPED_TRACE(c.input);
    // The second argument says whether wildcards are allowed; false is the setting for a name that
    // is to be opened.
    Result<DosName> parsed = parse_dos_name(c.input, false);
    // ASSERT rather than EXPECT, because the lines below dereference the result, which holds no
    // name after an error.
    ASSERT_TRUE(parsed.ok()) << static_cast<int>(parsed.error());
    EXPECT_EQ(parsed->drive, c.drive);
    EXPECT_EQ(parsed->absolute, c.absolute);
    EXPECT_EQ(names_of(*parsed), c.components);
    EXPECT_FALSE(parsed->pattern);
  }
}

TEST(DosNameParse, KeepsTheComponentBeforeTruncationToFindLongHostNames) {
  Result<DosName> parsed = parse_dos_name("C:\\My Long Folder\\x", false);
  ASSERT_TRUE(parsed.ok());
  // The cut falls after 8 characters, blanks included: "MY LONG " keeps its final blank and "FOL"
  // becomes the extension. The second string is upper-cased but uncut, so a lookup can still tell
  // apart host names that share their first 11 characters.
  EXPECT_EQ(parsed->components[0], (DosNameComponent{"MY LONG .FOL", "MY LONG FOLDER"}));
}

// The component list is the same with or without the last separator, so this flag is the one trace
// that the caller wrote a folder name.
TEST(DosNameParse, TrailingSeparatorNamesAFolder) {
  EXPECT_TRUE(parse_dos_name("D:\\UPLOAD\\", false)->trailing_separator);
  EXPECT_FALSE(parse_dos_name("D:\\UPLOAD", false)->trailing_separator);
}

// Two codes are told apart: a name that is empty or all blanks gives BadFileNameOrNumber, and one
// with something in it that breaks a rule gives BadFileName.
struct BadName {
  std::string input;
  DosError error;
};

TEST(DosNameParse, RefusesNamesThatBreakTheRules) {
  // The NUL case passes its length, since a plain literal would end at "A". The \x1F literal is
  // split because "B" is a hex digit and would be read as part of the escape.
  const std::vector<BadName> cases = {
      {"", DosError::BadFileNameOrNumber},
      {"    ", DosError::BadFileNameOrNumber},
      {" X.TXT", DosError::BadFileName},
      {"C:\\ X.TXT", DosError::BadFileName},
      {"A\"B", DosError::BadFileName},
      {"A+B", DosError::BadFileName},
      {"A,B", DosError::BadFileName},
      {"C:\\A:B", DosError::BadFileName},
      {"A;B", DosError::BadFileName},
      {"A<B", DosError::BadFileName},
      {"A=B", DosError::BadFileName},
      {"A>B", DosError::BadFileName},
      {"A[B", DosError::BadFileName},
      {"A]B", DosError::BadFileName},
      {"A|B", DosError::BadFileName},
      {"A\tB", DosError::BadFileName},
      {std::string("A\0B", 3), DosError::BadFileName},
      {"A\x1F" "B", DosError::BadFileName},
      {"Q7ZK03LB..TX", DosError::BadFileName},  // a second dot
      {"A.B.C", DosError::BadFileName},
      {"C:\\A.B.C\\X", DosError::BadFileName},
      {"...", DosError::BadFileName},
      {".ZIP", DosError::BadFileName},  // no base: host names like it are hidden
      {"C:\\A\\\\B", DosError::BadFileName},
      {"1:X", DosError::BadFileName},
      {"*.ZIP", DosError::BadFileName},  // patterns are refused where a file is opened
      {"FILE?.ZIP", DosError::BadFileName},
  };
  for (const BadName& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_dos_name(c.input, false).error(), c.error);
  }
}

TEST(DosNameParse, PatternsOnlyInTheLastComponent) {
  // With true, wildcards pass and set the pattern flag; they are upper-cased like other characters
  // but not expanded.
  Result<DosName> parsed = parse_dos_name("D:\\UPLOAD\\*.zip", true);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->pattern);
  EXPECT_EQ(names_of(*parsed), (std::vector<std::string>{"UPLOAD", "*.ZIP"}));

  EXPECT_EQ(parse_dos_name("D:\\UP*\\X.ZIP", true).error(), DosError::BadFileName);
  // The closing separator makes "*.ZIP" a folder, so it is refused even though no component
  // follows it.
  EXPECT_EQ(parse_dos_name("D:\\UPLOAD\\*.ZIP\\", true).error(), DosError::BadFileName);
  // Allowing patterns does not relax the other rules: the double dot in the folder still fails.
  EXPECT_EQ(parse_dos_name("D:\\A..B\\*.*", true).error(), DosError::BadFileName);
}

struct Match {
  std::string pattern;
  std::string name;
  bool matches;
};

TEST(DosNameMatch, MatchesAsDosSpreadsNamesOverElevenPlaces) {
  const std::vector<Match> cases = {
      {"*.*", "FILE.ZIP", true},
      {"*.*", "FILE", true},
      {"*.ZIP", "FILE.ZIP", true},
      {"*.ZIP", "FILE.ZI", false},
      {"*.ZIP", "FILE", false},
      {"*", "FILE", true},
      {"*", "FILE.ZIP", false},  // "*" is the base only, as DOS's del * takes it
      {"A?.TXT", "A.TXT", true},  // "?" matches the padding too
      {"A?.TXT", "AB.TXT", true},
      {"A?.TXT", "ABC.TXT", false},
      {"F*.Z?P", "FOO.ZAP", true},
      {"FI*X.ZIP", "FILE.ZIP", true},  // what follows "*" in its part is ignored
      {"FILE.ZIP", "FILE.ZIP", true},
      {"FILE.ZIP", "FILE.ZI", false},
      {"*.Z*", "A.ZIP", true},
      {"????????.???", "ANY.TXT", true},
      {"DIR.$$$", "DIR.$$$", true},
      {"*.ZIP", "CAF\x90.ZIP", true},
  };
  for (const Match& c : cases) {
    SCOPED_TRACE(c.pattern + " / " + c.name);
    EXPECT_EQ(matches_83(c.pattern, c.name), c.matches);
  }
}

TEST(DosNameKinds, DeviceNamesWithOrWithoutExtension) {
  // The part before the dot decides, so an extension does not turn a device into a file.
  for (const char* name : {"CON", "CON.ZIP", "PRN", "AUX", "NUL", "NUL.TXT", "COM1", "COM4",
                           "LPT1", "LPT3", "CLOCK$"}) {
    EXPECT_TRUE(is_device_name(name)) << name;
  }
  // The base must be equal as a whole: a longer word, a port number past the range or a dot inside
  // the word makes an ordinary name.
  for (const char* name : {"CONX", "COM5", "LPT4", "NULL", "XCON", "CO.N"}) {
    EXPECT_FALSE(is_device_name(name)) << name;
  }
}

TEST(DosNameKinds, PlainEightThreeNames) {
  // "12345678.123" fills both parts to their limits. Bytes from the upper half of the code page
  // count as plain.
  for (const char* name : {"FILE.ZIP", "DIR.$$$", "A~1.TXT", "FILE", "12345678.123",
                           "CAF\x90.TXT", "{X}-@^.`!#"}) {
    EXPECT_TRUE(is_plain_83(name)) << name;
  }
  // Stricter than parse_dos_name, which accepts "README.", "MY FILE" and "a.txt" and converts or
  // keeps them. Here the name must already be in its final form, without blanks or lower case.
  for (const char* name : {"", "README.", "MY FILE", "ABCDEFGHI", "A.ABCD", "A.B.C", "A+B",
                           ".ZIP", "A?.TXT", "a.txt", "A\x7F"}) {
    EXPECT_FALSE(is_plain_83(name)) << name;
  }
}

}  // namespace
}  // namespace host
