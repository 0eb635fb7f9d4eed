// A whole streaming session for the receive-path tests: the full test host,
// optionally behind a lossy link, and a client Net built exactly as the
// product builds it, with its network thread running. The rig records what
// the host sent (each frame's bytes by id) and what the client's thread
// posted, so a test can compare the two.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "session/net_loop.h"
#include "session/stream_net.h"
#include "session/net/socket.h"
#include "session/opts.h"
#include "audio/jitter.h"
#include "session/net_thread/patient_limits.h"
#include "session/media/loopback_net.h"
#include "core/bytes.h"
#include "core/socket_addr.h"
#include "peer/full_host.h"
#include "peer/lossy_link.h"
#include "support/temp_home.h"

namespace varnel::client::session_media {

using namespace std::chrono_literals;

// A HOME of the test's own, so the device keys and local stores land in a
// fresh data directory; sound through SDL's silent driver.
class TempHome : public test_support::TempHome {
 public:
  TempHome() : test_support::TempHome("varnel-media") { ::setenv("SDL_AUDIODRIVER", "dummy", 0); }
  bool ok() const { return made(); }
};

// The main stream's access units as the host handed them to the fragmenter.
class SentFrames {
 public:
  void record(uint8_t stream_id, uint32_t frame_id, core::ByteView unit, bool key) {
    if (stream_id != 0) return;
    std::lock_guard lock(mutex_);
    units_[frame_id] = core::Bytes(unit.begin(), unit.end());
    if (key) keys_.insert(frame_id);
  }
  std::optional<core::Bytes> unit(uint32_t frame_id) const {
    std::lock_guard lock(mutex_);
    auto it = units_.find(frame_id);
    if (it == units_.end()) return std::nullopt;
    return it->second;
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return units_.size();
  }
  std::set<uint32_t> keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, core::Bytes> units_;
  std::set<uint32_t> keys_;
};

// What the client's network thread posted, as seen by a stand-in for the
// main thread.
struct Posted {
  std::vector<transport::video::AssembledFrame> frames;  // whole frames of the main display, in order
  std::vector<uint32_t> salvaged;                        // ids of salvaged parts
  size_t configs = 0;
  size_t other = 0;  // displays, host facts, cursor, focus, models
  std::optional<std::string> closed;
};

// A test over both address families is named "…/IPv4" or "…/IPv6".
inline std::string family_name(bool ipv6) { return ipv6 ? "IPv6" : "IPv4"; }

// The loopback address of a family, on any port.
inline core::SocketAddr loopback(bool ipv6) {
  return ipv6 ? core::SocketAddr::v6_loopback(0) : core::SocketAddr::v4(127, 0, 0, 1, 0);
}

using session_test::patient_limits;

// A session from a fresh loopback socket of `towards`'s family to the test
// host there, asking for H.264 at `width`x`height` and `fps` without a
// bandwidth test, with `jitter` as its jitter buffer when given and the
// network thread's time limits `limits`; none, with a test failure, when it
// cannot be built.
inline std::optional<NetSession> loopback_session(
    const core::SocketAddr& towards, const core::Key32& host_key, uint32_t width, uint32_t height, uint32_t fps,
    std::shared_ptr<audio::jitter::SharedJitterBuffer> jitter = nullptr, const NetTimeLimits& limits = {}) {
  auto bound = net::socket(loopback(towards.is_v6()));
  if (!bound) {
    ADD_FAILURE() << "socket: " << bound.error().one_line();
    return std::nullopt;
  }
  NetInit init = loopback_init(std::move(*bound), towards, host_key, width, height, fps, limits);
  init.jitter = std::move(jitter);
  auto session = build_net(std::move(init));
  if (!session) {
    ADD_FAILURE() << "net: " << session.error().one_line();
    return std::nullopt;
  }
  return std::move(*session);
}

struct RigOptions {
  peer::FullHostConfig host;
  // A lossy link between client and host; none talks directly.
  std::optional<peer::LossyLinkConfig> link;
  uint32_t width = 640;
  uint32_t height = 360;
  uint32_t fps = 30;
  bool ipv6 = false;
  // The session's jitter buffer; with one, the host sends its tone too.
  std::shared_ptr<audio::jitter::SharedJitterBuffer> jitter;
  // The system's own unless the test says otherwise.
  NetTimeLimits limits;
};

class SessionRig {
 public:
  // Starts host, link and client; the test fails (and the rig is empty)
  // when something cannot start.
  explicit SessionRig(RigOptions options) {
    options.host.audio = options.jitter != nullptr;  // sound only for the tests that look at it
    auto previous = options.host.frame_sent;
    options.host.frame_sent = [this, previous](uint8_t stream, uint32_t id, core::ByteView unit, bool key) {
      sent_.record(stream, id, unit, key);
      if (previous) previous(stream, id, unit, key);
    };
    if (options.ipv6) options.host.host.bind = core::SocketAddr::v6_loopback(0);
    auto host = peer::FullHost::start(std::move(options.host));
    if (!host) {
      ADD_FAILURE() << "host: " << host.error().one_line();
      return;
    }
    host_ = std::move(*host);
    core::SocketAddr towards = host_->host().addr();
    if (options.link) {
      options.link->peer = towards;
      if (options.ipv6) options.link->bind = core::SocketAddr::v6_loopback(0);
      auto link = peer::LossyLink::start(*options.link);
      if (!link) {
        ADD_FAILURE() << "link: " << link.error().one_line();
        return;
      }
      link_ = std::move(*link);
      towards = link_->addr();
    }

    auto session = loopback_session(towards, host_->host().public_key(), options.width, options.height, options.fps,
                                    std::move(options.jitter), options.limits);
    if (!session) return;
    session_.emplace(std::move(*session));
    net_ = session_->net;

    auto [tx, rx] = core::channel<NetEvent>();
    collector_ = std::thread([this, rx = std::move(rx)]() mutable { collect(rx); });
    net_thread_ = std::thread([net = net_, tx = std::move(tx)] { net_loop(net, tx, LoopProxy{}); });
  }

  ~SessionRig() { stop(); }
  SessionRig(const SessionRig&) = delete;
  SessionRig& operator=(const SessionRig&) = delete;

  bool ok() const { return net_ != nullptr; }

  // Ends the session through its end slot and waits for both threads.
  void stop() {
    if (net_) net_->end_slot()->set(std::string("fin du test"));
    if (net_thread_.joinable()) net_thread_.join();
    if (collector_.joinable()) collector_.join();
    if (session_) session_->playback.stop();
    if (link_) link_->stop();
    if (host_) host_->stop();
  }

  Net& net() { return *net_; }
  peer::FullHost& host() { return *host_; }
  peer::LossyLink& link() { return *link_; }
  const SentFrames& sent() const { return sent_; }
  // Input messages the reliable sender gave up on.
  uint64_t reliable_dropped() {
    return net_->reliable.with([](const auto& s) { return s.dropped(); });
  }

  Posted posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }

  // Waits until `done` holds of what was posted; false on timeout.
  bool wait_posted(const std::function<bool(const Posted&)>& done, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(posted_); });
  }
  // Waits until `done` holds, looking every few milliseconds.
  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // The stream is configured and the round trip measured: NACKs may flow.
  bool wait_streaming(std::chrono::milliseconds timeout = 20s) {
    return wait_posted([](const Posted& p) { return p.configs > 0 && !p.frames.empty(); }, timeout) &&
           wait_for([&] { return net_->rtt_us.load() != 0; }, timeout);
  }

 private:
  void collect(NetEventReceiver& rx) {
    for (;;) {
      auto event = rx.recv();
      if (!event) return;  // the thread ended and dropped its sender
      std::lock_guard lock(mutex_);
      std::visit(
          [&](auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, NetEvent::Frame>) {
              if (v.frame.stream_id != 0) return;
              if (v.frame.salvaged)
                posted_.salvaged.push_back(v.frame.frame_id);
              else
                posted_.frames.push_back(std::move(v.frame));
            } else if constexpr (std::is_same_v<V, NetEvent::Config>) {
              ++posted_.configs;
            } else if constexpr (std::is_same_v<V, NetEvent::Closed>) {
              posted_.closed = v.reason;
            } else {
              ++posted_.other;
            }
          },
          event->value);
      changed_.notify_all();
    }
  }

  SentFrames sent_;
  std::unique_ptr<peer::FullHost> host_;
  std::unique_ptr<peer::LossyLink> link_;
  std::optional<NetSession> session_;
  std::shared_ptr<Net> net_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Posted posted_;
  std::thread collector_;
  std::thread net_thread_;
};

// How frames first..first+count-1 of the main stream fared at the client.
struct Tally {
  uint32_t first = 0;
  size_t sent = 0;
  size_t identical = 0;     // delivered whole, byte for byte
  size_t damaged = 0;       // delivered whole with other bytes than sent
  size_t salvaged = 0;      // not whole, but a salvaged part was posted
  size_t missing = 0;       // neither
  size_t missing_keys = 0;  // key frames among the missing
  bool in_order = true;     // whole frames came in increasing id order
  uint32_t first_out_of_order = 0;
  // The frames that did not arrive whole, to tell a lost key frame from a
  // lost small delta frame when a run falls short.
  struct Unwhole {
    uint32_t id = 0;
    size_t bytes = 0;
    bool key = false;
  };
  std::vector<Unwhole> not_whole;
};

inline Tally tally(const SessionRig& rig, const Posted& posted, uint32_t first, uint32_t count) {
  Tally t;
  t.first = first;
  t.sent = count;
  std::set<uint32_t> whole;
  std::optional<uint32_t> previous;
  for (const auto& f : posted.frames) {
    if (previous && f.frame_id <= *previous && t.in_order) {
      t.in_order = false;
      t.first_out_of_order = f.frame_id;
    }
    previous = f.frame_id;
    if (f.frame_id < first || f.frame_id - first >= count) continue;
    auto unit = rig.sent().unit(f.frame_id);
    if (unit && *unit == f.data)
      whole.insert(f.frame_id);
    else
      ++t.damaged;
  }
  t.identical = whole.size();
  const std::set<uint32_t> salvaged(posted.salvaged.begin(), posted.salvaged.end());
  const std::set<uint32_t> keys = rig.sent().keys();
  for (uint32_t id = first; id - first < count; ++id) {
    if (whole.contains(id)) continue;
    const auto unit = rig.sent().unit(id);
    t.not_whole.push_back({id, unit ? unit->size() : 0, keys.contains(id)});
    if (salvaged.contains(id)) {
      ++t.salvaged;
    } else {
      ++t.missing;
      if (keys.contains(id)) ++t.missing_keys;
    }
  }
  return t;
}

inline std::ostream& operator<<(std::ostream& os, const Tally& t) {
  return os << t.identical << " of " << t.sent << " frames from " << t.first << " identical, " << t.damaged
            << " damaged, " << t.salvaged << " salvaged, " << t.missing << " missing (" << t.missing_keys
            << " key frames)" << (t.in_order ? "" : ", out of order");
}

inline std::ostream& operator<<(std::ostream& os, const std::vector<Tally::Unwhole>& frames) {
  for (const auto& f : frames) os << " " << f.id << (f.key ? " (key, " : " (") << f.bytes << " B)";
  return os;
}

}  // namespace varnel::client::session_media
