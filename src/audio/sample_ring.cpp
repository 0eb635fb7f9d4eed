/*
 * Stores the samples in a circular vector where `head_` marks the oldest and the back is worked
 * out from `head_ + size_`, so each copy is split in two where it meets the end of the storage.
 */
#include "audio/sample_ring.h"

#include <algorithm>

namespace varnel::audio::output {

void SampleRing::grow(size_t at_least) {
  // At least doubles: 2399 samples plus 960 do not fit in 2880, so the capacity becomes max(3359,
  // 5760) = 5760.
  size_t capacity = std::max(at_least, buffer_.size() * 2);
  std::vector<float> bigger(capacity);
  // Unwrap: the oldest sample goes to index 0.
  size_t first = std::min(size_, buffer_.size() - head_);
  std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(head_), first, bigger.begin());
  std::copy_n(buffer_.begin(), size_ - first, bigger.begin() + static_cast<std::ptrdiff_t>(first));
  buffer_ = std::move(bigger);
  head_ = 0;
}

void SampleRing::append(std::span<const float> samples) {
  if (size_ + samples.size() > buffer_.size()) grow(size_ + samples.size());
  // With capacity 2880, head 1920 and size 480, the tail is 2400: of 960 new samples, 480 go there
  // and 480 wrap to index 0.
  size_t tail = (head_ + size_) % buffer_.size();
  size_t first = std::min(samples.size(), buffer_.size() - tail);
  std::copy_n(samples.begin(), first, buffer_.begin() + static_cast<std::ptrdiff_t>(tail));
  std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), buffer_.begin());
  size_ += samples.size();
}

size_t SampleRing::take(std::span<float> out) {
  size_t n = std::min(out.size(), size_);
  size_t first = std::min(n, buffer_.size() - head_);
  std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(head_), first, out.begin());
  std::copy_n(buffer_.begin(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
  // The constructor allocates at least one slot, so the divisor is never 0.
  head_ = (head_ + n) % buffer_.size();
  size_ -= n;
  return n;
}

}  // namespace varnel::audio::output
