// The 77-byte window that ends two bytes before an archive's end, on real files.
#include "stamping/tail_fingerprint.h"

#include <gtest/gtest.h>

#include "io/run_error.h"
#include "support/run_error_of.h"
#include "support/scratch_folder.h"

using io::ByteFile;
using io::Files;
using stamping::TailFingerprint;

namespace {

// Each case writes a real file below a scratch folder mapped as drive C, then reads its tail
// through the DOS file layer. window_of() writes, opens, reads and closes under one fixed name, so
// each call replaces the previous file. A window needs at least 79 bytes: 77 of its own and the 2
// after it.
class TailFingerprintTest : public testing::Test {
 protected:
  TailFingerprintTest()
      : dos_(host::DriveMap::parse(scratch_.drives("C")), scratch_ / "C"), files_(dos_) {}

  std::optional<TailFingerprint::Window> window_of(const std::string& bytes) {
    scratch_.write("C/A.ZIP", bytes);
    ByteFile file = files_.open_existing("A.ZIP");
    std::optional<TailFingerprint::Window> window = TailFingerprint::read_window(file);
    file.close();
    return window;
  }

  // The order matters: dos_ is built from scratch_ and files_ from dos_, and destruction runs in
  // reverse.
  ScratchFolder scratch_;
  host::DosFileSystem dos_;
  Files files_;
};

TEST_F(TailFingerprintTest, WindowIsBytes78To2FromTheEnd) {
  std::string bytes;
  // Values repeat only after 251 bytes, so a window read at a wrong offset cannot match.
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i % 251);
  // The window covers offsets 221 to 297.
  EXPECT_EQ(window_of(bytes), bytes.substr(300 - 79, 77));
  // The smallest file with a full window: its first 77 bytes.
  EXPECT_EQ(window_of(bytes.substr(0, 79)), bytes.substr(0, 77));
  EXPECT_EQ(window_of(bytes.substr(0, 78)), std::nullopt);
  EXPECT_EQ(window_of(""), std::nullopt);
}

TEST_F(TailFingerprintTest, ZeroBytesAreDataAndTheLastTwoBytesDoNotCount) {
  // These 103 bytes put the window at offset 24: 26 x's, 40 zeros and the 11 letters of the
  // comment.
  std::string stamped = std::string(50, 'x') + std::string(40, '\0') + "comment end" + "\r\n";
  std::string other_end = stamped.substr(0, stamped.size() - 2) + "!?";
  std::string one_byte_off = stamped;
  one_byte_off[stamped.size() - 3] = 'D';  // the last byte of the window, upper case
  EXPECT_TRUE(TailFingerprint::same_stamp(*window_of(stamped), *window_of(other_end)));
  EXPECT_FALSE(TailFingerprint::same_stamp(*window_of(stamped), *window_of(one_byte_off)));
  EXPECT_EQ(window_of(stamped)->size(), 77u);
}

TEST_F(TailFingerprintTest, ReferenceIsNeverCreatedAndMustHoldAWindow) {
  auto code_of = [&](const std::string& path) {
    return error_of([&] { TailFingerprint::read_reference(files_, path); });
  };
  EXPECT_EQ(code_of("C:\\NOSUCH.ZIP"), host::DosError::FileNotFound);
  EXPECT_FALSE(scratch_.exists("C/NOSUCH.ZIP"));
  scratch_.write("C/SHORT.ZIP", std::string(78, 'x'));
  // 78 bytes is one too few.
  EXPECT_EQ(code_of("C:\\SHORT.ZIP"), host::DosError::BadRecordNumber);
  EXPECT_EQ(code_of(""), host::DosError::BadFileNameOrNumber);
  scratch_.write("C/REF.ZIP", std::string(79, 'r'));
  EXPECT_EQ(code_of("C:\\REF.ZIP"), host::DosError::None);
}

// An archive that came by XMODEM or through a pipe has its window where the archive ends,
// before the padding; so a stamped archive sent again is still recognised.
TEST_F(TailFingerprintTest, TheWindowOfAnArchiveEndingInTransferPaddingIsTakenBeforeIt) {
  std::string comment = "\x1b[1;33m" + std::string(90, '\xcd') + "\x1b[0m\r\n";
  std::string record = std::string("PK\x05\x06", 4) + std::string(16, '\0');
  record += static_cast<char>(comment.size());
  record += '\0';
  std::string archive = std::string(200, 'm') + record + comment;
  TailFingerprint::Window stamped = *window_of(archive);
  struct Case {
    const char* what;
    std::string bytes;
    bool same_as_unpadded;
  };
  const Case cases[] = {
      {"one Ctrl-Z", archive + "\x1a", true},
      {"XMODEM's Ctrl-Z to 128 bytes", archive + std::string(128 - archive.size() % 128, '\x1a'),
       true},
      {"a pipe's zeros to 10240 bytes", archive + std::string(10240 - archive.size(), '\0'), true},
      // Not padding: the file's own last bytes.
      {"Ctrl-Z then zeros", archive + std::string(60, '\x1a') + std::string(60, '\0'), false},
      {"a SAUCE record after a Ctrl-Z", archive + "\x1aSAUCE00" + std::string(120, '\0'), false},
  };
  for (const Case& c : cases) {
    std::optional<TailFingerprint::Window> window = window_of(c.bytes);
    ASSERT_TRUE(window.has_value()) << c.what;
    EXPECT_EQ(TailFingerprint::same_stamp(*window, stamped), c.same_as_unpadded) << c.what;
    if (!c.same_as_unpadded) {
      EXPECT_EQ(*window, c.bytes.substr(c.bytes.size() - 79, 77)) << c.what;
    }
    scratch_.write("C/A.ZIP", c.bytes);
    ByteFile file = files_.open_existing("A.ZIP");
    EXPECT_EQ(TailFingerprint::transfer_padding(file),
              c.same_as_unpadded ? static_cast<int64_t>(c.bytes.size() - archive.size()) : 0)
        << c.what;
    file.close();
  }
  // A file that is no archive, ending in zeros, and an archive too short for a window of its
  // own: the file's last bytes, as for any file.
  std::string text = std::string(100, 't') + std::string(100, '\0');
  EXPECT_EQ(window_of(text), text.substr(text.size() - 79, 77));
  std::string tiny = record.substr(0, 20) + std::string(2, '\0') + std::string(106, '\x1a');
  EXPECT_EQ(window_of(tiny), tiny.substr(tiny.size() - 79, 77));
}

}  // namespace
