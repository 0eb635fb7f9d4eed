#include "audio/jitter.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "audio/sequence.h"

namespace varnel::audio::jitter {

namespace {

uint64_t clamp_depth(uint64_t packets, uint64_t low = kMinDepth, uint64_t high = kMaxDepth) {
  return std::clamp(packets, low, high);
}

// a + b without wrapping past the top.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

uint64_t depth_for_spread(uint64_t spread_us) {
  uint64_t with_margin = saturating_add(spread_us, kSpreadMarginUs);
  uint64_t packets = with_margin / kPacketUs + (with_margin % kPacketUs != 0 ? 1 : 0);
  return clamp_depth(packets);
}

JitterBuffer::JitterBuffer(uint64_t min_depth)
    : min_depth_(std::max(min_depth, kMinDepth)),
      max_depth_(std::max(min_depth_, kMaxDepth)),
      jitter_depth_(min_depth_),
      target_(min_depth_) {}

void JitterBuffer::note_delta(uint64_t arrival_us, uint64_t timestamp) {
  // The host's clock is not ours: the difference is only meaningful relative
  // to the other deltas, so it is taken modulo 2^64 and read as signed.
  deltas_.push_back(static_cast<int64_t>(arrival_us - timestamp));
  if (deltas_.size() > kMaxDeltas) deltas_.pop_front();
  if (deltas_.size() < kMinDeltasForDepth) return;

  std::vector<int64_t> sorted(deltas_.begin(), deltas_.end());
  std::sort(sorted.begin(), sorted.end());
  int64_t p95 = sorted[sorted.size() * 95 / 100];
  // p95 >= minimum, but their difference may not fit in an i64: take it
  // modulo 2^64, where it is exact.
  uint64_t spread = static_cast<uint64_t>(p95) - static_cast<uint64_t>(sorted.front());
  jitter_depth_ = std::max(depth_for_spread(spread), min_depth_);
  target_ = clamp_depth(saturating_add(jitter_depth_, extra_depth_), min_depth_, max_depth_);
}

void JitterBuffer::push(const packet::AudioPacket& packet, uint64_t arrival_us) {
  ++counters_.received;
  note_delta(arrival_us, packet.timestamp);

  uint32_t seq = packet.sequence;
  if (started_ && seq_before(seq, next_)) {
    ++counters_.late;
    return;
  }
  // A duplicate keeps the first copy.
  packets_.try_emplace(seq, packet.payload.begin(), packet.payload.end());
  if (packet.redundant) store_redundant(seq - 1, *packet.redundant);

  while (packets_.size() > kMaxPackets) packets_.erase(packets_.begin());
}

void JitterBuffer::store_redundant(uint32_t sequence, core::ByteView copy) {
  if (started_ && seq_before(sequence, next_)) return;
  if (packets_.contains(sequence)) return;
  if (!started_) {
    // Before playing starts, a copy only fills a gap: it must not extend the
    // buffer backwards past what the first pop would start from.
    bool fills_gap = std::any_of(packets_.begin(), packets_.end(),
                                 [&](const auto& entry) { return seq_before(entry.first, sequence); });
    if (!fills_gap) return;
  }
  packets_.emplace(sequence, core::Bytes(copy.begin(), copy.end()));
  ++counters_.repaired;
}

Pop JitterBuffer::pop() {
  uint32_t b;
  if (!started_) {
    if (packets_.size() < target_) return Pop::wait();
    b = packets_.begin()->first;
  } else {
    b = next_;
  }

  // More than the target plus a little slack: shed the oldest to catch up.
  if (packets_.size() > saturating_add(target_, 2)) {
    packets_.erase(b);
    ++counters_.skipped;
    ++b;
  }

  started_ = true;
  next_ = b + 1;

  if (auto node = packets_.extract(b)) {
    misses_ = 0;
    ++counters_.played;
    return Pop::packet(std::move(node.mapped()));
  }

  ++misses_;
  if (misses_ >= kMissesBeforeRebuffer && packets_.empty()) {
    started_ = false;
    misses_ = 0;
    ++counters_.rebuffers;
    return Pop::wait();
  }
  ++counters_.concealed;
  return Pop::conceal();
}

void JitterBuffer::set_extra_depth(uint64_t packets) {
  extra_depth_ = packets;
  target_ = clamp_depth(saturating_add(jitter_depth_, extra_depth_), min_depth_, max_depth_);
}

Counters JitterBuffer::take_counters() { return std::exchange(counters_, Counters{}); }

}  // namespace varnel::audio::jitter
