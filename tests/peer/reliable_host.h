// The test host's side of the reliable channel: it takes the client's
// channel-3 messages, de-duplicates them by sequence number, reads their
// input events and acknowledges them (cumulative and selective), as a host
// does. A script makes it lose arrivals on purpose, acknowledge late, or not
// at all, so that the client's resends and give-ups can be watched.
//
// ReliableInbox is the bookkeeping alone (no socket, no thread), for tests
// that feed it payloads directly; ReliableHost plugs an inbox into a
// TestHost's channel-3 hook and sends the acknowledgements.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "input/event.h"
#include "peer/test_host.h"
#include "transport/reliable.h"

namespace varnel::peer {

struct ReliableScript {
  // Whether the host ignores this arrival of message `seq` (`arrival`
  // counts that message's arrivals from 0), as if it were lost on the way:
  // it is neither taken nor acknowledged.
  std::function<bool(uint32_t seq, unsigned arrival)> drop;
  // Acknowledgements leave this long after the arrival that calls for them.
  std::chrono::milliseconds ack_delay{0};
  // Messages are taken but never acknowledged.
  bool withhold_acks = false;

  static ReliableScript acknowledging() { return {}; }
  static ReliableScript dropping_first(unsigned arrivals) {
    return {.drop = [arrivals](uint32_t, unsigned arrival) { return arrival < arrivals; }};
  }
  static ReliableScript delaying_acks(std::chrono::milliseconds delay) { return {.ack_delay = delay}; }
  static ReliableScript withholding_acks() { return {.withhold_acks = true}; }
};

// One message as the host took it, at its first arrival.
struct InputMessage {
  uint32_t seq = 0;
  core::Bytes body;
  // The body's events; empty when the body does not decode (`readable` false).
  std::vector<input::InputEvent> events;
  bool readable = true;
};

class ReliableInbox {
 public:
  struct Stats {
    uint64_t arrivals = 0;        // every channel-3 payload
    uint64_t malformed = 0;       // no reliable header
    uint64_t script_dropped = 0;  // ignored by the script's `drop`
    uint64_t duplicates = 0;      // a number already taken
    uint64_t unreadable = 0;      // taken, but the body is not a list of events
    uint64_t acks = 0;            // acknowledgements called for (withheld ones not counted)
  };

  // `cumulative`: the receiver starts as if it held every message up to it.
  explicit ReliableInbox(ReliableScript script = {}, uint32_t cumulative = 0)
      : script_(std::move(script)), receiver_(cumulative) {}

  // Takes one channel-3 payload; true when it calls for an acknowledgement
  // now (build it with ack_payload()).
  [[nodiscard]] bool take(core::ByteView payload);

  // The host's acknowledgement: a bare 18-byte header with the receiver's
  // ack and sack. It carries no message, so its own number is 0.
  [[nodiscard]] core::Bytes ack_payload() const;

  void set_script(ReliableScript script) { script_ = std::move(script); }
  const ReliableScript& script() const { return script_; }
  // Hands over the messages taken so far and forgets them, with the
  // arrival counts of the numbers the receiver holds in order: a host that
  // runs for hours keeps only what was not read yet.
  [[nodiscard]] std::vector<InputMessage> take_messages();
  // In order of first arrival.
  const std::vector<InputMessage>& messages() const { return messages_; }
  const transport::reliable::ReliableReceiver& receiver() const { return receiver_; }
  // How often each number arrived, whatever became of it.
  const std::map<uint32_t, unsigned>& arrivals() const { return arrivals_; }
  const Stats& stats() const { return stats_; }

 private:
  ReliableScript script_;
  transport::reliable::ReliableReceiver receiver_;
  std::vector<InputMessage> messages_;
  std::map<uint32_t, unsigned> arrivals_;
  Stats stats_;
};

struct ReliableHostConfig {
  ReliableScript script;
  // Where the host's receiver starts (see ReliableInbox).
  uint32_t cumulative = 0;
};

class ReliableHost {
 public:
  // Hooks onto `host`'s channel 3. The host must outlive the returned object.
  [[nodiscard]] static std::unique_ptr<ReliableHost> attach(TestHost& host, ReliableHostConfig config = {});
  ReliableHost(const ReliableHost&) = delete;
  ReliableHost& operator=(const ReliableHost&) = delete;
  // Unhooks (channel 3 goes back to the host's payloads()) and stops the
  // sender of delayed acknowledgements.
  ~ReliableHost();

  void set_script(ReliableScript script);

  // Waits until `count` distinct messages were taken; false on timeout.
  [[nodiscard]] bool wait_messages(size_t count, std::chrono::milliseconds timeout);
  // Waits until `count` channel-3 payloads arrived; false on timeout.
  [[nodiscard]] bool wait_arrivals(uint64_t count, std::chrono::milliseconds timeout);

  std::vector<InputMessage> messages() const;
  // See ReliableInbox::take_messages; messages() and wait_messages() then
  // count only the later ones.
  [[nodiscard]] std::vector<InputMessage> take_messages();
  std::map<uint32_t, unsigned> arrivals() const;
  ReliableInbox::Stats stats() const;
  // Acknowledgements that could not be sent (no session yet, socket error).
  uint64_t ack_failures() const;

 private:
  using Clock = std::chrono::steady_clock;

  // Shared with the handler the host keeps, which may outlive this object
  // for the length of one call.
  struct Shared {
    explicit Shared(ReliableHostConfig config) : inbox(std::move(config.script), config.cumulative) {}
    mutable std::mutex mutex;
    std::condition_variable changed;  // a payload arrived
    std::condition_variable due;      // a delayed acknowledgement was queued, or stopping
    ReliableInbox inbox;
    std::deque<Clock::time_point> delayed;
    uint64_t ack_failures = 0;
    bool stopping = false;
  };

  ReliableHost(TestHost& host, std::shared_ptr<Shared> shared) : host_(host), shared_(std::move(shared)) {}
  static void on_payload(Shared& shared, TestHost& host, core::ByteView payload);
  static void send_ack(Shared& shared, TestHost& host);
  void run_delayed();

  TestHost& host_;
  std::shared_ptr<Shared> shared_;
  std::thread delayed_sender_;
};

}  // namespace varnel::peer
