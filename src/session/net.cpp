/*
 * Carries one session's outgoing datagrams and guards the state its threads share. Control
 * messages and input both become payloads that send_payload seals and sends to the current path,
 * while raw sends skip the sealer. Until set_sealer has run, and again after clear_sealer, sealed
 * sends do nothing. The shared mutable parts sit behind Guarded locks, and the outcome of each
 * socket send lands in the counters.
 */
#include "session/net.h"

#include <fmt/format.h>

#include "session/texts.h"
#include "core/clock.h"
#include "core/log.h"

namespace varnel::client {

std::shared_ptr<Net> Net::create(NetInit init) { return std::shared_ptr<Net>(new Net(std::move(init))); }

// Members are initialised in the order the class declares them, not the order written here.
// relay_path_ reads init.paths before paths_ moves it away, so paths_ must stay declared after it.
// A null jitter buffer or end slot is replaced by a new one, so the getters have an object to hand
// out.
Net::Net(NetInit init)
    : reliable(std::optional<uint64_t>(init.limits.input_max_age_us)),
      socket_(std::move(init.socket.socket)),
      ipv6_socket_(init.socket.ipv6),
      path_(init.host_addr),
      host_name_(std::move(init.host_name)),
      jitter_(init.jitter ? std::move(init.jitter) : std::make_shared<audio::jitter::SharedJitterBuffer>()),
      ticket_(std::move(init.ticket)),
      end_(init.end ? std::move(init.end) : new_end_slot()),
      opts_(std::move(init.opts)),
      limits_(init.limits),
      choices_(std::move(init.choices)),
      address_text_(std::move(init.address_text)),
      remember_key_(init.remember_key),
      host_key_(init.host_key),
      device_keys_(init.device_keys),
      conn_id_(init.conn_id),
      direct_path_(init.direct_path),
      relay_path_(init.paths ? init.paths->relay : init.relay_path),
      paths_(std::move(init.paths)) {
  // With brokered paths given, their direct address replaces init.direct_path, as their relay
  // address already replaced init.relay_path.
  if (paths_) direct_path_ = paths_->direct;
}

void Net::count(net::SendOutcome outcome) {
  switch (outcome) {
    case net::SendOutcome::Sent: counters.tx_packets.fetch_add(1, std::memory_order_relaxed); break;
    case net::SendOutcome::Full: counters.tx_full.fetch_add(1, std::memory_order_relaxed); break;
    case net::SendOutcome::Failed: counters.tx_failed.fetch_add(1, std::memory_order_relaxed); break;
  }
}

core::SocketAddr Net::destination(const core::SocketAddr& to) const {
  return net::destination(to, ipv6_socket_);
}

void Net::send_payload(core::ByteView payload) {
  // The lock spans both sealing and sending: the buffer is shared by all senders, and releasing it
  // in between would let another thread overwrite the datagram or send a later counter first.
  sealer_.with([&](SealerSlot& slot) {
    if (!slot.sealer) return;
    if (!slot.sealer->seal_into(payload, slot.buffer)) {
      counters.tx_failed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    count(socket_.send_to(slot.buffer, destination(addr())));
  });
}

void Net::send(const proto::control::ControlMessage& message) {
  // Saves the encoding when there are no keys. It decides nothing: the sealer may be cleared right
  // after, so send_payload looks again under its lock.
  if (!has_sealer()) return;
  send_payload(proto::control::encode(message));
}

void Net::send_input(std::span<const input::InputEvent> events) {
  if (events.empty() || !has_sealer()) return;
  for (const core::Bytes& body : transport::reliable::split_input(events)) {
    // The reliable lock is released before send_payload takes the sealer lock, so the two never
    // nest here.
    core::Bytes payload = reliable.with([&](transport::reliable::ReliableSender& sender) {
      return sender.send(body, core::now_us(), transport::reliable::ReliableReceiver{});
    });
    send_payload(payload);
  }
}

void Net::send_raw(core::ByteView bytes, const core::SocketAddr& to) { count(socket_.send_to(bytes, destination(to))); }

void Net::send_raw(core::ByteView bytes) { send_raw(bytes, addr()); }

core::SocketAddr Net::addr() const { return path_.get(); }

void Net::set_addr(const core::SocketAddr& addr) { path_.set(addr); }

bool Net::is_host_addr(const core::SocketAddr& from) const { return is_host_addr(from, addr()); }

bool Net::is_host_addr(const core::SocketAddr& from, const core::SocketAddr& current) const {
  const core::SocketAddr source = from.normalized();
  if (source == current.normalized()) return true;
  if (direct_path_ && source == direct_path_->normalized()) return true;
  if (relay_path_ && source == relay_path_->normalized()) return true;
  return false;
}

void Net::mark_qos() {
  marker_.with([&](qos::Marker& marker) {
    core::SocketAddr to = addr();
    // A refusal ends marking for both families. Otherwise each family has its own flag: a session
    // going from IPv4 to IPv6 and back calls set_tos once, since marked_v4 is still set on its
    // return.
    if (marker.refused) return;
    if (to.is_v6()) {
      // IPv6 traffic class is left to the system.
      marker.marked_v6 = true;
      return;
    }
    if (marker.marked_v4) return;
    auto log = core::logger("client");
    if (auto set = socket_.set_tos(qos::tos_byte(marker.cls)); set) {
      marker.marked_v4 = true;
      log->info(texts::kQosMarked, to.to_string(), qos::name(marker.cls));
    } else {
      marker.refused = true;
      core::log_with_error(*log, core::LogLevel::warn,
                           fmt::format(texts::kQosRefused, to.to_string()), set.error());
    }
  });
}

qos::Marker Net::marker() const { return marker_.get(); }

host_profile::Choices Net::choices() const { return choices_.get(); }

void Net::set_choices(host_profile::Choices choices) { choices_.set(std::move(choices)); }

void Net::set_sealer(transport::crypto::Sealer sealer) {
  sealer_.with([&](SealerSlot& slot) { slot.sealer = std::move(sealer); });
}

void Net::clear_sealer() {
  sealer_.with([](SealerSlot& slot) { slot.sealer.reset(); });
}

bool Net::has_sealer() const {
  return sealer_.with([](const SealerSlot& slot) { return slot.sealer.has_value(); });
}

void Net::show_probe(probe::ProbeView view) {
  probe_view_.with([&](std::pair<uint64_t, probe::ProbeView>& slot) {
    // Counter and view change under one lock, so probe_view() copies a matching pair and a reader
    // can compare counters to notice a new view.
    ++slot.first;
    slot.second = std::move(view);
  });
}

std::pair<uint64_t, probe::ProbeView> Net::probe_view() const { return probe_view_.get(); }

void Net::wish_keyframe(uint8_t stream_id) {
  keyframe_wishes_.with([&](std::vector<uint8_t>& wishes) { wishes.push_back(stream_id); });
}

std::vector<uint8_t> Net::take_keyframe_wishes() {
  std::vector<uint8_t> taken;
  // Returning true marks the emptied list settled, so further calls cost one atomic load until
  // wish_keyframe adds an entry through with(). Duplicates are kept: wishes for 3, 3 and 5 come
  // back as all three.
  keyframe_wishes_.poll([&](std::vector<uint8_t>& wishes) {
    taken = std::exchange(wishes, {});
    return true;
  });
  return taken;
}

}  // namespace varnel::client
