// The bytes the process holds on its heap right now, for tests that check
// memory stays within a bound: the sanitizer's own count when it replaces
// the allocator (freed blocks it keeps in quarantine are not counted), else
// the C library's.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own (its header is not installed with the compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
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

}  // namespace varnel::test_support
