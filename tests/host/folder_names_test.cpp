// A folder's table of DOS names, made from host names alone, and how it takes the layer's own
// creates and deletes. The aliases of real folders are checked in dos_file_system_test.
#include "host/dos/folder_names.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace host {
namespace {

FolderNames table_of(const std::vector<std::string>& host_names) {
  std::vector<HostEntry> entries;
  for (const std::string& name : host_names) entries.push_back({name, false});
  return FolderNames(std::move(entries));
}

std::map<std::string, std::string> dos_names(const FolderNames& table) {
  std::map<std::string, std::string> out;
  for (const auto& [host_name, entry] : table.entries()) out[host_name] = entry.dos_name;
  return out;
}

TEST(FolderNames, AliasNumbersGrowIntoTheBase) {
  std::vector<std::string> names;
  for (int i = 1; i <= 12; ++i) names.push_back("Screenshot " + std::to_string(100 + i) + ".png");
  auto table = dos_names(table_of(names));
  EXPECT_EQ(table["Screenshot 101.png"], "SCREEN~1.PNG");
  EXPECT_EQ(table["Screenshot 109.png"], "SCREEN~9.PNG");
  EXPECT_EQ(table["Screenshot 110.png"], "SCREE~10.PNG");
  EXPECT_EQ(table["Screenshot 112.png"], "SCREE~12.PNG");
}

TEST(FolderNames, AliasSkipsNumbersThatPlainNamesHold) {
  auto table = dos_names(table_of({"ab cd.txt", "AB_CD~1.TXT", "AB_CD~3.TXT", "ab  cd.txt"}));
  EXPECT_EQ(table["AB_CD~1.TXT"], "AB_CD~1.TXT");
  EXPECT_EQ(table["AB_CD~3.TXT"], "AB_CD~3.TXT");
  // Byte order: "ab  cd.txt" before "ab cd.txt".
  EXPECT_EQ(table["ab  cd.txt"], "AB__CD~1.TXT");
  EXPECT_EQ(table["ab cd.txt"], "AB_CD~2.TXT");
}

TEST(FolderNames, FindsByDosNameAndByConvertedHostName) {
  FolderNames table = table_of({"My Dir", "MY DIR", "ref.zip"});
  ASSERT_NE(table.by_dos_name("REF.ZIP"), nullptr);
  EXPECT_EQ(table.by_dos_name("REF.ZIP")->host_name, "ref.zip");
  ASSERT_NE(table.by_converted("MY DIR"), nullptr);
  EXPECT_EQ(table.by_converted("MY DIR")->host_name, "MY DIR");  // first in byte order
  EXPECT_EQ(table.by_dos_name("NOPE.ZIP"), nullptr);
}

TEST(FolderNames, TakesAPlainCreateInPlace) {
  FolderNames table = table_of({"file.zip", "a b.txt"});
  EXPECT_TRUE(table.add({"Q7ZK03LB.TXT", false}));
  ASSERT_NE(table.by_dos_name("Q7ZK03LB.TXT"), nullptr);
  EXPECT_EQ(table.by_dos_name("Q7ZK03LB.TXT")->host_name, "Q7ZK03LB.TXT");
}

TEST(FolderNames, RefusesInPlaceChangesThatWouldRenameOthers) {
  // A name that needs an alias could take a number that a later alias has now.
  EXPECT_FALSE(table_of({"x z.zip"}).add({"x y.zip", false}));
  FolderNames taken = table_of({"FILE.ZIP", "file.zip"});
  // Deleting "FILE.ZIP" frees its name for "file.zip".
  EXPECT_FALSE(taken.remove("FILE.ZIP"));
  // Deleting an alias holder could renumber the later aliases.
  FolderNames aliased = table_of({"a b.txt", "a c.txt"});
  EXPECT_FALSE(aliased.remove("a b.txt"));
}

TEST(FolderNames, TakesADeleteOfAnUnsharedPlainNameInPlace) {
  FolderNames table = table_of({"FILE.ZIP", "other.zip"});
  EXPECT_TRUE(table.remove("FILE.ZIP"));
  EXPECT_EQ(table.by_dos_name("FILE.ZIP"), nullptr);
  EXPECT_NE(table.by_dos_name("OTHER.ZIP"), nullptr);
}

// The one-alias lookup must give what the whole table gives, on folders made to collide:
// shared bases, numbers that eat into the base, plain names that hold an alias's name, case
// twins, names without or with long extensions, accented letters.
TEST(FolderNames, OneAliasIsFoundAsTheWholeTableFindsIt) {
  const std::vector<std::string> starts = {"ab",  "abc", "a b", "AB",  "ab~", "abcdefgh",
                                           "ABCD", "x",   "\xc3\xa9t\xc3\xa9", ""};
  const std::string middle = "ab ~1_.";
  const std::vector<std::string> ends = {".zip", ".ZIP", ".zi", ".txt", "", ". zip", ".zipx", "."};
  std::mt19937 random(8);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<HostEntry> entries;
    std::set<std::string> seen;
    size_t count = 1 + random() % 140;
    while (entries.size() < count) {
      std::string name = starts[random() % starts.size()];
      for (size_t n = random() % 4; n > 0; --n) name += middle[random() % middle.size()];
      if (random() % 3 == 0) name += std::to_string(random() % 30);
      if (random() % 5 == 0) name = "ABCD~" + std::to_string(1 + random() % 12);
      name += ends[random() % ends.size()];
      if (!name.empty() && seen.insert(name).second) entries.push_back({name, false});
    }
    FolderNames table(entries);
    std::vector<std::string> aliases = {"ABCD~999.ZIP", "AB~1", "~1000000.ZIP", "A.B~1"};
    for (const auto& [host_name, entry] : table.entries()) {
      if (entry.dos_name.find('~') != std::string::npos) aliases.push_back(entry.dos_name);
    }
    for (const std::string& alias : aliases) {
      const FolderNames::Entry* expected = table.by_dos_name(alias);
      if (expected == nullptr) expected = table.by_converted(alias);
      std::optional<std::string> owner = owner_of_alias(entries, alias);
      ASSERT_EQ(owner, expected ? std::optional(expected->host_name) : std::nullopt)
          << "alias " << alias << " in a folder of " << entries.size();
    }
  }
}

}  // namespace
}  // namespace host
