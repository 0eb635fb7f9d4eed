#include "session/net_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "session/net_thread_state.h"
#include "session/texts.h"
#include "audio/packet.h"
#include "core/console.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "proto/wire.h"
#include "transport/clock.h"

namespace varnel::client {
namespace {

constexpr uint8_t kHandshakeAnswer = 0x41;
constexpr uint8_t kSealed = 0x42;
constexpr uint8_t kCheck = 0x45;
constexpr uint8_t kCheckResp = 0x46;
// A late packet within this distance below the highest counter was counted
// lost when the gap opened; further below, the counter restarted.
constexpr uint64_t kLateWindow = 4'096;
constexpr size_t kAckSize = 18;
constexpr auto kReceiveErrorPause = std::chrono::milliseconds(50);

}  // namespace

NetThreadState::NetThreadState(std::shared_ptr<Net> net_, NetEventSender events_, LoopProxy proxy_, uint64_t now)
    : net(std::move(net_)),
      events(std::move(events_)),
      proxy(std::move(proxy_)),
      phase{Phase::Ended{}},
      host_path(net->addr()),
      silence(now, net->limits().silence_us),
      loss_sim(net_rules::LossSim::from_wall_clock()),
      partial_ok(net_rules::partial_ok_from_env()),
      main_loss(net->limits().frame_expiry_us) {
  // Storage a turn would otherwise grow the first time a stream needs more
  // of it than ever before, at any moment of a session: events waiting for
  // the main thread, and payloads encoded for sending (none longer than a
  // datagram).
  events.reserve(kEventBacklog);
  control_payload.reserve(kReceiveBufferSize);
  feedback_payload.reserve(kReceiveBufferSize);
  // The session starts on the path its set-up chose.
  path.state.on_relay = net->relay_path().has_value() && *net->relay_path() == host_path;
  path.state.switched_at_us = now;
}

void NetThreadState::say(std::string_view line) { core::print_line(stdout, line); }

void NetThreadState::post(NetEvent::Value value, bool wake) {
  // The main thread may be gone; the end slot then ends this thread.
  (void)events.send(NetEvent{std::move(value)});
  if (wake) proxy.wake();
}

bool NetThreadState::end(std::string reason) {
  close_session(events, proxy, std::move(reason));
  return false;
}

bool NetThreadState::end_slot_taken() {
  // The end is reported while the slot is still held, so whoever filled it
  // finds the report there before it can look again.
  bool taken = false;
  net->end_slot()->poll([&](std::optional<std::string>& slot) {
    if (!slot) return true;
    std::string text = std::move(*slot);
    slot.reset();
    close_session(events, proxy, std::move(text));
    taken = true;
    return true;
  });
  return taken;
}

bool NetThreadState::duties(uint64_t now) {
  if (end_slot_taken()) return false;

  if (std::holds_alternative<Phase::Established>(phase.state)) {
    if (!path_turn(now)) return false;
    if (!silence_turn(now)) return false;
  }
  if (std::holds_alternative<Phase::Established>(phase.state)) {
    probe_turn(now);
    request_turn(now);
    ping_and_flush(now);
    resend_reliable(now);
    relay_turn(now);
    nack_pass(now);
  } else {
    handshake_turn(now);
  }
  // A plain load first: the locked exchange only when a wish is there.
  if (net->keyframe_request.load(std::memory_order_relaxed) && net->keyframe_request.exchange(false))
    main_loss.want_keyframe();
  return true;
}

bool NetThreadState::turn() {
  // Read afresh each turn: the handling of the last datagram can have been
  // held up (a busy machine, a lock another thread held), and what the
  // duties stamp as sent must not lie in the past, or they would send again
  // sooner than their intervals allow.
  const uint64_t now = transport::clock::now_us();
  if (!duties(now)) return false;

  auto received = net->socket().recv_from(buf);
  if (!received) {
    core::log_error(core::logger("net"), texts::kReceiveFailed, received.error());
    std::this_thread::sleep_for(kReceiveErrorPause);
  } else if (*received) {
    const auto& got = **received;
    if (!receive(std::span(buf.data(), got.size), got.from, transport::clock::now_us())) return false;
  }

  loss_turn(now);
  return true;
}

bool NetThreadState::receive(std::span<uint8_t> datagram, const core::SocketAddr& from, uint64_t arrival) {
  if (!net->is_host_addr(from, host_path)) {
    net->counters.foreign.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  net->counters.rx_bytes.fetch_add(datagram.size(), std::memory_order_relaxed);
  if (datagram.empty()) return true;
  // Connectivity checks concern a brokered session's paths in any phase.
  if (datagram[0] == kCheck) {
    on_host_check(datagram, from);
    return true;
  }
  if (datagram[0] == kCheckResp) {
    on_host_check_resp(datagram, arrival);
    return true;
  }

  if (std::holds_alternative<Phase::Handshaking>(phase.state)) {
    if (datagram[0] != kHandshakeAnswer) return true;
    return on_handshake_answer(datagram, arrival);
  }
  auto* keyed = std::get_if<Phase::Established>(&phase.state);
  if (!keyed || datagram[0] != kSealed) return true;
  auto opened = keyed->opener.open(datagram, arrival);
  if (!opened) return true;  // old, replayed, damaged or under another key

  silence.heard(arrival);
  net->counters.rx_packets.fetch_add(1, std::memory_order_relaxed);
  count_packet(opened->counter);

  const core::ByteView payload = opened->payload;
  if (!payload.empty() && payload[0] == static_cast<uint8_t>(proto::wire::Channel::Video) &&
      loss_sim.drop(net_rules::loss_sim_settings())) {
    // Not recorded for feedback either: the host sees it lost too.
    net->counters.sim_dropped.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (auto report = feedback.record(opened->counter, arrival)) {
    report->encode(feedback_payload);
    net->send_payload(feedback_payload);
    feedback.recycle(std::move(*report));
  }
  if (payload.empty()) return true;
  return dispatch(payload, arrival);
}

void NetThreadState::count_packet(uint64_t counter) {
  auto& lost = net->counters.lost_packets;
  if (!have_max_counter) {
    have_max_counter = true;
    max_counter = counter;
  } else if (counter > max_counter) {
    lost.fetch_add(counter - max_counter - 1, std::memory_order_relaxed);
    max_counter = counter;
  } else if (counter + kLateWindow >= max_counter) {
    // Only this thread writes the counter, so the check cannot race.
    if (counter < max_counter && lost.load(std::memory_order_relaxed) > 0)
      lost.fetch_sub(1, std::memory_order_relaxed);
  } else {
    max_counter = counter;
  }
}

bool NetThreadState::dispatch(core::ByteView payload, uint64_t arrival) {
  using proto::wire::Channel;
  switch (static_cast<Channel>(payload[0])) {
    case Channel::Video:
      on_video(payload, arrival);
      return true;
    case Channel::Audio: {
      const auto& jitter = net->jitter();
      if (!jitter) return true;
      auto packet = audio::packet::AudioPacket::decode(payload);
      if (!packet) return true;
      std::lock_guard lock(jitter->mutex);
      jitter->buffer.push(*packet, arrival);
      return true;
    }
    case Channel::Reliable: {
      // The host's own sequence number (bytes 2-5) is not ours to read.
      if (payload.size() < kAckSize) return true;
      const uint32_t ack = core::load_u32le(payload.data() + 6);
      const uint64_t sack = core::load_u64le(payload.data() + 10);
      net->reliable.with([&](transport::reliable::ReliableSender& sender) { sender.on_ack(ack, sack); });
      return true;
    }
    case Channel::Control:
      return on_control(payload, arrival);
    case Channel::Cursor:
      if (auto update = cursors.push(payload)) post(NetEvent::Cursor{std::move(*update)});
      net->counters.cursor_held_bytes.store(cursors.held_bytes(), std::memory_order_relaxed);
      net->counters.cursor_dropped.store(cursors.dropped(), std::memory_order_relaxed);
      return true;
    case Channel::Probe:
      probe.on_packet(payload, arrival);
      return true;
    default:
      return true;
  }
}

// ---- NetThread

NetThread::NetThread(std::unique_ptr<NetThreadState> state) : state_(std::move(state)) {}
NetThread::~NetThread() = default;

std::unique_ptr<NetThread> NetThread::start(std::shared_ptr<Net> net, NetEventSender events, LoopProxy proxy) {
  auto state = std::make_unique<NetThreadState>(std::move(net), std::move(events), std::move(proxy),
                                       transport::clock::now_us());
  if (!state->begin_exchange()) return nullptr;
  return std::unique_ptr<NetThread>(new NetThread(std::move(state)));
}

bool NetThread::turn() { return state_->turn(); }

bool NetThread::on_datagram(core::ByteView datagram, const core::SocketAddr& from, uint64_t now_us) {
  // Opening works in place: the bytes go into the receive buffer first, cut
  // as the socket would cut them.
  const size_t size = std::min(datagram.size(), state_->buf.size());
  if (size > 0) std::memmove(state_->buf.data(), datagram.data(), size);
  return state_->receive(std::span(state_->buf.data(), size), from, now_us);
}

bool NetThread::turn_at(uint64_t now_us, core::ByteView datagram, const core::SocketAddr& from) {
  if (!state_->duties(now_us)) return false;
  if (!on_datagram(datagram, from, now_us)) return false;
  state_->loss_turn(now_us);
  return true;
}

bool NetThread::established() const { return std::holds_alternative<Phase::Established>(state_->phase.state); }

void net_loop(std::shared_ptr<Net> net, NetEventSender events, LoopProxy proxy) {
  core::name_this_thread("net");
  auto thread = NetThread::start(std::move(net), std::move(events), std::move(proxy));
  if (!thread) return;
  while (thread->turn()) {
  }
}

}  // namespace varnel::client
