/*
 * Runs the bandwidth probe of a session as a state machine and turns its step results into a
 * usable rate. Each turn starts the probe if needed, then advances a running one; on_packet feeds
 * the receiver between turns. Nothing is sent, shown or stored here by the class: a turn collects
 * requests, reports, log lines and interface events in ProbeActions for the caller to carry out.
 * The two free functions at the end read and write the remembered results.
 */
#include "session/rules/probe_run.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "store/host_profile.h"
#include "store/identity.h"
#include "session/rules/texts.h"
#include "core/log.h"
#include "probe/packet.h"
#include "probe/steps.h"
#include "transport/handshake.h"

namespace varnel::client::net_rules {
namespace {

nlohmann::json probe_done_event(std::optional<uint32_t> usable, bool cached) {
  nlohmann::json ev = {{"ev", "probe_done"}, {"cached", cached}};
  // The key is present even without a rate, as null, so a reader can tell "no measure" from a rate
  // of 0.
  ev["usable_kbps"] = usable ? nlohmann::json(*usable) : nlohmann::json(nullptr);
  return ev;
}

}  // namespace

std::optional<uint32_t> rate_ceiling(uint32_t max_mbps) {
  if (max_mbps == 0) return std::nullopt;
  // Widened before multiplying: 5,000,000 Mbit/s would be 5,000,000,000 kbit/s, past 32 bits, and
  // is clamped to 4,294,967,295.
  const uint64_t kbps = uint64_t{max_mbps} * 1'000;
  return kbps > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                     : static_cast<uint32_t>(kbps);
}

uint32_t usable_kbps(std::span<const probe::StepResult> results, uint32_t step_ms) {
  if (results.empty()) return 0;
  // Counts the passing steps before the first failure; results after that failure do not matter.
  size_t k = 0;
  while (k < results.size() && probe::passes(results[k], step_ms)) ++k;
  uint64_t base = 0;
  if (k == 0) {
    // Not even the first step passed, so what arrived is the only evidence: 4,000 kbit/s received
    // gives 3,400.
    base = results[0].recv_kbps;
  } else {
    base = results[k - 1].kbps;
    // The failed step can still raise the base, but never above its own nominal rate. With 20,000
    // passed and 40,000 failed at 30,000 received, the base is 30,000 and the result 25,500.
    if (k < results.size()) base = std::max<uint64_t>(base, std::min(results[k].kbps, results[k].recv_kbps));
  }
  // 85 % in integers: no rounding of 0.85 can take a kbit/s off.
  return static_cast<uint32_t>(base * 85 / 100);
}

std::string step_text(std::span<const probe::StepResult> results, uint32_t step_ms) {
  std::string text;
  for (const auto& r : results) {
    if (!text.empty()) text += ' ';
    text += fmt::format("{}{}", r.kbps / 1'000, probe::passes(r, step_ms) ? texts::kStepPassed : texts::kStepFailed);
  }
  return text;
}

// Until the state is Done everything stays at its default; `measured` then separates a real rate
// of 0 from a probe that ended without one.
ProbeOutcome ProbeRun::outcome() const {
  const auto* done = std::get_if<Done>(&state_);
  if (!done) return {};
  return {.done = true, .measured = done->usable_kbps.has_value(), .usable_kbps = done->usable_kbps.value_or(0)};
}

ProbeActions ProbeRun::turn(uint64_t now, bool retest, const std::function<ProbeStartContext()>& context) {
  ProbeActions out;
  // A skipped or cached start ends in Done at once, so a retest wished for in the same turn begins
  // measuring right away. A retest wished for while a probe runs has no effect.
  if (!started()) start(now, false, context(), out);
  if (retest && std::holds_alternative<Done>(state_)) {
    start(now, true, context(), out);
    out.retest_started = true;
  }
  if (running()) run(now, out);
  return out;
}

void ProbeRun::start(uint64_t now, bool retest, const ProbeStartContext& context, ProbeActions& out) {
  // A retest passes over both shortcuts, the skip and the cached rate, and always measures.
  if (!retest && context.skip_test) {
    state_ = Done{};
    return;
  }
  if (!retest && context.cached) {
    const uint32_t rate = context.cached->usable_kbps;
    out.view = ProbeCachedView{.at = context.cached->at, .usable_kbps = rate};
    out.lines.push_back(fmt::format(fmt::runtime(texts::kProbeCached),
                                    host_profile::describe_age(context.cached->at, context.wall_now_secs),
                                    rate / 1'000.0));
    out.ui.push_back(probe_done_event(rate, true));
    state_ = Done{rate};
    return;
  }
  auto plan = probe::steps_for(rate_ceiling(context.max_mbps));
  // The low 16 bits of the time tell this run's packets from those of an earlier run.
  const auto probe_id = static_cast<uint16_t>(now & 0xFFFF);
  out.request = ProbeRequestMsg{.probe_id = probe_id, .steps_kbps = plan, .step_ms = timing_.step_ms};
  out.lines.emplace_back(texts::kProbeStarting);
  out.view = ProbeStepsView{};
  out.ui.push_back({{"ev", "probe_start"}, {"steps_kbps", plan}});
  probe::Receiver receiver(probe_id, plan, timing_.step_ms);
  // The request, the event and the receiver have all used the plan by now, so it can be moved into
  // the state.
  state_ = Running{.receiver = std::move(receiver),
                   .plan = std::move(plan),
                   .started_us = now,
                   .last_request_us = now,
                   .requests = 1,
                   .shown = 0,
                   .probe_id = probe_id,
                   .answered = false};
}

void ProbeRun::on_packet(core::ByteView payload, uint64_t arrival) {
  auto* running = std::get_if<Running>(&state_);
  if (!running || payload.size() < probe::kHeaderSize || payload[0] != probe::kChannel) return;
  // Set before decoding: even a packet that is malformed or has another id stops the resends,
  // though only a matching one reaches the receiver.
  running->answered = true;
  const auto packet = probe::ProbePacket::decode(payload);
  if (packet && packet->probe_id == running->probe_id) (void)running->receiver.feed(*packet, arrival);
}

void ProbeRun::end_without_rate(const char* line, ProbeActions& out) {
  out.lines.emplace_back(line);
  out.view = ProbeDoneView{};
  out.ui.push_back(probe_done_event(std::nullopt, false));
  state_ = Done{};
}

void ProbeRun::run(uint64_t now, ProbeActions& out) {
  auto& r = std::get<Running>(state_);

  if (!r.answered && elapsed(now, r.last_request_us) > timing_.resend_us) {
    // The first request counts too, so a limit of 3 means two resends before giving up.
    if (r.requests >= timing_.max_requests) {
      end_without_rate(texts::kProbeNoAnswer, out);
      return;
    }
    ++r.requests;
    r.last_request_us = now;
    // The plan the receiver counts against, so that the steps the host
    // sends always match it.
    out.request = ProbeRequestMsg{.probe_id = r.probe_id, .steps_kbps = r.plan, .step_ms = timing_.step_ms};
  }

  if (r.receiver.poll(now)) {
    const auto results = r.receiver.results();
    out.report = ProbeReportMsg{.probe_id = r.probe_id, .results = {results.begin(), results.end()}};
  }

  const auto results = r.receiver.results();
  if (results.size() > r.shown) {
    ProbeStepsView view;
    for (size_t i = 0; i < results.size(); ++i) {
      const bool ok = probe::passes(results[i], timing_.step_ms);
      // The view is rebuilt with all steps, while events go out only for those not yet shown.
      if (i >= r.shown) {
        out.ui.push_back({{"ev", "probe_step"}, {"kbps", results[i].kbps}, {"recv_kbps", results[i].recv_kbps}, {"ok", ok}});
      }
      view.steps.emplace_back(results[i].kbps, ok);
    }
    out.view = std::move(view);
    r.shown = results.size();
  }

  // Measured from the start of the run, so resends do not extend it.
  const bool past_deadline = elapsed(now, r.started_us) > timing_.deadline_us;
  bool finish_now = false;
  if (results.size() < r.receiver.steps_kbps().size()) {
    if (results.empty()) {
      finish_now = past_deadline;
    } else {
      // A failed step ends the run early, because usable_kbps looks at nothing beyond the first
      // failure.
      finish_now = !probe::passes(results.back(), timing_.step_ms) || past_deadline;
    }
  } else {
    finish_now = true;
  }
  // Kept last: finishing replaces state_, which destroys the Running that `r` refers to.
  if (finish_now) finish(now, out);
}

void ProbeRun::finish(uint64_t now, ProbeActions& out) {
  auto& r = std::get<Running>(state_);
  const auto results = r.receiver.results();
  // The deadline passed without one complete step; store_kbps stays unset, so no rate is handed
  // over for storing.
  if (results.empty()) {
    end_without_rate(texts::kProbeNoMeasure, out);
    return;
  }
  const uint32_t usable = usable_kbps(results, timing_.step_ms);
  out.store_kbps = usable;
  out.lines.push_back(fmt::format(fmt::runtime(texts::kProbeMeasured), usable / 1'000.0,
                                  step_text(results, timing_.step_ms), elapsed(now, r.started_us) / 1'000));
  out.view = ProbeDoneView{usable};
  out.ui.push_back(probe_done_event(usable, false));
  // Ends the life of `r`, so everything that reads it comes before.
  state_ = Done{usable};
}

std::optional<identity::ProbeEntry> cached_probe(const ProbeStoreTarget& target, uint64_t wall_now_secs) {
  // Must be built from the same key and address as in store_probe_result, or a stored rate would
  // not be found again.
  const auto key = identity::probe_cache_key(target.host_key, target.addr);
  return identity::fresh_probe(identity::probe_cache(), key, wall_now_secs);
}

void store_probe_result(const ProbeStoreTarget& target, uint32_t usable_kbps, uint64_t wall_now_secs) {
  const auto key = identity::probe_cache_key(target.host_key, target.addr);
  // A failed cache write is only logged; the host profile below is still updated.
  if (auto stored = identity::update_probe_cache(key, usable_kbps, wall_now_secs); !stored) {
    core::log_with_error(core::logger("net"), core::LogLevel::debug, texts::kProbeNotRemembered, stored.error());
  }
  const std::string path = target.on_relay ? texts::kPathRelay : texts::kPathDirect;
  (void)host_profile::update(transport::handshake::encode_key(target.host_key), [&](host_profile::HostProfile& p) {
    p.probe = host_profile::ProbeRecord{.usable_kbps = usable_kbps, .at = wall_now_secs, .path = path};
  });
}

}  // namespace varnel::client::net_rules
