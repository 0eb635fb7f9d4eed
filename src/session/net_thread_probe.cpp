// The bandwidth test and the stream request on the network thread: the
// test's turn is decided by net_rules::ProbeRun; this carries out what it
// asks (messages, lines, "@ui" events, the overlay's view, the stored
// rate), then sends the ClientHello once the test lets it go.
#include <chrono>

#include "session/choices.h"
#include "session/net_thread_state.h"
#include "session/ui_event.h"

namespace varnel::client {
namespace {

namespace control = proto::control;

using WallTime = std::chrono::system_clock::time_point;

uint64_t secs_of(WallTime at) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

uint64_t wall_now_secs() { return secs_of(std::chrono::system_clock::now()); }

// A measurement's view is built at the instant whose whole second the
// host's profile keeps as the measurement's time.
probe::ProbeView overlay_view(const net_rules::ProbeView& view, WallTime built) {
  if (const auto* steps = std::get_if<net_rules::ProbeStepsView>(&view)) {
    probe::ProbeView::Running running;
    for (const auto& [kbps, ok] : steps->steps) running.steps.push_back({.kbps = kbps, .ok = ok});
    return {running};
  }
  if (const auto* done = std::get_if<net_rules::ProbeDoneView>(&view))
    return {probe::ProbeView::Result{.usable_kbps = done->usable_kbps, .built = built}};
  const auto& cached = std::get<net_rules::ProbeCachedView>(view);
  return {probe::ProbeView::Cached{.measured_at = cached.at, .usable_kbps = cached.usable_kbps, .built = built}};
}

}  // namespace

void NetThreadState::probe_turn(uint64_t now) {
  const bool retest = net->retest.load(std::memory_order_relaxed) && net->retest.exchange(false);
  // Read only when the test starts or ends: most turns need neither.
  const auto store_target = [&] {
    const core::SocketAddr addr = net->addr();
    return net_rules::ProbeStoreTarget{
        .host_key = net->host_key(),
        .addr = addr,
        .on_relay = net->relay_path().has_value() && *net->relay_path() == addr};
  };

  net_rules::ProbeActions actions = probe.turn(now, retest, [&] {
    const uint64_t wall = wall_now_secs();
    return net_rules::ProbeStartContext{.skip_test = net->opts().no_probe,
                                        .max_mbps = net->choices().max_mbps,
                                        .cached = net_rules::cached_probe(store_target(), wall),
                                        .wall_now_secs = wall};
  });

  if (actions.request) {
    control::ControlMessage message;
    auto* request = message.mutable_probe_request();
    request->set_probe_id(actions.request->probe_id);
    request->set_direction(0);
    for (uint32_t kbps : actions.request->steps_kbps) request->add_steps_kbps(kbps);
    request->set_step_ms(actions.request->step_ms);
    net->send(message);
  }
  if (actions.report) {
    control::ControlMessage message;
    auto* report = message.mutable_probe_report();
    report->set_probe_id(actions.report->probe_id);
    for (const auto& result : actions.report->results) {
      auto* step = report->add_steps();
      step->set_kbps(result.kbps);
      step->set_recv_kbps(result.recv_kbps);
      step->set_loss(result.loss);
      step->set_delay_slope_us_per_s(result.delay_slope_us_per_s);
    }
    net->send(message);
  }
  // Stored before the line that announces it, so a reader of the line finds
  // the files written.
  // One instant for the stored result and its view: the view's age is the
  // one the host's line tells.
  const WallTime wall = std::chrono::system_clock::now();
  if (actions.store_kbps) net_rules::store_probe_result(store_target(), *actions.store_kbps, secs_of(wall));
  for (const std::string& line : actions.lines) say(line);
  for (auto& event : actions.ui) ui_event(net->opts().ui, std::move(event));
  if (actions.view) net->show_probe(overlay_view(*actions.view, wall));
  if (actions.retest_started) stream_request.on_retest();
}

void NetThreadState::request_turn(uint64_t now) {
  const net_rules::ProbeOutcome outcome = probe.outcome();
  if (!stream_request.take_due(now, configured, outcome)) return;
  net->send(hello(net->opts(), net->choices(), outcome.measured, outcome.usable_kbps));
}

}  // namespace varnel::client
