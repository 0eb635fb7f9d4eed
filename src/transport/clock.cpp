#include "transport/clock.h"

#include <limits>

namespace varnel::transport::clock {

namespace {

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// ((t1 + t2) - (t0 + t3)) / 2 rounded toward zero. The host's clock is not
// ours and can read anything, so the sums are taken wide enough not to wrap
// and the result saturates.
int64_t half_difference(uint64_t t0, uint64_t t1, uint64_t t2, uint64_t t3) {
  __extension__ using Wide = __int128;
  const Wide twice = (Wide{t1} + Wide{t2}) - (Wide{t0} + Wide{t3});
  const Wide half = twice / 2;
  constexpr Wide kMax = std::numeric_limits<int64_t>::max();
  constexpr Wide kMin = std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(half > kMax ? kMax : half < kMin ? kMin : half);
}

}  // namespace

uint64_t OffsetEstimator::add(uint64_t t0, uint64_t t1, uint64_t t2, uint64_t t3) {
  const uint64_t rtt = saturating_sub(saturating_sub(t3, t0), saturating_sub(t2, t1));
  ++samples_;
  const bool keep = samples_ <= kMaxKept && best_rtt_ && rtt > *best_rtt_;
  if (!keep) {
    best_rtt_ = rtt;
    offset_ = half_difference(t0, t1, t2, t3);
    samples_ = 0;
  }
  return rtt;
}

uint64_t since_host_time(uint64_t host_time, int64_t offset, uint64_t local_now) {
  __extension__ using Wide = __int128;
  const Wide since = Wide{local_now} - (Wide{host_time} - Wide{offset});
  constexpr Wide kMax = std::numeric_limits<uint64_t>::max();
  return since <= 0 ? 0 : static_cast<uint64_t>(since > kMax ? kMax : since);
}

}  // namespace varnel::transport::clock
