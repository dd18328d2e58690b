// The 77-byte window that ends two bytes before a file's end, on real files.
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

}  // namespace
