/*
 * Reads the feedback and NACK payloads a client sends and queues them as typed messages for the
 * test. The host's hook passes a payload to decode_channel6, which picks a reader by the subtype
 * byte; a reader checks lengths and fields before it uses them and returns the first error it
 * meets. FeedbackHost counts the errors under its mutex and sends what did read to the receiver.
 */
#include "peer/feedback_host.h"

#include <limits>

namespace varnel::peer {

namespace {

namespace feedback = transport::feedback;
namespace nack = transport::nack;
using proto::wire::WireError;

std::unexpected<WireError> short_of(uint64_t need, uint64_t have) { return std::unexpected(WireError::short_of(need, have)); }
std::unexpected<WireError> invalid(const char* field, uint64_t value) {
  return std::unexpected(WireError::invalid(field, value));
}

// Exactly `need` bytes: fewer is short, more is a length the format does not
// allow.
std::optional<WireError> exact_length(size_t need, size_t have) {
  // Called once the entry count is known, with the size that count implies. The caller's reads of
  // the entries rely on it for their bounds.
  if (have < need) return WireError::short_of(need, have);
  if (have > need) return WireError::invalid("length", have);
  return std::nullopt;
}

int32_t delta_of(const uint8_t* p) {
  // The three bytes are little-endian. FF FF FF gives 0xFFFFFF, the XOR makes it 0x7FFFFF, and
  // taking away 0x800000 leaves -1; 01 00 00 comes out as 1.
  const uint32_t bits = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
  // Sign-extends the 24 bits.
  return static_cast<int32_t>(bits ^ 0x800000U) - 0x800000;
}

}  // namespace

proto::wire::WireResult<feedback::CongestionFeedback> decode_feedback(core::ByteView payload) {
  // The fixed header has to be there before any of its fields is read; the entries are measured
  // afterwards, from the count.
  if (payload.size() < feedback::kHeaderSize) return short_of(feedback::kHeaderSize, payload.size());
  if (payload[0] != feedback::kChannel) return invalid("channel", payload[0]);
  if (payload[1] != feedback::kSubtype) return invalid("subtype", payload[1]);
  const uint16_t count = core::load_u16le(payload.data() + 2);
  if (count > feedback::kMaxEntries) return invalid("count", count);
  if (auto bad = exact_length(feedback::kHeaderSize + feedback::kEntrySize * count, payload.size())) {
    return std::unexpected(*bad);
  }
  feedback::CongestionFeedback window{.base = core::load_u64le(payload.data() + 4)};
  const uint64_t reference = core::load_u64le(payload.data() + 12);
  // Holds the last arrival time; a lost entry leaves it alone. Reference 1000 with the entries 0,
  // lost, +250, -100 gives 1000, nothing, 1250, 1150.
  uint64_t running = reference;
  bool first = true;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* entry = payload.data() + feedback::kHeaderSize + feedback::kEntrySize * i;
    if (entry[0] == 0) {
      if (entry[1] != 0 || entry[2] != 0 || entry[3] != 0) return invalid("lost_entry", i);
      // A lost packet keeps its place as an empty arrival, so positions in the list still count
      // from the base.
      window.arrivals.emplace_back();
      continue;
    }
    if (entry[0] != 1) return invalid("entry_flag", entry[0]);
    const int32_t delta = delta_of(entry + 1);
    // The reference is the first arrival itself.
    if (first && delta != 0) return invalid("first_delta", static_cast<uint32_t>(delta));
    first = false;
    // Refuses a sum that would leave the u64 range on either side: at 100, a delta of -101 is
    // invalid. The delta is widened to 64 bits before it is negated.
    if (delta < 0 && static_cast<uint64_t>(-int64_t{delta}) > running) return invalid("delta", i);
    if (delta > 0 && running > std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(delta)) {
      return invalid("delta", i);
    }
    running = delta >= 0 ? running + static_cast<uint64_t>(delta) : running - static_cast<uint64_t>(-int64_t{delta});
    window.arrivals.emplace_back(running);
  }
  // With no received entry there is no first arrival to refer to, so the reference must be zero.
  if (first && reference != 0) return invalid("reference", reference);
  return window;
}

proto::wire::WireResult<NackRequest> decode_nack(core::ByteView payload) {
  // Three bytes cover the main form: channel, subtype, count. The extra form has a stream id
  // before its count, hence the second check for four bytes before the count is read.
  if (payload.size() < 3) return short_of(3, payload.size());
  if (payload[0] != nack::kChannel) return invalid("channel", payload[0]);
  NackRequest request;
  size_t at = 2;
  if (payload[1] == nack::kExtraSubtype) {
    request.stream_id = payload[at++];
    // Stream 0 is the main stream, which has a subtype of its own.
    if (request.stream_id == 0) return invalid("stream_id", 0);
    if (payload.size() < 4) return short_of(4, payload.size());
  } else if (payload[1] != nack::kMainSubtype) {
    return invalid("subtype", payload[1]);
  }
  const uint8_t count = payload[at++];
  if (count > nack::kMaxEntries) return invalid("count", count);
  // At this point `at` is the header length, 3 or 4, and then steps through the entries: frame id
  // at 0, block at 4, bitmap at 6.
  if (auto bad = exact_length(at + nack::kEntrySize * count, payload.size())) return std::unexpected(*bad);
  for (size_t i = 0; i < count; ++i, at += nack::kEntrySize) {
    request.entries.push_back(nack::NackEntry{
        .bitmap = core::load_u64le(payload.data() + at + 6),
        .frame_id = core::load_u32le(payload.data() + at),
        .block = core::load_u16le(payload.data() + at + 4),
    });
  }
  return request;
}

proto::wire::WireResult<FeedbackMessage> decode_channel6(core::ByteView payload) {
  if (payload.size() < 2) return short_of(2, payload.size());
  if (payload[1] == feedback::kSubtype) {
    auto window = decode_feedback(payload);
    if (!window) return std::unexpected(window.error());
    return FeedbackMessage(std::move(*window));
  }
  // Any other subtype comes here too, and decode_nack refuses those it does not know. The channel
  // byte is checked by the chosen reader.
  auto request = decode_nack(payload);
  if (!request) return std::unexpected(request.error());
  return FeedbackMessage(std::move(*request));
}

std::shared_ptr<FeedbackHost> FeedbackHost::attach(TestHost& host) {
  std::shared_ptr<FeedbackHost> plug(new FeedbackHost(core::channel<FeedbackMessage>()));
  // The hook's shared pointer keeps the plug-in alive even if the test drops its own.
  host.on_channel(feedback::kChannel, [plug](TestHost&, core::ByteView payload) { plug->on_payload(payload); });
  return plug;
}

FeedbackHost::FeedbackHost(Received received)
    : received_tx_(std::move(received.first)), received_rx_(std::move(received.second)) {}

uint64_t FeedbackHost::unreadable() const {
  std::lock_guard lock(mutex_);
  return unreadable_;
}

void FeedbackHost::on_payload(core::ByteView payload) {
  auto message = decode_channel6(payload);
  if (!message) {
    std::lock_guard lock(mutex_);
    ++unreadable_;
    return;
  }
  (void)received_tx_.send(std::move(*message));
}

}  // namespace varnel::peer
