// The decoded samples waiting for the audio output: a ring that the playback
// thread appends to and the render callback drains from the front. Only
// appending grows it, so the render callback never allocates or frees.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace varnel::audio::output {

class SampleRing {
 public:
  explicit SampleRing(size_t capacity) : buffer_(capacity == 0 ? 1 : capacity) {}

  size_t size() const { return size_; }
  size_t capacity() const { return buffer_.size(); }

  // Appends at the back, growing when full.
  void append(std::span<const float> samples);

  // Moves up to out.size() samples from the front into `out`; gives how many.
  size_t take(std::span<float> out);

 private:
  void grow(size_t at_least);

  std::vector<float> buffer_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace varnel::audio::output
