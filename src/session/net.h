// The network handle of one streaming session, shared by the main thread
// (input, control messages), the "net" thread (receive, resends, feedback,
// probe, path changes) and the bot relay.
//
// Each mutable part has its own mutex and every operation holds its lock
// for the shortest time; the only nesting is the current-host-path lock,
// taken inside the sealer lock and inside the marker lock. Sealing happens
// under the sealer lock, so datagrams leave in counter order whichever
// thread sends them. Nothing here blocks on the network: each datagram is
// one non-blocking send, and one the system cannot take now is dropped and
// counted (the reliable channel resends input; video has its own recovery).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "session/bot_relay.h"
#include "session/end_slot.h"
#include "session/guarded.h"
#include "probe/view.h"
#include "store/host_profile.h"
#include "session/net/socket.h"
#include "session/rules/loss_recovery.h"
#include "session/rules/path_health.h"
#include "session/rules/silence.h"
#include "session/opts.h"
#include "session/paths.h"
#include "session/qos.h"
#include "audio/jitter.h"
#include "core/bytes.h"
#include "core/crypto.h"
#include "core/socket_addr.h"
#include "input/event.h"
#include "proto/control.h"
#include "transport/clock.h"
#include "transport/crypto.h"
#include "transport/handshake.h"
#include "transport/reliable.h"

namespace varnel::client {

// The network thread's fixed time limits, the system's own by default. A
// test over loopback on a busy machine may lengthen them where an expiry
// would measure the scheduler rather than the behaviour under test.
struct NetTimeLimits {
  // An incomplete video frame is given up once its first fragment is this old.
  uint64_t frame_expiry_us = net_rules::kFrameExpiryUs;
  // A host silent this long gets a fresh key exchange.
  uint64_t silence_us = net_rules::kSilenceUs;
  // How long the reliable channel keeps trying to deliver one input message.
  uint64_t input_max_age_us = transport::reliable::ReliableSender::kSessionMaxAgeUs;
  // When a brokered session moves between its direct path and the relay.
  net_rules::PathTimings paths;
};

// Everything the Net is built from: the connection target's parts and the
// session's own values.
struct NetInit {
  net::BoundSocket socket;
  core::SocketAddr host_addr;  // where packets to the host go at first
  std::string host_name;       // the host's display name
  // The address as the user wrote it, the key of its known_hosts line, and
  // whether the host key is to be remembered there once the exchange succeeds.
  std::string address_text;
  bool remember_key = false;
  core::Key32 host_key{};
  transport::handshake::StaticKeypair device_keys;
  std::optional<uint64_t> conn_id;  // fixed by a server offer; none draws one per exchange
  core::Bytes ticket;               // empty when the target has none
  std::shared_ptr<EndSlot> end;
  std::shared_ptr<audio::jitter::SharedJitterBuffer> jitter;
  host_profile::Choices choices;
  // A server-brokered session's two paths; the host's datagrams may come
  // from either.
  std::optional<core::SocketAddr> direct_path;
  std::optional<core::SocketAddr> relay_path;
  // The target's stream options.
  shell::StreamOpts opts;
  NetTimeLimits limits;
  // A server-brokered session's paths and the slots it shares with its
  // signalling thread; its direct and relay addresses are the two above.
  std::optional<Paths> paths;
};

// Plain counters of the session, written by the threads that see the
// events and read by the statistics; relaxed atomics.
struct NetCounters {
  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> rx_packets{0};
  std::atomic<uint64_t> lost_packets{0};
  std::atomic<uint64_t> sim_dropped{0};  // video datagrams dropped by the loss simulation
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> multi_part_frames{0};
  std::atomic<uint64_t> keyframes{0};
  std::atomic<uint64_t> recovery_points{0};
  std::atomic<uint64_t> rebuilt_shards{0};
  std::atomic<uint64_t> frames_lost{0};
  std::atomic<uint64_t> salvaged{0};
  // The most bytes the main display's reassembler held at once, and the
  // incomplete frames it dropped (oldest first) to stay within its bound.
  std::atomic<uint64_t> reassembly_peak_bytes{0};
  std::atomic<uint64_t> frames_evicted{0};
  std::atomic<uint64_t> nacked_shards{0};      // shards of the main display asked for again
  std::atomic<uint64_t> loss_reports{0};       // FrameLoss messages sent
  std::atomic<uint64_t> keyframe_requests{0};  // KeyframeRequest messages sent for the main display
  std::atomic<uint64_t> partial_refused{0};  // salvaged frames the decoder refused
  std::atomic<uint64_t> decode_errors{0};
  std::atomic<uint64_t> tx_packets{0};
  std::atomic<uint64_t> tx_full{0};    // dropped: the send buffer was full
  std::atomic<uint64_t> tx_failed{0};  // refused by the system otherwise
  std::atomic<uint64_t> foreign{0};    // datagrams from an address not the host's
  // Answers dropped during a key exchange: too short for a header, headed
  // for another exchange (one given up, or none of ours), or opening under
  // the keys of one given up that had the same connection id.
  std::atomic<uint64_t> stray_answers{0};
  // The cursor receiver: bytes its images under reassembly hold now, and
  // images it dropped to stay within its bounds.
  std::atomic<uint64_t> cursor_held_bytes{0};
  std::atomic<uint64_t> cursor_dropped{0};
};

class Net {
 public:
  [[nodiscard]] static std::shared_ptr<Net> create(NetInit init);
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // Sends one control message on payload channel 4. Dropped before the key
  // exchange has completed.
  void send(const proto::control::ControlMessage& message);
  // Sends one turn's input on the reliable channel, cut into messages of at
  // most 1,200 bytes of events each. Nothing when the list is empty or no
  // key exchange has completed (the reliable sender is then left untouched).
  void send_input(std::span<const input::InputEvent> events);
  // Seals `payload` (channel byte first) and sends it to the current host
  // path; nothing before the key exchange has completed.
  void send_payload(core::ByteView payload);

  // Unsealed bytes (the handshake, answers to connectivity checks) to
  // `to`, or to the current host path; non-blocking like every send.
  void send_raw(core::ByteView bytes, const core::SocketAddr& to);
  void send_raw(core::ByteView bytes);

  // Where packets to the host go now.
  [[nodiscard]] core::SocketAddr addr() const;
  // Moves the session to another path (only the network thread does).
  void set_addr(const core::SocketAddr& addr);
  // Whether a datagram from `from` comes from the host: the current path,
  // the direct path or the relay path. An IPv4-mapped source (as a
  // dual-stack socket reports every IPv4 peer) is read as plain IPv4 first.
  [[nodiscard]] bool is_host_addr(const core::SocketAddr& from) const;
  // The same against `current`, a copy of the current host path the caller
  // keeps (the network thread, which alone moves it), without the lock.
  [[nodiscard]] bool is_host_addr(const core::SocketAddr& from, const core::SocketAddr& current) const;
  // Marks the socket's datagrams for the current path's address family;
  // once per family, and never again after a refusal.
  void mark_qos();
  [[nodiscard]] qos::Marker marker() const;
  // A copy of the stream choices in force.
  [[nodiscard]] host_profile::Choices choices() const;
  // Replaces the stream choices in force (the overlay's settings changed).
  void set_choices(host_profile::Choices choices);

  // The packet protection of an exchange that succeeded, replacing any
  // earlier one (a new exchange after silence).
  void set_sealer(transport::crypto::Sealer sealer);
  [[nodiscard]] bool has_sealer() const;
  // Forgets the packet protection: from now on every sealed send is dropped
  // until a new exchange succeeds (the host went silent).
  void clear_sealer();

  // Replaces the probe view and moves its change counter.
  void show_probe(probe::ProbeView view);
  // (change counter, view).
  [[nodiscard]] std::pair<uint64_t, probe::ProbeView> probe_view() const;

  // An extra stream whose decoder was (re)made or failed wants a key frame.
  void wish_keyframe(uint8_t stream_id);
  // The whole wish list, emptied.
  [[nodiscard]] std::vector<uint8_t> take_keyframe_wishes();

  const net::UdpSocket& socket() const { return socket_; }
  bool ipv6_socket() const { return ipv6_socket_; }
  const std::string& host_name() const { return host_name_; }
  const std::string& address_text() const { return address_text_; }
  bool remember_key() const { return remember_key_; }
  const core::Key32& host_key() const { return host_key_; }
  const transport::handshake::StaticKeypair& device_keys() const { return device_keys_; }
  std::optional<uint64_t> conn_id() const { return conn_id_; }
  const core::Bytes& ticket() const { return ticket_; }
  const std::shared_ptr<EndSlot>& end_slot() const { return end_; }
  const std::shared_ptr<audio::jitter::SharedJitterBuffer>& jitter() const { return jitter_; }
  std::optional<core::SocketAddr> direct_path() const { return direct_path_; }
  std::optional<core::SocketAddr> relay_path() const { return relay_path_; }
  const shell::StreamOpts& opts() const { return opts_; }
  const NetTimeLimits& limits() const { return limits_; }
  const std::optional<Paths>& paths() const { return paths_; }

  // The parts the network thread and the relay work on under their locks.
  Guarded<transport::reliable::ReliableSender> reliable;
  Guarded<transport::clock::OffsetEstimator> clock;
  Guarded<BotRelay> bot_relay;

  NetCounters counters;
  // Set by the main thread; the network thread takes it (reads and clears)
  // each turn and asks for a key frame of the main stream.
  std::atomic<bool> keyframe_request{false};
  // The user asked for a new bandwidth test.
  std::atomic<bool> retest{false};
  // Round trip of the last Pong, µs; 0 before the first.
  std::atomic<uint64_t> rtt_us{0};
  // Set at every path switch.
  std::atomic<bool> path_switched{false};

 private:
  struct SealerSlot {
    std::optional<transport::crypto::Sealer> sealer;
    core::Bytes buffer;  // reused for every datagram
  };

  explicit Net(NetInit init);
  // The address to send to on this socket: an IPv4 address on a dual-stack
  // socket is written IPv4-mapped.
  core::SocketAddr destination(const core::SocketAddr& to) const;
  void count(net::SendOutcome outcome);

  // Declared in the order the Net owns its resources.
  net::UdpSocket socket_;
  bool ipv6_socket_;
  // Moved only by the network thread, which keeps its own copy for the
  // check of every received datagram: a move must update that copy too.
  Guarded<core::SocketAddr> path_;
  std::string host_name_;
  Guarded<SealerSlot> sealer_;
  Guarded<std::pair<uint64_t, probe::ProbeView>> probe_view_;
  Guarded<std::vector<uint8_t>> keyframe_wishes_;
  std::shared_ptr<audio::jitter::SharedJitterBuffer> jitter_;
  core::Bytes ticket_;
  std::shared_ptr<EndSlot> end_;
  shell::StreamOpts opts_;
  NetTimeLimits limits_;
  Guarded<host_profile::Choices> choices_;
  Guarded<qos::Marker> marker_;

  std::string address_text_;
  bool remember_key_;
  core::Key32 host_key_;
  transport::handshake::StaticKeypair device_keys_;
  std::optional<uint64_t> conn_id_;
  std::optional<core::SocketAddr> direct_path_;
  std::optional<core::SocketAddr> relay_path_;
  std::optional<Paths> paths_;
};

}  // namespace varnel::client
