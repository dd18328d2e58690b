#pragma once
// Memory for the few big arrays of an update: the central directory's bytes and its entries.
// Fresh memory costs a page fault per page touched, to zero and map it, and for a big archive
// those faults are a good part of its update. From 1 MiB on, an array is mapped on its own and
// all its pages are made in one call; each whole 2 MiB of it is a huge page where the system
// has them (transparent huge pages). A huge page for less than 2 MiB would make the array
// resident 2 MiB at a time, more than it holds.
#include <cstddef>
#include <cstdint>
#include <new>

namespace pkzip {

// `bytes` of memory, not zeroed; std::bad_alloc when there is none.
void* allocate_large(size_t bytes);
// Gives back what allocate_large(bytes) gave.
void release_large(void* memory, size_t bytes);

// The allocator of a vector that may grow large.
template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) {}  // NOLINT(google-explicit-constructor)

  T* allocate(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_large(count * sizeof(T)));
  }
  void deallocate(T* memory, size_t count) { release_large(memory, count * sizeof(T)); }

  template <class U>
  bool operator==(const LargeAllocator<U>&) const {
    return true;
  }
};

}  // namespace pkzip
