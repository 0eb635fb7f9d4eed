// The transfer state of language-model requests relayed through the host:
// a request body (or an answer) travels as numbered `BotModel` parts, each
// acknowledged by a bitmap of the parts held, and is resent part by part
// until every part is acknowledged. Both directions use the same records.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "proto/control.h"

namespace varnel::botlink {

// One transfer being sent.
struct Outgoing {
  std::optional<uint64_t> last_sent;  // µs, process clock; none before the first send
  std::vector<core::Bytes> parts;
  std::vector<uint8_t> have;  // one flag per part, set once acknowledged
  uint64_t id = 0;
  uint64_t created = 0;  // µs, process clock
  uint32_t status = 0;
  bool response = false;
};

// One transfer being received: the parts held so far, by index.
struct Incoming {
  uint32_t parts = 0;
  uint32_t status = 0;
  std::map<uint32_t, core::Bytes> held;
};

// A transfer received whole.
struct Completed {
  uint64_t id = 0;
  bool response = false;
  uint32_t status = 0;
  core::Bytes payload;
};

class Link {
 public:
  // How many completed transfers are remembered, so that a part resent
  // after completion is acknowledged again rather than starting over.
  static constexpr size_t kRecent = 64;
  // Most parts one transfer may announce: 8 MB of body at 1,000 bytes a
  // part, and an acknowledgement bitmap (1 KiB) that still fits a datagram.
  // A larger count is refused before anything is allocated for it.
  static constexpr uint32_t kMaxParts = 8192;

  struct Received {
    std::optional<proto::control::BotModel> ack;  // to send back
    std::optional<Completed> completed;
  };

  // Takes one `BotModel` from the host. An acknowledgement sets the have
  // flags of the outgoing transfer with its id and response flag; a data
  // part is stored in the incoming transfer keyed (id, response) and
  // acknowledged with the bitmap of the parts held. A part whose index or
  // count does not fit the transfer (or exceeds kMaxParts) is dropped.
  [[nodiscard]] Received receive(const proto::control::BotModel& message);

  std::vector<Outgoing> outgoing;
  std::deque<std::pair<uint64_t, bool>> recent;
  std::map<std::pair<uint64_t, bool>, Incoming> incoming;
};

// The bitmap of an acknowledgement: bit (i mod 8) of byte i / 8 for part i.
[[nodiscard]] core::Bytes have_bitmap(const std::vector<bool>& held);

}  // namespace varnel::botlink
