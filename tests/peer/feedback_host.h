// The test host's reading of channel 6: congestion feedback and NACKs. The
// readers are strict, as a check on the client's writers: every byte must
// be where the format puts it (a lost entry is four zero bytes, the first
// received entry has delta 0, nothing follows the last entry), so a payload
// that a lenient host would still accept shows up here as unreadable.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/channel.h"
#include "peer/test_host.h"
#include "proto/wire.h"
#include "transport/feedback.h"
#include "transport/nack.h"

namespace varnel::peer {

// A NACK payload as read: the stream (0 for the main one) and its entries.
struct NackRequest {
  uint8_t stream_id = 0;
  std::vector<transport::nack::NackEntry> entries;

  friend bool operator==(const NackRequest&, const NackRequest&) = default;
};

// A congestion-feedback payload (subtype 1) as the host sees it: the base
// and the arrival times rebuilt from the reference and the deltas.
[[nodiscard]] proto::wire::WireResult<transport::feedback::CongestionFeedback> decode_feedback(core::ByteView payload);

// A NACK payload (subtype 2 or 3).
[[nodiscard]] proto::wire::WireResult<NackRequest> decode_nack(core::ByteView payload);

using FeedbackMessage = std::variant<transport::feedback::CongestionFeedback, NackRequest>;

// Any channel-6 payload, by its subtype.
[[nodiscard]] proto::wire::WireResult<FeedbackMessage> decode_channel6(core::ByteView payload);

class FeedbackHost {
 public:
  // Takes channel 6 of `host` over.
  [[nodiscard]] static std::shared_ptr<FeedbackHost> attach(TestHost& host);

  // What the host read, in arrival order.
  core::Receiver<FeedbackMessage>& received() { return received_rx_; }
  // Channel-6 payloads that did not read.
  uint64_t unreadable() const;

  FeedbackHost(const FeedbackHost&) = delete;
  FeedbackHost& operator=(const FeedbackHost&) = delete;

 private:
  using Received = std::pair<core::Sender<FeedbackMessage>, core::Receiver<FeedbackMessage>>;
  explicit FeedbackHost(Received received);
  void on_payload(core::ByteView payload);

  mutable std::mutex mutex_;
  uint64_t unreadable_ = 0;
  core::Sender<FeedbackMessage> received_tx_;
  core::Receiver<FeedbackMessage> received_rx_;
};

}  // namespace varnel::peer
