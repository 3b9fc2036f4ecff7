// An allocator that maps each large block from the system on its own and
// unmaps it when freed, so that its memory goes back to the system at once.
// The C library's allocator keeps freed memory for reuse, and after freeing
// a large block it serves blocks of that size from its heap, whose memory it
// seldom returns: a wave of large request heads would leave the process
// that much larger. Small blocks come from the ordinary allocator.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <new>

namespace web {

// Blocks from this size on are mapped.
inline constexpr size_t kMappedBlock = 64 * 1024;

template <class T>
class MappedAllocator {
 public:
  using value_type = T;

  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) {}  // NOLINT(google-explicit-constructor)

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMappedBlock) return static_cast<T*>(::operator new(bytes));
    void* block =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  void deallocate(T* block, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMappedBlock) {
      ::operator delete(block);
    } else {
      ::munmap(block, bytes);
    }
  }

  template <class U>
  bool operator==(const MappedAllocator<U>&) const {
    return true;
  }
};

}  // namespace web
