// A lossy path between a client and a test peer, over real UDP: the client
// sends to the link's address instead of the peer's, and the link forwards
// each datagram to the other side, dropping some and holding others back
// for a while (which also reorders them), as a seeded random source decides.
// Each direction draws from its own source, so the fate of the n-th
// datagram one way does not depend on how traffic the other way interleaved.
#pragma once

#include <atomic>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/socket_addr.h"
#include "peer/receive_loop.h"

namespace varnel::peer {

struct LossyLinkConfig {
  core::SocketAddr bind = core::SocketAddr::v4(127, 0, 0, 1, 0);
  // The peer: datagrams from it go to the client, every other source is
  // taken as the client (the latest one wins).
  core::SocketAddr peer;
  // Share of datagrams lost, 0 to 1, each way.
  double drop_to_peer = 0.0;
  double drop_to_client = 0.0;
  // Each datagram that gets through waits a random time from 0 to this,
  // and leaves when its time is up (give or take a millisecond), whether
  // or not other traffic comes by meanwhile.
  std::chrono::microseconds max_delay{0};
  uint64_t seed = 1;
  // Share of the datagrams forwarded to the client that are sent to it once
  // more, byte for byte, this long after the first copy (a replay, as an
  // attacker on the path could make). Drawn from a source of its own, so
  // the drops and delays above stay those of the seed.
  double replay_to_client = 0.0;
  std::chrono::microseconds replay_after{20'000};
  // Shown each datagram lost on its way to the client, on the link's thread.
  std::function<void(core::ByteView datagram)> on_dropped_to_client;
};

class LossyLink {
 public:
  struct Stats {
    uint64_t to_peer = 0;  // forwarded
    uint64_t dropped_to_peer = 0;
    uint64_t to_client = 0;
    uint64_t dropped_to_client = 0;
    uint64_t replayed_to_client = 0;
    uint64_t unroutable = 0;  // from the peer before any client spoke
    uint64_t largest = 0;     // bytes of the largest datagram seen
  };

  [[nodiscard]] static core::Result<std::unique_ptr<LossyLink>> start(LossyLinkConfig config);
  LossyLink(const LossyLink&) = delete;
  LossyLink& operator=(const LossyLink&) = delete;
  ~LossyLink() { stop(); }

  // Idempotent; datagrams still held back are lost.
  void stop();

  // Where the client sends.
  const core::SocketAddr& addr() const { return loop_->local_addr(); }
  Stats stats() const;

  // While cut, every datagram either way is lost (a dying path); restored,
  // the link forwards again as configured.
  void set_cut(bool cut) { cut_.store(cut); }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    core::Bytes bytes;
    core::SocketAddr to;
  };

  explicit LossyLink(LossyLinkConfig config);
  void on_datagram(core::ByteView datagram, const core::SocketAddr& from);
  void on_tick();
  std::optional<std::chrono::steady_clock::time_point> next_due() const;
  void hold(Held held);
  void forward(core::ByteView datagram, const core::SocketAddr& to, std::mt19937_64& rng, double drop,
               uint64_t& forwarded, uint64_t& dropped);

  LossyLinkConfig config_;
  // Used on the link's thread only.
  std::mt19937_64 to_peer_rng_;
  std::mt19937_64 to_client_rng_;
  std::mt19937_64 replay_rng_;
  std::optional<core::SocketAddr> client_;
  std::vector<Held> held_;  // soonest due first; equal dues in arrival order

  std::atomic<bool> cut_{false};
  mutable std::mutex stats_mutex_;
  Stats stats_;
  std::unique_ptr<ReceiveLoop> loop_;  // last: stopped before the state above goes
};

}  // namespace varnel::peer
