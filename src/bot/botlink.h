// The transfer state of language-model requests relayed through the host:
// a request body (or an answer) travels as numbered `BotModel` parts, each
// transfer acknowledged by a bitmap of the parts held, and is resent part
// by part until every part is acknowledged. Both directions use the same
// records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "proto/control.h"

namespace varnel::botlink {

// Bytes of one part.
inline constexpr size_t kPartSize = 1000;
// Most parts one transfer may announce.
inline constexpr uint32_t kMaxParts = 65'536;
// Completed incoming transfers remembered, so that a part resent after
// completion is acknowledged again rather than starting over.
inline constexpr size_t kRecent = 16;
// Incomplete incoming transfers kept at once; a new one beyond drops the oldest.
inline constexpr size_t kMaxIncoming = 16;
// Bytes one incoming transfer may hold; past it the transfer is dropped.
inline constexpr size_t kMaxTransferBytes = 16 * 1024 * 1024;

// One transfer being sent.
struct Outgoing {
  std::optional<uint64_t> last_sent_us;  // none before the first send, or after gaps were reported
  std::vector<core::Bytes> parts;
  std::vector<bool> acked;  // one per part
  uint64_t id = 0;
  uint64_t created_us = 0;
  uint32_t status = 0;
  bool response = false;
};

// One transfer being received. Parts are kept as they come: nothing is
// sized by the count a sender announces.
struct Incoming {
  uint32_t parts = 0;
  std::map<uint32_t, core::Bytes> held;
  size_t bytes = 0;
  uint32_t status = 0;  // the first part's
  uint64_t order = 0;   // when it began, among incoming transfers
};

// A transfer received whole.
struct Completed {
  core::Bytes body;
  uint64_t id = 0;
  uint32_t status = 0;
  bool response = false;
};

struct Recent {
  uint64_t id = 0;
  bool response = false;
  uint32_t parts = 0;
};

class Link {
 public:
  struct Received {
    std::optional<proto::control::BotModel> ack;  // to send back
    std::optional<Completed> completed;
    // An incoming transfer given up (too large, or the oldest past the
    // bound): (id, response).
    std::optional<std::pair<uint64_t, bool>> dropped;
  };

  // Takes one `BotModel` from the other side.
  [[nodiscard]] Received receive(const proto::control::BotModel& message);

  // Cuts `body` into parts of kPartSize (an empty body is one empty part)
  // and appends it, replacing any transfer with the same id and direction.
  void send(uint64_t id, bool response, uint32_t status, core::ByteView body, uint64_t now_us);

  std::vector<Outgoing> outgoing;
  std::deque<Recent> recent;
  std::map<std::pair<uint64_t, bool>, Incoming> incoming;

 private:
  uint64_t next_order_ = 0;
};

// The acknowledgement of a transfer with one flag per part: part i is bit
// (i mod 8) of byte i / 8; `part`, `parts` and `status` are 0.
[[nodiscard]] proto::control::BotModel ack(uint64_t id, bool response, const std::vector<bool>& have);

}  // namespace varnel::botlink
