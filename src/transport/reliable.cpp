/*
 * Frames numbered messages for channel 3, tracks which numbers have arrived, and holds sent
 * messages until they are acknowledged or given up. send() queues a copy of the body and frames it
 * through packet(); poll() drops aged entries, then frames the due ones again; on_ack() removes
 * what the peer confirms. Sender and receiver both step with after(), so they agree on skipping 0
 * at the wrap.
 */
#include "transport/reliable.h"

#include <algorithm>
#include <limits>

#include "core/wrap.h"

namespace varnel::transport::reliable {

namespace {

// Sequence numbers run 1 .. 2^32 - 1 and then start again at 1.
uint32_t after(uint32_t seq) { return seq == std::numeric_limits<uint32_t>::max() ? 1 : seq + 1; }

// A `then` later than `now` counts as age 0; a plain subtraction would wrap to a huge age and
// expire or resend the message at once.
uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

void Header::encode(core::Bytes& out) const {
  core::ByteWriter(out).u8(channel).u8(flags).u32le(seq).u32le(ack).u64le(sack);
}

proto::wire::WireResult<Header> Header::decode(core::ByteView payload) {
  if (payload.size() < kSize) return std::unexpected(proto::wire::WireError::short_of(kSize, payload.size()));
  if (payload[0] != kChannel) return std::unexpected(proto::wire::WireError::invalid("channel", payload[0]));
  const uint8_t* p = payload.data();
  return Header{.channel = p[0],
                .flags = p[1],
                .seq = core::load_u32le(p + 2),
                .ack = core::load_u32le(p + 6),
                .sack = core::load_u64le(p + 10)};
}

bool ReliableReceiver::record(uint32_t seq) {
  if (seq == 0 || !core::ahead_of(seq, cumulative_)) return false;
  if (!above_.insert(seq).second) return false;
  // Absorbs the run that `seq` may have completed: with cumulative 4 and 6 and 7 held, recording 5
  // moves cumulative to 7 and empties the set.
  for (auto it = above_.find(after(cumulative_)); it != above_.end(); it = above_.find(after(cumulative_))) {
    cumulative_ = *it;
    above_.erase(it);
  }
  return true;
}

std::pair<uint32_t, uint64_t> ReliableReceiver::ack() const {
  uint64_t bitmap = 0;
  if (above_.empty()) return {cumulative_, 0};
  // Plain wrapping offsets, as the sender reads them: at the wrap bit 0
  // names 0 and simply stays clear.
  for (uint32_t i = 0; i < 64; ++i) {
    if (above_.contains(cumulative_ + 1 + i)) bitmap |= uint64_t{1} << i;
  }
  return {cumulative_, bitmap};
}

core::Bytes ReliableSender::send(core::ByteView body, uint64_t now, const ReliableReceiver& receiver) {
  if (pending_.size() >= kMaxPending) {
    // Entries are appended in sending order and erasing keeps that order, so the front is the
    // oldest.
    pending_.pop_front();
    ++dropped_;
  }
  const uint32_t seq = next_seq_;
  next_seq_ = after(next_seq_);
  pending_.push_back(Pending{core::Bytes(body.begin(), body.end()), now, now, seq});
  return packet(channel_, seq, body, receiver);
}

std::vector<core::Bytes> ReliableSender::poll(uint64_t now, uint64_t rtt, const ReliableReceiver& receiver) {
  if (max_age_) {
    const uint64_t max_age = *max_age_;
    const size_t before = pending_.size();
    // Runs before the resend pass, so an expired message is not sent once more. An age of exactly
    // `max_age` is still kept.
    std::erase_if(pending_, [&](const Pending& p) { return since(now, p.first_sent) > max_age; });
    dropped_ += before - pending_.size();
  }
  const uint64_t timeout = resend_timeout(rtt);
  std::vector<core::Bytes> due;
  for (Pending& p : pending_) {
    if (since(now, p.last_sent) < timeout) continue;
    p.last_sent = now;
    ++resent_;
    // A resend keeps its number but carries the receiver's present ack and sack.
    due.push_back(packet(channel_, p.seq, p.data, receiver));
  }
  return due;
}

void ReliableSender::on_ack(uint32_t ack, uint64_t sack) {
  auto acknowledged = [&](const Pending& p) {
    // With ack 10, seq 12 gives d = 2 and is decided by bit 1; seq 9 wraps to 2^32 - 1, reads as
    // -1 and is covered by ack itself.
    const uint32_t d = core::forward_diff(p.seq, ack);
    if (d == 0) return true;
    if (d <= 64) return ((sack >> (d - 1)) & 1) != 0;
    return core::wrap_diff(p.seq, ack) < 0;
  };
  std::erase_if(pending_, acknowledged);
}

core::Bytes ReliableSender::packet(uint8_t channel, uint32_t seq, core::ByteView body,
                                   const ReliableReceiver& receiver) {
  auto [ack, sack] = receiver.ack();
  core::Bytes out;
  out.reserve(Header::kSize + body.size());
  Header{.channel = channel, .flags = 0, .seq = seq, .ack = ack, .sack = sack}.encode(out);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

uint64_t ReliableSender::resend_timeout(uint64_t rtt) {
  // floor(5 * rtt / 4) is rtt + floor(rtt / 4), which only overflows when
  // the result itself would.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t quarter = rtt / 4;
  // Tests for overflow before adding. An rtt of 20,000 gives 25,000, while 0 falls to the 5,000
  // floor below.
  const uint64_t scaled = rtt > kMax - quarter ? kMax : rtt + quarter;
  return std::max(kMinResendUs, scaled);
}

std::vector<core::Bytes> split_input(std::span<const input::InputEvent> events) {
  std::vector<core::Bytes> bodies;
  core::Bytes body;
  core::Bytes one;
  for (const input::InputEvent& event : events) {
    one.clear();
    event.encode(one);
    // The empty test avoids pushing a body without events, which would use up a number. Exactly
    // 1,200 bytes still fits.
    if (!body.empty() && body.size() + one.size() > kMaxInputBody) {
      bodies.push_back(std::move(body));
      body.clear();
    }
    body.insert(body.end(), one.begin(), one.end());
  }
  if (!body.empty()) bodies.push_back(std::move(body));
  return bodies;
}

}  // namespace varnel::transport::reliable
