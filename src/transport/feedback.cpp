#include "transport/feedback.h"

#include <algorithm>
#include <utility>

namespace varnel::transport::feedback {

namespace {

// The delta from `running` to `arrival`, clamped to what 24 signed bits hold.
int64_t clamped_delta(uint64_t arrival, uint64_t running) {
  if (arrival >= running) return static_cast<int64_t>(std::min<uint64_t>(arrival - running, kMaxDelta));
  return -static_cast<int64_t>(std::min<uint64_t>(running - arrival, kMaxDelta));
}

// Moving towards an arrival never passes it, so the running time stays
// between times that exist and cannot wrap.
uint64_t advanced(uint64_t running, int64_t delta) {
  return delta >= 0 ? running + static_cast<uint64_t>(delta) : running - static_cast<uint64_t>(-delta);
}

}  // namespace

void CongestionFeedback::encode(core::Bytes& out) const {
  out.clear();
  const size_t count = std::min(arrivals.size(), kMaxEntries);
  const auto window = std::span(arrivals).first(count);
  uint64_t reference = 0;
  if (auto first = std::ranges::find_if(window, [](const auto& a) { return a.has_value(); }); first != window.end()) {
    reference = **first;
  }
  out.reserve(kHeaderSize + kEntrySize * count);
  core::ByteWriter w(out);
  w.u8(kChannel).u8(kSubtype).u16le(static_cast<uint16_t>(count)).u64le(base).u64le(reference);
  uint64_t running = reference;
  for (const auto& arrival : window) {
    if (!arrival) {
      w.u32le(0);
      continue;
    }
    const int64_t delta = clamped_delta(*arrival, running);
    running = advanced(running, delta);
    const auto bits = static_cast<uint32_t>(delta);
    w.u8(1).u8(static_cast<uint8_t>(bits)).u8(static_cast<uint8_t>(bits >> 8)).u8(static_cast<uint8_t>(bits >> 16));
  }
}

size_t settled_prefix(std::span<const std::optional<uint64_t>> arrivals, uint64_t now_us) {
  size_t split = arrivals.size();
  // Arrival time of the nearest received entry after the one looked at.
  std::optional<uint64_t> next_arrival;
  for (size_t i = arrivals.size(); i-- > 0;) {
    if (arrivals[i]) {
      next_arrival = arrivals[i];
      continue;
    }
    const bool settled = next_arrival && now_us >= *next_arrival && now_us - *next_arrival >= kSettleUs;
    if (!settled) split = i;
  }
  return split;
}

std::optional<CongestionFeedback> FeedbackBuilder::record(uint64_t counter, uint64_t arrival_us) {
  if (!base_) base_ = counter;
  std::optional<CongestionFeedback> closed;
  if (counter < *base_) {
    if (*base_ - counter <= kMaxBehind) return std::nullopt;
    // So far behind that the counters must have started again.
    if (!slots_.empty()) closed = take_all();
    base_ = counter;
  } else if (counter - *base_ >= kMaxEntries) {
    if (slots_.empty()) {
      base_ = counter;
    } else {
      const uint64_t next_base = *base_ + slots_.size();
      closed = take_all();
      // Counters between the closed window and this one stay in the next
      // window, as losses, unless this one is too far ahead for that.
      base_ = counter - next_base >= kMaxEntries ? counter : next_base;
    }
  }
  const auto index = static_cast<size_t>(counter - *base_);
  // A window never holds more than kMaxEntries slots: room for them once.
  if (slots_.capacity() < kMaxEntries) slots_.reserve(kMaxEntries);
  if (slots_.size() <= index) slots_.resize(index + 1);
  if (!slots_[index]) slots_[index] = arrival_us;
  return closed;
}

std::optional<CongestionFeedback> FeedbackBuilder::take_settled(uint64_t now_us) {
  if (!base_ || slots_.empty()) return std::nullopt;
  const size_t split = settled_prefix(slots_, now_us);
  if (split == 0) return std::nullopt;
  CongestionFeedback window{.arrivals = std::move(spare_), .base = *base_};
  window.arrivals.assign(slots_.begin(), slots_.begin() + static_cast<ptrdiff_t>(split));
  slots_.erase(slots_.begin(), slots_.begin() + static_cast<ptrdiff_t>(split));
  *base_ += split;
  return window;
}

CongestionFeedback FeedbackBuilder::take_all() {
  CongestionFeedback window{.arrivals = std::move(slots_), .base = *base_};
  slots_ = std::move(spare_);
  slots_.clear();
  return window;
}

void FeedbackBuilder::recycle(CongestionFeedback&& window) {
  if (window.arrivals.capacity() > spare_.capacity()) spare_ = std::move(window.arrivals);
}

}  // namespace varnel::transport::feedback
