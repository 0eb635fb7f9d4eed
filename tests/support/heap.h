// The bytes the process holds on its heap right now, for tests that check
// memory stays within a bound: the sanitizer's own count when it replaces
// the allocator (freed blocks it keeps in quarantine are not counted), else
// the C library's.
#pragma once

#include <cstddef>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own (its header is not installed with the compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" void __sanitizer_purge_allocator();
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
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

// The most the heap grew to, above the least it held since this was made,
// while it lives (one at a time): a block freed meanwhile that was there
// before (another thread's, let go as this one grows) makes no growth look
// smaller. With the sanitizer every allocation and free is counted as it
// happens, so no peak goes unseen however busy the machine; without it,
// the heap is read every millisecond on a thread of its own.
class HeapPeak {
 public:
#if defined(__SANITIZE_ADDRESS__)
  HeapPeak() {
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
    hooked_ = hooked;
    change_.store(0);
    least_.store(0);
    peak_.store(0);
    watching_.store(true);
  }
  ~HeapPeak() { watching_.store(false); }
  size_t growth() const { return size_t(std::max<int64_t>(peak_.load(), 0)); }
  // Whether the sanitizer took the hooks that count.
  bool counts_every_allocation() const { return hooked_; }

 private:
  // Called inside the allocator: they allocate nothing and take no lock.
  // The least of `least_` and `value`, stored.
  static int64_t lower_to(int64_t value) {
    int64_t least = least_.load();
    while (value < least && !least_.compare_exchange_weak(least, value)) {
    }
    return std::min(least, value);
  }
  // What the heap held just before this block is a point it went through:
  // the growth from the least to past the block counts the block whole,
  // whatever other threads freed meanwhile.
  static void on_malloc(const volatile void*, size_t size) {
    if (!watching_.load(std::memory_order_relaxed)) return;
    const int64_t before = change_.fetch_add(int64_t(size));
    const int64_t growth = before + int64_t(size) - lower_to(before);
    int64_t peak = peak_.load();
    while (growth > peak && !peak_.compare_exchange_weak(peak, growth)) {
    }
  }
  static void on_free(const volatile void* p) {
    if (p == nullptr || !watching_.load(std::memory_order_relaxed)) return;
    const auto size = int64_t(__sanitizer_get_allocated_size(p));
    lower_to(change_.fetch_sub(size) - size);
  }

  static inline std::atomic<bool> watching_{false};
  static inline std::atomic<int64_t> change_{0};
  static inline std::atomic<int64_t> least_{0};
  static inline std::atomic<int64_t> peak_{0};
  bool hooked_ = false;
#else
  HeapPeak()
      : start_(heap_in_use()), peak_(start_), sampler_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            size_t now = heap_in_use();
            size_t peak = peak_.load();
            while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  size_t growth() const { return peak_.load() - start_; }
  bool counts_every_allocation() const { return false; }

 private:
  size_t start_;
  std::atomic<size_t> peak_;
  std::jthread sampler_;
#endif
};

}  // namespace varnel::test_support
