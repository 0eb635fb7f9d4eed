// The test host: the host's side of the UDP protocol on a real socket, so
// that protocol code is tested against a peer rather than a mock. It answers
// key probes, runs the Noise responder with a scriptable verdict, seals and
// opens payloads once a session stands (rolling its send key when told),
// answers connectivity checks and checks the client's candidates itself.
//
// Tests reach it through a small API: send a payload to the client, read
// what the client sent from a channel, or hook a handler on one payload
// channel (later protocol layers add theirs: control messages, video,
// audio, cursor, probes). Everything runs on one named thread started by
// start() and stopped by stop() or the destructor.
//
// The host works for a client only while one is here: heard from within
// `client_gone`, and not gone by its own word (client_left, which a full
// host calls on the client's Close). Without one it checks no candidate,
// and its thread sleeps until a datagram comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/socket_addr.h"
#include "peer/noise_responder.h"
#include "peer/receive_loop.h"
#include "transport/crypto.h"
#include "transport/handshake.h"
#include "transport/ice.h"

namespace varnel::peer {

// What the host does with the client's hellos: the verdict it answers with,
// and what it does to the answer's bytes on the way out.
struct HandshakeScript {
  Verdict verdict;
  // Flips every bit of the answer's byte at this offset (12 is the first
  // byte after the header), so the client's Noise reading fails.
  std::optional<size_t> corrupt_byte;
  // Only the first this many answers get `corrupt_byte`; 0: every one.
  unsigned corrupt_first = 0;
  // Answers with another connection id in the header.
  bool other_conn_id = false;
  // Never answers.
  bool silent = false;
  // The first this many hellos (resent ones included) get no answer.
  unsigned drop_first = 0;
  // Each answer leaves this long after its hello, so that what the host
  // sends meanwhile overtakes it.
  std::chrono::milliseconds delay{0};

  static HandshakeScript accept() { return {}; }
  static HandshakeScript unsupported_version(uint32_t host_version) {
    return {.verdict = Verdict::unsupported_version(host_version)};
  }
  static HandshakeScript refuse(uint32_t status) { return {.verdict = Verdict::refuse(status)}; }
  static HandshakeScript corrupted(size_t offset = 12) { return {.corrupt_byte = offset}; }
  static HandshakeScript wrong_conn_id() { return {.other_conn_id = true}; }
  static HandshakeScript silence() { return {.silent = true}; }
  static HandshakeScript dropping_first(unsigned n) { return {.drop_first = n}; }
  static HandshakeScript late(std::chrono::milliseconds delay) { return {.delay = delay}; }
  // Late, and the first answer spoilt: the client gives its first exchange
  // up while the sound answers to the request it resent are on their way.
  static HandshakeScript late_first_spoilt(std::chrono::milliseconds delay) {
    return {.corrupt_byte = 12, .corrupt_first = 1, .delay = delay};
  }
};

class TestHost;

// What the host does with key requests (0x47).
struct KeyProbeScript {
  // The first this many requests get no answer.
  unsigned ignore_first = 0;
  // Replies leave from another socket of the host's address (another port).
  bool other_port = false;
  // Each reply is preceded by one carrying another nonce, as a reply to an
  // older request would be.
  bool stale_first = false;
  // Never answers.
  bool silent = false;
};

// The status with which a host refuses a hello whose ticket is not its offer's.
inline constexpr uint32_t kTicketRefused = 3;

// The session's connectivity-check parameters, as a session offer gives them.
struct CheckSession {
  uint64_t conn_id = 0;
  transport::ice::CheckKey key{};
};

struct TestHostConfig {
  core::SocketAddr bind = core::SocketAddr::v4(127, 0, 0, 1, 0);
  // None: a new key pair for this host.
  std::optional<transport::handshake::StaticKeypair> keys;
  // Sent in key replies; at most 64 bytes.
  std::string name = "host de test";
  HandshakeScript script;
  KeyProbeScript key_probe;
  // When the host's sealer rolls to its next key.
  transport::crypto::RotationPolicy rotation;
  // None: checks are not answered (a direct host has no check key).
  std::optional<CheckSession> checks;
  // A brokered host's session ticket: a hello carrying another one is
  // refused with kTicketRefused. None: any ticket is accepted.
  std::optional<core::Bytes> ticket;
  // Called on the host's thread with every hello (0x40) as it arrives,
  // before it is answered and outside the host's lock: a test sends its own
  // datagrams from the host's socket here (send_raw), ahead of the answer.
  std::function<void(TestHost& host, core::ByteView hello, const core::SocketAddr& from)> hello_seen;
  // How long a client may stay silent before the host takes it for gone.
  // The client sends something every half second at least while it
  // streams; a test client that only listens is heard at its hello.
  std::chrono::milliseconds client_gone{std::chrono::seconds(30)};

  // Out of line, as the verdict's (see noise_responder.cpp).
  ~TestHostConfig();
};

class TestHost {
 public:
  // Called on the host's thread with an opened payload (channel byte first).
  using Handler = std::function<void(TestHost& host, core::ByteView payload)>;

  struct Stats {
    uint64_t key_requests = 0;  // every well-sized 0x47 received
    uint64_t key_replies = 0;
    uint64_t hellos = 0;          // every 0x40 received
    uint64_t hellos_dropped = 0;  // by the script's drop_first
    uint64_t hellos_refused = 0;  // the responder could not read them
    uint64_t answers = 0;         // 0x41 sent, resends included
    uint64_t sessions = 0;        // sessions established
    uint64_t opened = 0;
    uint64_t open_failed = 0;
    uint64_t checks_answered = 0;
    uint64_t checks_ignored = 0;
    uint64_t responses_accepted = 0;  // answers to the host's own checks
    uint64_t ignored = 0;             // any other datagram
  };

  [[nodiscard]] static core::Result<std::unique_ptr<TestHost>> start(TestHostConfig config = {});
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;
  ~TestHost() { stop(); }

  // Idempotent; not from a handler.
  void stop();

  // Where the host listens, with the port the system chose.
  const core::SocketAddr& addr() const { return loop_->local_addr(); }
  const core::Key32& public_key() const { return public_key_; }
  const std::string& name() const { return config_.name; }

  void set_script(HandshakeScript script);

  // Waits for an accepted session; false on timeout.
  [[nodiscard]] bool wait_session(std::chrono::milliseconds timeout);
  // What the client said in the hello of the current session.
  [[nodiscard]] std::optional<HelloSeen> session_hello() const;
  // Where the host sends: the source of the session's hello, then of the
  // latest datagram that opened.
  [[nodiscard]] std::optional<core::SocketAddr> client_addr() const;

  // Seals `payload` (channel byte first) and sends it to the client.
  [[nodiscard]] core::Status send_payload(core::ByteView payload);
  // The host's send key rolls now, as it does on its own after
  // `rotation.max_packets` datagrams.
  [[nodiscard]] core::Status rotate_send_key();
  // The phase of the host's send key, none without a session.
  [[nodiscard]] std::optional<uint8_t> send_phase() const;

  // Opened payloads of every channel that has no handler, in arrival order.
  core::Receiver<core::Bytes>& payloads() { return payloads_rx_; }
  // Payloads whose channel byte is `channel` go to `handler` instead.
  void on_channel(uint8_t channel, Handler handler);

  // Any bytes from the host's socket.
  [[nodiscard]] core::Status send_raw(core::ByteView bytes, const core::SocketAddr& to);

  // The host checks this client candidate too (needs `checks`): a client
  // is coming.
  void add_client_candidate(const transport::ice::Candidate& candidate);

  // Whether a client is here (see above).
  [[nodiscard]] bool client_here() const;
  // The client said it leaves: it is gone until the next session, whatever
  // else still comes from it.
  void client_left();
  // Called on the host's thread, outside its lock, when a datagram brings a
  // client back (after a silence, or a new session after one left).
  void on_client_back(std::function<void()> back);
  // How many times the host's thread woke up so far.
  uint64_t wake_ups() const { return loop_->wake_ups(); }
  // The path the host's own checks found best.
  [[nodiscard]] std::optional<core::SocketAddr> check_best() const;

  Stats stats() const;

 private:
  using PayloadChannel = std::pair<core::Sender<core::Bytes>, core::Receiver<core::Bytes>>;
  TestHost(TestHostConfig config, const transport::handshake::StaticKeypair& keys, PayloadChannel payloads);
  void on_datagram(std::span<uint8_t> datagram, const core::SocketAddr& from);
  void on_tick();
  void on_key_request(core::ByteView datagram, const core::SocketAddr& from);
  void on_hello(core::ByteView datagram, const core::SocketAddr& from);
  void on_sealed(std::span<uint8_t> datagram, const core::SocketAddr& from);
  void on_check(core::ByteView datagram, const core::SocketAddr& from);
  void on_check_resp(core::ByteView datagram, const core::SocketAddr& from);
  void send_logged(core::ByteView bytes, const core::SocketAddr& to);
  // Sends the held answers whose time has come.
  void send_due_answers();
  // The next held answer or check, none when nothing is due.
  std::optional<std::chrono::steady_clock::time_point> next_due() const;
  bool client_here_locked(std::chrono::steady_clock::time_point now) const;

  TestHostConfig config_;
  core::Key32 public_key_;

  mutable std::mutex mutex_;
  std::condition_variable session_ready_;
  NoiseResponder responder_;
  std::optional<HostSession> session_;
  std::optional<core::SocketAddr> client_;
  std::optional<transport::ice::Checker> checker_;
  std::map<uint8_t, Handler> handlers_;
  struct HeldAnswer {
    std::chrono::steady_clock::time_point due;
    core::Bytes bytes;
    core::SocketAddr to;
  };
  std::vector<HeldAnswer> held_answers_;
  // When anything last came from a client (a candidate announced counts).
  std::optional<std::chrono::steady_clock::time_point> heard_at_;
  bool client_left_ = false;
  std::optional<std::chrono::steady_clock::time_point> next_check_;
  std::vector<std::function<void()>> client_back_;
  core::Bytes seal_buffer_;
  Stats stats_;

  core::Sender<core::Bytes> payloads_tx_;
  core::Receiver<core::Bytes> payloads_rx_;
  std::unique_ptr<ReceiveLoop> loop_;  // last: stopped before the state above goes
};

}  // namespace varnel::peer
