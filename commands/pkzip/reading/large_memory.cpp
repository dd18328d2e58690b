#include "pkzip/reading/large_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace pkzip {
namespace {

constexpr size_t kLarge = 1 << 20;     // below this, a huge page would zero more than it saves
constexpr size_t kHugePage = 2 << 20;  // x86-64's; elsewhere the kernel takes what fits

size_t mapped_length(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

void* allocate_large(size_t bytes) {
  if (bytes < kLarge) return ::operator new(bytes);
  // A huge page must start at a multiple of its size: a little more is mapped, and what lies
  // outside the aligned part is given back at once.
  size_t length = mapped_length(bytes);
  if (length < bytes || length > SIZE_MAX - kHugePage) throw std::bad_alloc();
  void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<uintptr_t>(mapped);
  uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (size_t after = start + kHugePage - aligned) {
    ::munmap(reinterpret_cast<void*>(aligned + length), after);
  }
  // Advice only: without huge pages the memory is mapped as usual.
  ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void release_large(void* memory, size_t bytes) {
  if (memory == nullptr) return;
  if (bytes < kLarge) {
    ::operator delete(memory);
    return;
  }
  ::munmap(memory, mapped_length(bytes));
}

}  // namespace pkzip
