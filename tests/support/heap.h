// The bytes the process holds on its heap right now, for tests that check
// memory stays within a bound: the sanitizer's own count when it replaces
// the allocator (freed blocks it keeps in quarantine are not counted), else
// the C library's.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own (its header is not installed with the compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" void __sanitizer_purge_allocator();
#else
#include <malloc.h>
#endif

namespace varnel::test_support {

inline size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Has the sanitizer give back to the system now the memory it keeps after
// it was freed (its quarantine); nothing without it. Otherwise whichever
// thread frees next pays, in CPU time, for giving back what was freed
// before: a test that reads one thread's CPU time empties it first.
inline void give_back_freed_memory() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#endif
}

}  // namespace varnel::test_support
