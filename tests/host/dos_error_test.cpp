// The errno values that the host layer meets and the DOS errors they become.
#include "host/system/dos_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <iterator>
#include <span>
#include <vector>

#include "support/listed_run_errors.h"

namespace host {
namespace {

struct Mapping {
  int error_number;
  bool missing_folder;
  DosError error;
};

TEST(DosErrorFromErrno, MapsEachFailureToOneDosError) {
  const std::vector<Mapping> cases = {
      {ENOENT, false, DosError::FileNotFound},
      {ENOENT, true, DosError::PathNotFound},
      {ENOTDIR, true, DosError::PathNotFound},
      {EACCES, false, DosError::PathFileAccessError},
      {EPERM, false, DosError::PathFileAccessError},
      {EISDIR, false, DosError::PathFileAccessError},
      {EWOULDBLOCK, false, DosError::PermissionDenied},  // a lock held elsewhere
      {EROFS, false, DosError::PermissionDenied},        // a write-protected disk
      {EMFILE, false, DosError::TooManyFiles},
      {ENFILE, false, DosError::TooManyFiles},
      {ENOSPC, false, DosError::DiskFull},
      {EDQUOT, false, DosError::DiskFull},
      {EFBIG, false, DosError::DiskFull},
      {EIO, false, DosError::DeviceIoError},
      {ENAMETOOLONG, false, DosError::BadFileName},
      {EINVAL, false, DosError::BadFileName},
      {ENXIO, false, DosError::DeviceUnavailable},
      {ENOMEDIUM, false, DosError::DiskNotReady},
      {EUCLEAN, false, DosError::DiskMediaError},
      {0, false, DosError::None},
  };
  for (const Mapping& c : cases) {
    EXPECT_EQ(dos_error_from_errno(c.error_number, c.missing_folder), c.error) << c.error_number;
  }
}

TEST(DosErrorText, EveryErrorHasItsText) {
  for (const DosErrorInfo& info : dos_errors()) {
    EXPECT_EQ(dos_error_text(info.code), info.text);
    EXPECT_FALSE(info.text.empty());
  }
  EXPECT_TRUE(dos_error_text(DosError::None).empty());
  EXPECT_EQ(dos_error_text(DosError::DiskMediaError), "Disque d\x82" "fectueux");
}

// The errors and their texts, one by one against the list written out in the tests, in number
// order and with none more.
TEST(DosErrorText, NumbersAndTextsAreThoseListed) {
  std::span<const DosErrorInfo> errors = dos_errors();
  ASSERT_EQ(errors.size(), std::size(kListedRunErrors));
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const ListedRunError& listed = kListedRunErrors[i];
    EXPECT_EQ(static_cast<int>(errors[i].code), listed.number) << listed.english;
    EXPECT_EQ(errors[i].text, listed.text) << listed.number;
    EXPECT_EQ(dos_error_text(static_cast<DosError>(listed.number)), listed.text) << listed.number;
  }
}

}  // namespace
}  // namespace host
