// The memory of pkzip's big arrays: small ones from the heap, big ones mapped on their own.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pkzip/reading/large_memory.h"

namespace pkzip {
namespace {

TEST(LargeMemory, AVectorKeepsItsValuesAsItGrowsFromTheHeapIntoMappedMemory) {
  // 8 MB by doubling: heap blocks first, then mappings, each given back when the next is made.
  std::vector<uint64_t, LargeAllocator<uint64_t>> values;
  for (uint64_t i = 0; i < 1000000; ++i) values.push_back(i * 7);
  for (uint64_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i * 7) << i;
  values.resize(10);
  values.shrink_to_fit();
  EXPECT_EQ(values[9], 63u);
}

}  // namespace
}  // namespace pkzip
