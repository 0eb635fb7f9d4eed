/*
 * Relays UDP datagrams between one client and the configured peer through a single socket, losing
 * or delaying some on the way. The receive loop calls on_datagram for arrivals, next_due to learn
 * when to wake and on_tick to send. Every forwarded datagram passes through held_, even with no
 * wait, and held_ stays sorted by due time. The generators, client_ and held_ belong to the loop's
 * thread and have no lock; other threads go through the atomic cut_ or the mutex around stats_.
 */
#include "peer/lossy_link.h"

#include <algorithm>

#include "core/log.h"

namespace varnel::peer {

core::Result<std::unique_ptr<LossyLink>> LossyLink::start(LossyLinkConfig config) {
  auto socket = UdpSocket::bind(config.bind);
  if (!socket) return std::unexpected(std::move(socket.error()).context("lien à pertes"));
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<LossyLink> link(new LossyLink(std::move(config)));
  // The callbacks keep this raw pointer, which stays valid when the unique_ptr moves to the caller
  // because the object itself does not move.
  LossyLink* self = link.get();
  link->loop_ = std::make_unique<ReceiveLoop>(std::move(*socket));
  link->loop_->start(
      "peer-link",
      [self](std::span<uint8_t> datagram, const core::SocketAddr& from) { self->on_datagram(datagram, from); },
      [self] { self->on_tick(); }, [self] { return self->next_due(); });
  return link;
}

// Each generator starts from a different value derived from the one seed, so the three sequences
// differ yet repeat from run to run.
LossyLink::LossyLink(LossyLinkConfig config)
    : config_(std::move(config)),
      to_peer_rng_(config_.seed),
      to_client_rng_(config_.seed ^ 0x9E3779B97F4A7C15ULL),
      replay_rng_(config_.seed ^ 0xD1B54A32D192ED03ULL) {}

void LossyLink::stop() {
  if (loop_) loop_->stop();
}

LossyLink::Stats LossyLink::stats() const {
  std::lock_guard lock(stats_mutex_);
  return stats_;
}

void LossyLink::on_datagram(core::ByteView datagram, const core::SocketAddr& from) {
  {
    std::lock_guard lock(stats_mutex_);
    // Measured before the cut test, so datagrams lost to a cut count towards the largest too.
    stats_.largest = std::max<uint64_t>(stats_.largest, datagram.size());
    // A cut datagram takes no draw and does not update client_, so the random sequences resume
    // where they stopped once the path is restored.
    if (cut_.load()) {
      ++(from == config_.peer ? stats_.dropped_to_client : stats_.dropped_to_peer);
      return;
    }
  }
  if (from == config_.peer) {
    // Until a client has spoken there is no address to forward to. These datagrams take no draw
    // either.
    if (!client_) {
      std::lock_guard lock(stats_mutex_);
      ++stats_.unroutable;
      return;
    }
    forward(datagram, *client_, to_client_rng_, config_.drop_to_client, stats_.to_client, stats_.dropped_to_client);
  } else {
    // Applies to later datagrams from the peer; those already held keep the address stored with
    // them.
    client_ = from;
    forward(datagram, config_.peer, to_peer_rng_, config_.drop_to_peer, stats_.to_peer, stats_.dropped_to_peer);
  }
}

void LossyLink::forward(core::ByteView datagram, const core::SocketAddr& to, std::mt19937_64& rng, double drop,
                        uint64_t& forwarded, uint64_t& dropped) {
  // Two draws per datagram whatever happens to it, so each datagram's fate
  // depends only on its rank in its direction.
  const bool lost = std::uniform_real_distribution<double>(0.0, 1.0)(rng) < drop;
  // Both bounds are included. A negative maximum is raised to 0, because the distribution requires
  // its lower bound not to exceed its upper one.
  const auto wait = std::chrono::microseconds(
      std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(0, config_.max_delay.count()))(rng));
  {
    std::lock_guard lock(stats_mutex_);
    // Counts the decision, not the sending: a datagram still held when the link stops has already
    // been counted as forwarded.
    ++(lost ? dropped : forwarded);
  }
  if (lost) {
    // The generator's address tells the direction. The callback runs after the stats lock is
    // released, so it may call stats().
    if (&rng == &to_client_rng_ && config_.on_dropped_to_client) config_.on_dropped_to_client(datagram);
    return;
  }
  const auto due = std::chrono::steady_clock::now() + wait;
  hold(Held{due, core::Bytes(datagram.begin(), datagram.end()), to});
  // The replay draw is taken only for datagrams that get through to the client while replay is on.
  // With a 3 ms wait and the default 20 ms, the copies fall due after 3 and 23 ms.
  if (&rng == &to_client_rng_ && config_.replay_to_client > 0.0 &&
      std::uniform_real_distribution<double>(0.0, 1.0)(replay_rng_) < config_.replay_to_client) {
    hold(Held{due + config_.replay_after, core::Bytes(datagram.begin(), datagram.end()), to});
    std::lock_guard lock(stats_mutex_);
    ++stats_.replayed_to_client;
  }
}

void LossyLink::hold(Held held) {
  // After every datagram due no later, so that equal waits keep their order.
  auto at = std::upper_bound(held_.begin(), held_.end(), held.due,
                             [](const auto& due, const Held& h) { return due < h.due; });
  // With dues of 10, 20, 20 and 30, a new 20 goes just before the 30.
  held_.insert(at, std::move(held));
}

std::optional<std::chrono::steady_clock::time_point> LossyLink::next_due() const {
  if (held_.empty()) return std::nullopt;
  return held_.front().due;
}

void LossyLink::on_tick() {
  const auto now = std::chrono::steady_clock::now();
  // Because held_ is sorted, the first datagram due after now ends the run to send.
  auto end = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.due > now; });
  for (auto it = held_.begin(); it != end; ++it) {
    // A failed send is logged and the datagram is not retried: the erase below removes it with the
    // others.
    if (auto sent = loop_->socket().send_to(it->bytes, it->to); !sent) {
      core::log_warn(core::logger("peer"), "lien à pertes : envoi impossible", sent.error());
    }
  }
  held_.erase(held_.begin(), end);
}

}  // namespace varnel::peer
