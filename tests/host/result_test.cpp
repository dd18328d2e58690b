// The value-or-error type of the host layer (pkzip's failures travel in it too:
// tests/commands/pkzip_failure_test.cpp).
#include <gtest/gtest.h>

#include <memory>

#include "host/system/result.h"

namespace host {
namespace {

Result<int> number_or(DosError error) {
  if (error != DosError::None) return error;
  return 42;
}

TEST(Result, HoldsTheValueOrTheDosError) {
  Result<int> value = number_or(DosError::None);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 42);
  EXPECT_EQ(value.error(), DosError::None);  // a value has no error to report

  Result<int> error = number_or(DosError::DiskFull);
  EXPECT_FALSE(error);
  EXPECT_EQ(error.error(), DosError::DiskFull);
}

TEST(Result, TakesAValueThatCanOnlyBeMoved) {
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  ASSERT_TRUE(owned);
  std::unique_ptr<int> taken = std::move(*owned);
  EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace host
