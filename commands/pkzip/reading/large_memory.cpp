#include "pkzip/reading/large_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace pkzip {
namespace {

constexpr size_t kLarge = 1 << 20;     // below this, the heap's pages serve as well
constexpr size_t kHugePage = 2 << 20;  // x86-64's; elsewhere the kernel takes what fits
constexpr size_t kPage = 4096;

size_t round_up(size_t bytes, size_t unit) { return (bytes + unit - 1) & ~(unit - 1); }

}  // namespace

void* allocate_large(size_t bytes) {
  if (bytes < kLarge) return ::operator new(bytes);
  // Mapped from a multiple of a huge page's size, so that every whole 2 MiB of the array can
  // be one huge page; the rest has small pages, so the array is no more resident than it holds.
  size_t length = round_up(bytes, kPage);
  if (length < bytes || length > SIZE_MAX - kHugePage) throw std::bad_alloc();
  void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<uintptr_t>(mapped);
  uintptr_t aligned = round_up(start, kHugePage);
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (size_t after = start + kHugePage - aligned) {
    ::munmap(reinterpret_cast<void*>(aligned + length), after);
  }
  auto* memory = reinterpret_cast<void*>(aligned);
  // Advice only: without huge pages (or before Linux 5.14) the pages come as usual, one fault
  // each as the array fills.
  if (size_t huge = length & ~(kHugePage - 1)) ::madvise(memory, huge, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  ::madvise(memory, length, MADV_POPULATE_WRITE);
#endif
  return memory;
}

void release_large(void* memory, size_t bytes) {
  if (memory == nullptr) return;
  if (bytes < kLarge) {
    ::operator delete(memory);
    return;
  }
  ::munmap(memory, round_up(bytes, kPage));
}

}  // namespace pkzip
