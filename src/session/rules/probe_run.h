// The bandwidth test as the network thread runs it, one step per
// established turn: starting (or reusing a recent measurement), repeating
// the request while the host says nothing, reporting each finished step to
// the host, judging the steps and ending with a usable rate. A pure state
// machine: the turn gets the time and returns what to send, print, show and
// store; the loop does the sending and the files (store_probe_result).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/rules/turn_timers.h"
#include "store/probe_cache.h"
#include "core/bytes.h"
#include "core/socket_addr.h"
#include "probe/receiver.h"
#include "probe/step_result.h"

namespace varnel::client::net_rules {

inline constexpr uint64_t kProbeResendUs = 300'000;
inline constexpr uint32_t kProbeMaxRequests = 3;
// The first stream request waits for the test at most about this long.
inline constexpr uint64_t kProbeDeadlineUs = 4'000'000;

// ProbeRequest{probe_id, direction 0, steps_kbps, step_ms}.
struct ProbeRequestMsg {
  uint16_t probe_id = 0;
  std::vector<uint32_t> steps_kbps;
  uint32_t step_ms = probe::kStepMs;

  friend bool operator==(const ProbeRequestMsg&, const ProbeRequestMsg&) = default;
};

// ProbeReport{probe_id, every step result so far, in order}.
struct ProbeReportMsg {
  uint16_t probe_id = 0;
  std::vector<probe::StepResult> results;

  friend bool operator==(const ProbeReportMsg&, const ProbeReportMsg&) = default;
};

// What the overlay's bandwidth-test view shows.
struct ProbeStepsView {
  std::vector<std::pair<uint32_t, bool>> steps;  // kbit/s asked, passed
  friend bool operator==(const ProbeStepsView&, const ProbeStepsView&) = default;
};
struct ProbeDoneView {
  std::optional<uint32_t> usable_kbps;  // none without a measurement
  friend bool operator==(const ProbeDoneView&, const ProbeDoneView&) = default;
};
struct ProbeCachedView {
  uint64_t at = 0;  // when it was measured, seconds since 1970
  uint32_t usable_kbps = 0;
  friend bool operator==(const ProbeCachedView&, const ProbeCachedView&) = default;
};
using ProbeView = std::variant<ProbeStepsView, ProbeDoneView, ProbeCachedView>;

// What one turn of the test asks of the loop, to be carried out in this
// order: send the request and the report, print the lines on standard
// output, report the "@ui" events (when the options ask for them), show
// the view, store the rate.
struct ProbeActions {
  std::optional<ProbeRequestMsg> request;
  std::optional<ProbeReportMsg> report;
  std::vector<std::string> lines;
  std::vector<nlohmann::json> ui;  // each with "ev" and its fields
  std::optional<ProbeView> view;   // the latest view; it replaces the shown one
  std::optional<uint32_t> store_kbps;  // a new measurement for the cache and the host's profile
  bool retest_started = false;     // the result must go out in a new ClientHello
};

// What a start needs to know besides the time; read only when a start happens.
struct ProbeStartContext {
  bool skip_test = false;  // the stream options turn the test off (ignored by a re-test)
  uint32_t max_mbps = 0;   // the choices' ceiling; 0 = none
  std::optional<identity::ProbeEntry> cached;  // this host's fresh cache entry, if any
  uint64_t wall_now_secs = 0;
};

struct ProbeTiming {
  uint64_t resend_us = kProbeResendUs;
  uint32_t max_requests = kProbeMaxRequests;
  uint64_t deadline_us = kProbeDeadlineUs;
  uint32_t step_ms = probe::kStepMs;
};

// The plan's ceiling from the choices: max_mbps × 1,000 saturated to u32;
// none when max_mbps is 0.
[[nodiscard]] std::optional<uint32_t> rate_ceiling(uint32_t max_mbps);

// The usable rate of finished results: 85 % of the base rate, which is the
// last leading passed step's rate (raised towards what the first failed
// step carried), or what the first step received when it failed.
[[nodiscard]] uint32_t usable_kbps(std::span<const probe::StepResult> results, uint32_t step_ms);
// "10✓ 25✓ 50✗": each step in Mbit/s with its verdict.
[[nodiscard]] std::string step_text(std::span<const probe::StepResult> results, uint32_t step_ms);

class ProbeRun {
 public:
  explicit ProbeRun(ProbeTiming timing = {}) : timing_(timing) {}

  // The test's share of an established turn. `retest` is Net's re-test flag,
  // already taken and cleared; it restarts a finished test and is lost
  // while one runs. `context` is called only when a test starts.
  [[nodiscard]] ProbeActions turn(uint64_t now, bool retest, const std::function<ProbeStartContext()>& context);

  // A channel-7 payload: ignored unless a test runs and it has at least 16
  // bytes with channel byte 7; it then counts as an answer, and feeds the
  // receiver when it carries this test's id.
  void on_packet(core::ByteView payload, uint64_t arrival);

  bool started() const { return !std::holds_alternative<NotStarted>(state_); }
  bool running() const { return std::holds_alternative<Running>(state_); }
  // Done (with or without a rate) lets the stream request go out.
  [[nodiscard]] ProbeOutcome outcome() const;

 private:
  struct NotStarted {};
  struct Running {
    probe::Receiver receiver;
    std::vector<uint32_t> plan;
    uint64_t started_us = 0;
    uint64_t last_request_us = 0;
    uint32_t requests = 1;
    size_t shown = 0;
    uint16_t probe_id = 0;
    bool answered = false;
  };
  struct Done {
    std::optional<uint32_t> usable_kbps;
  };

  void start(uint64_t now, bool retest, const ProbeStartContext& context, ProbeActions& out);
  void run(uint64_t now, ProbeActions& out);
  void finish(uint64_t now, ProbeActions& out);
  void end_without_rate(const char* line, ProbeActions& out);

  ProbeTiming timing_;
  std::variant<NotStarted, Running, Done> state_;
};

// Where the result of a test is kept: this host at this address.
struct ProbeStoreTarget {
  std::array<uint8_t, 32> host_key{};
  core::SocketAddr addr;  // the host's current address
  bool on_relay = false;  // a brokered session whose current address is the relay's
};

// This host's cache entry younger than 900 s, read from the data directory.
[[nodiscard]] std::optional<identity::ProbeEntry> cached_probe(const ProbeStoreTarget& target, uint64_t wall_now_secs);

// Records a measurement: in "probe_cache.json" (dropping entries 900 s old
// or older; a failure is logged at debug level and nothing else happens)
// and as the probe record of the host's profile in "hosts.json".
void store_probe_result(const ProbeStoreTarget& target, uint32_t usable_kbps, uint64_t wall_now_secs);

}  // namespace varnel::client::net_rules
