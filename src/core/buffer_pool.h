// Byte buffers kept for reuse, so that storage which travels from one
// thread to another (a video frame from the network thread to the decoder)
// can come back instead of being freed on one side and allocated again on
// the other. A buffer given back keeps its capacity and its bytes; one
// taken comes empty, unless taken whole.
//
// Bounded: at most `max_buffers` buffers of at most `max_bytes` bytes in
// all are kept, and anything beyond is simply freed. Any thread may take and
// give; each call holds the pool's lock for a few moves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "core/bytes.h"

namespace varnel::core {

class BufferPool {
 public:
  BufferPool(size_t max_buffers, size_t max_bytes) : max_buffers_(max_buffers), max_bytes_(max_bytes) {
    kept_.reserve(max_buffers);
  }
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty buffer: the kept one of the smallest capacity that holds
  // `at_least` bytes, else the largest one kept, else a new one.
  [[nodiscard]] Bytes take(size_t at_least) {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return {};
    auto pick = smallest_holding(at_least);
    if (pick == kept_.end()) pick = std::ranges::max_element(kept_, by_capacity);
    Bytes out = remove(pick);
    out.clear();
    return out;
  }

  // A kept buffer as it was given back, its bytes still in it: the one of
  // the smallest capacity that holds `at_least` bytes, else a new one. For
  // a taker that writes over those bytes anyway: a vector resized within
  // the size it had costs no clearing.
  [[nodiscard]] Bytes take_whole(size_t at_least) {
    std::lock_guard lock(mutex_);
    auto pick = smallest_holding(at_least);
    if (pick == kept_.end()) return {};
    return remove(pick);
  }

  // Keeps `buffer` for a later take when there is room for it; frees it
  // otherwise (outside the lock).
  void give(Bytes buffer) {
    const size_t capacity = buffer.capacity();
    if (capacity == 0) return;
    std::lock_guard lock(mutex_);
    if (kept_.size() == max_buffers_ || capacity > max_bytes_ - kept_bytes_) return;
    kept_bytes_ += capacity;
    kept_.push_back(std::move(buffer));
  }

  // Buffers kept now.
  [[nodiscard]] size_t kept() const {
    std::lock_guard lock(mutex_);
    return kept_.size();
  }

 private:
  static bool by_capacity(const Bytes& a, const Bytes& b) { return a.capacity() < b.capacity(); }
  // With the lock held.
  std::vector<Bytes>::iterator smallest_holding(size_t at_least) {
    auto pick = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->capacity() >= at_least && (pick == kept_.end() || by_capacity(*it, *pick))) pick = it;
    }
    return pick;
  }
  // With the lock held.
  Bytes remove(std::vector<Bytes>::iterator it) {
    std::swap(*it, kept_.back());
    Bytes out = std::move(kept_.back());
    kept_.pop_back();
    kept_bytes_ -= out.capacity();
    return out;
  }

  const size_t max_buffers_;
  const size_t max_bytes_;
  mutable std::mutex mutex_;
  std::vector<Bytes> kept_;
  size_t kept_bytes_ = 0;
};

}  // namespace varnel::core
