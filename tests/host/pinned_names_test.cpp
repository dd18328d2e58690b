// Pins handed on in the environment: what goes out comes back, whatever the host name holds,
// and nothing a run could not have pinned is taken in.
#include "host/dos/pinned_names.h"

#include <gtest/gtest.h>

namespace host {
namespace {

std::string value_of(const std::vector<PinnedName>& pins) {
  return pinned_names_entry(pins).substr(kPinnedNamesVariable.size() + 1);
}

TEST(PinnedNames, ComeBackAsTheyWentWhateverTheHostNameHolds) {
  const std::vector<PinnedName> pins = {
      {"COOL_U~1.ZIP", "/srv/up/Cool upload; v1:2.zip"},
      {"\x90T\x90.ZIP", "/srv/up/\xc3\xa9t\xc3\xa9.zip"},
      {"NEWLINE.ZIP", "/srv/up load/new\nline=1.zip"},
      {"X.ZIP", "/X.ZIP"},
  };
  EXPECT_EQ(parse_pinned_names(value_of(pins)), pins);
  EXPECT_EQ(pinned_names_entry({}), "DOS_PINNED_NAMES=");
  EXPECT_TRUE(parse_pinned_names("").empty());
}

TEST(PinnedNames, LeaveOutWhatARunCouldNotHavePinned) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"ARC.ZIP", "srv/up/arc.zip"},           // relative
      {"ARC.ZIP", "/srv/up/../etc/arc.zip"},   // climbs out
      {"ARC.ZIP", "/srv/up/./arc.zip"},
      {"ARC.ZIP", "/srv/up/.arc.zip"},         // hidden
      {"ARC.ZIP", "/srv/up/"},                 // no file
      {"arc.zip", "/srv/up/arc.zip"},          // no 8.3 name
      {"LONGNAME1.ZIP", "/srv/up/arc.zip"},
      {"", "/srv/up/arc.zip"},
  };
  for (const auto& [dos_name, host_path] : refused) {
    EXPECT_TRUE(parse_pinned_names(value_of({{dos_name, host_path}})).empty())
        << dos_name << " " << host_path;
  }
  const PinnedName good{"ARC.ZIP", "/srv/up/arc.zip"};
  std::string hex = value_of({good}).substr(std::string("ARC.ZIP:").size());
  const std::vector<std::string> malformed_entries = {
      "ARC.ZIP", "ARC.ZIP:" + hex + "0", "ARC.ZIP:" + hex + "zz", "ARC.ZIP:2f00" + hex, ":" + hex};
  for (const std::string& malformed : malformed_entries) {
    EXPECT_EQ(parse_pinned_names(malformed + ";" + value_of({good})),
              std::vector<PinnedName>{good})
        << malformed;
  }
}

// The archive in hand goes with the identity of the file the run holds and the board's key: a
// command that took a malformed hand-over for a plain pin would act on whatever the name holds.
TEST(PinnedNames, TheArchiveInHandComesBackWithItsIdentityAndKeyOrNotAtAll) {
  PinnedName held{"COOL_U~1.ZIP", "/srv/up/Cool upload.zip",
                  FileIdentity{2049, 1234567, 1767312000123456789ull}, "/srv/bbs/.tulvexa-key"};
  const PinnedName plain{"OTHER.ZIP", "/srv/up/other.zip"};
  EXPECT_EQ(parse_pinned_names(value_of({held, plain})), (std::vector<PinnedName>{held, plain}));
  std::string entry = value_of({held});
  size_t identity_at = entry.find(':', entry.find(':') + 1) + 1;
  size_t key_at = entry.find(':', identity_at) + 1;
  std::string head = entry.substr(0, identity_at);
  std::string key = entry.substr(key_at);
  const std::vector<std::string> malformed = {
      head + "2049.1234567:" + key,             // a number missing
      head + "2049.1234567.x:" + key,           // not a number
      head + "2049..1:" + key,                  // an empty one
      head + "2049.1234567.1.2:" + key,         // one too many
      head + "2049.1234567.1:" + key + "0",     // the key's hex cut
      head + "2049.1234567.1:" + key + ":00",   // a field too many
      head + "2049.1234567.1:" + value_of({{"K.KEY", "srv/key"}}).substr(6),  // relative key
  };
  for (const std::string& value : malformed) {
    EXPECT_EQ(parse_pinned_names(value + ";" + value_of({plain})), std::vector<PinnedName>{plain})
        << value;
  }
}

}  // namespace
}  // namespace host
