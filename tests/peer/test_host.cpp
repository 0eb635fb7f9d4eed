/*
 * Plays the host on one UDP socket: the receive loop hands datagrams to on_datagram(), which
 * dispatches on the first byte, and calls on_tick() for delayed answers and connectivity checks.
 * An accepted hello sets session_ and client_, which on_sealed() and send_payload() then rely on.
 * An opened payload goes to the handler registered for its channel byte, or else into the payload
 * queue. mutex_ guards the state that the loop shares with callers; it is released before the
 * tests' callbacks run, since these may call back into the host.
 */
#include "peer/test_host.h"

#include <algorithm>
#include <iterator>

#include "core/clock.h"
#include "core/log.h"
#include "proto/wire.h"

namespace varnel::peer {

namespace {

constexpr uint8_t kHello = 0x40;
constexpr uint8_t kSealed = 0x42;
constexpr uint8_t kCheck = 0x45;
constexpr uint8_t kCheckResp = 0x46;
constexpr uint8_t kKeyRequest = 0x47;
constexpr uint8_t kKeyReply = 0x48;
constexpr size_t kNonceOffset = 4;

std::shared_ptr<spdlog::logger> log() { return core::logger("peer"); }

// The answer as the script wants it on the wire. Deterministic, so a resent
// hello still gets byte-identical bytes.
// `nth`: the answer's rank among those sent, from 1.
core::Bytes scripted(core::Bytes answer, const HandshakeScript& script, uint64_t nth) {
  // A corrupt_first of 0 spoils every answer; with 2, answers 1 and 2 are spoiled and the third is
  // left intact.
  const bool corrupt = script.corrupt_first == 0 || nth <= script.corrupt_first;
  // XOR with 0xFF changes a byte whatever its value. An index past the end leaves the answer as it
  // was.
  if (corrupt && script.corrupt_byte && *script.corrupt_byte < answer.size()) answer[*script.corrupt_byte] ^= 0xFF;
  if (script.other_conn_id && answer.size() >= proto::wire::CommonHeader::kSize) {
    core::store_u64le(answer.data() + 4, core::load_u64le(answer.data() + 4) + 1);
  }
  return answer;
}

}  // namespace

TestHostConfig::~TestHostConfig() = default;

core::Result<std::unique_ptr<TestHost>> TestHost::start(TestHostConfig config) {
  if (config.name.size() > proto::wire::KeyReply::kMaxNameLen) {
    return core::fail("host de test : nom de plus de {} octets", proto::wire::KeyReply::kMaxNameLen);
  }
  transport::handshake::StaticKeypair keys;
  if (config.keys) {
    keys = *config.keys;
  } else {
    auto fresh = transport::handshake::StaticKeypair::generate();
    if (!fresh) return std::unexpected(std::move(fresh.error()).context("host de test"));
    keys = *fresh;
  }
  auto socket = UdpSocket::bind(config.bind);
  if (!socket) return std::unexpected(std::move(socket.error()).context("host de test"));

  std::unique_ptr<TestHost> host(new TestHost(std::move(config), keys, core::channel<core::Bytes>()));
  // The constructor has handed the pair to the responder, so this local copy of the private key is
  // no longer needed.
  core::cleanse(keys.private_key);
  // The callbacks can keep this raw pointer because moving the unique_ptr to the caller does not
  // move the host itself.
  TestHost* self = host.get();
  host->loop_ = std::make_unique<ReceiveLoop>(std::move(*socket));
  // loop_ must be assigned before the loop starts, because the callbacks reach the socket through
  // it.
  host->loop_->start(
      "peer-host",
      [self](std::span<uint8_t> datagram, const core::SocketAddr& from) { self->on_datagram(datagram, from); },
      [self] { self->on_tick(); }, [self] { return self->next_due(); });
  return host;
}

TestHost::TestHost(TestHostConfig config, const transport::handshake::StaticKeypair& keys, PayloadChannel payloads)
    : config_(std::move(config)),
      public_key_(keys.public_key),
      responder_(keys, config_.rotation),
      payloads_tx_(std::move(payloads.first)),
      payloads_rx_(std::move(payloads.second)) {
  if (config_.checks) checker_.emplace(config_.checks->conn_id, config_.checks->key);
}

void TestHost::stop() {
  if (loop_) loop_->stop();
}

// Applies from the next hello on; answers already held keep the bytes and due time they were
// given.
void TestHost::set_script(HandshakeScript script) {
  std::lock_guard lock(mutex_);
  config_.script = std::move(script);
}

bool TestHost::wait_session(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting, so a session set up earlier returns true at once.
  return session_ready_.wait_for(lock, timeout, [&] { return session_.has_value(); });
}

std::optional<HelloSeen> TestHost::session_hello() const {
  std::lock_guard lock(mutex_);
  if (!session_) return std::nullopt;
  return HelloSeen{session_->conn_id, session_->client_key, session_->hello};
}

std::optional<core::SocketAddr> TestHost::client_addr() const {
  std::lock_guard lock(mutex_);
  return client_;
}

// The lock is held through the send because seal_buffer_ is shared: a second caller could
// otherwise overwrite the sealed bytes before they left.
core::Status TestHost::send_payload(core::ByteView payload) {
  std::lock_guard lock(mutex_);
  if (!session_ || !client_) return core::fail("host de test : pas de session");
  if (auto sealed = session_->sealer.seal_into(payload, seal_buffer_); !sealed) return sealed;
  return loop_->socket().send_to(seal_buffer_, *client_);
}

core::Status TestHost::rotate_send_key() {
  std::lock_guard lock(mutex_);
  if (!session_) return core::fail("host de test : pas de session");
  return session_->sealer.rotate(core::now_us());
}

std::optional<uint8_t> TestHost::send_phase() const {
  std::lock_guard lock(mutex_);
  if (!session_) return std::nullopt;
  return session_->sealer.phase();
}

void TestHost::on_channel(uint8_t channel, Handler handler) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier handler for the channel. An empty function sends the channel's payloads
  // back to the queue, as on_sealed() tests the handler before calling it.
  handlers_[channel] = std::move(handler);
}

core::Status TestHost::send_raw(core::ByteView bytes, const core::SocketAddr& to) {
  return loop_->socket().send_to(bytes, to);
}

void TestHost::add_client_candidate(const transport::ice::Candidate& candidate) {
  {
    std::lock_guard lock(mutex_);
    if (!checker_) return;
    checker_->add_remote(candidate);
    // Counts as hearing from the client; otherwise client_here_locked() could stay false and
    // on_tick() would send no checks until a datagram came in.
    heard_at_ = std::chrono::steady_clock::now();
    client_left_ = false;
  }
  // The checks start now, not at the next datagram.
  loop_->nudge();
}

bool TestHost::client_here_locked(std::chrono::steady_clock::time_point now) const {
  // The limit is strict: with client_gone at 5 s, a client heard 4.9 s ago is here, and one heard
  // exactly 5 s ago is gone.
  return heard_at_ && !client_left_ && now - *heard_at_ < config_.client_gone;
}

bool TestHost::client_here() const {
  std::lock_guard lock(mutex_);
  return client_here_locked(std::chrono::steady_clock::now());
}

void TestHost::client_left() {
  std::lock_guard lock(mutex_);
  // Later datagrams refresh heard_at_ but do not clear this flag; a new candidate or a hello that
  // yields a session does.
  client_left_ = true;
}

void TestHost::on_client_back(std::function<void()> back) {
  std::lock_guard lock(mutex_);
  client_back_.push_back(std::move(back));
}

std::optional<core::SocketAddr> TestHost::check_best() const {
  std::lock_guard lock(mutex_);
  return checker_ ? checker_->best() : std::nullopt;
}

TestHost::Stats TestHost::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void TestHost::send_logged(core::ByteView bytes, const core::SocketAddr& to) {
  // The receive loop has no caller to hand an error to, so a failed send is logged and the loop
  // goes on.
  if (auto sent = loop_->socket().send_to(bytes, to); !sent) {
    core::log_warn(log(), "host de test : envoi impossible", sent.error());
  }
}

void TestHost::on_datagram(std::span<uint8_t> datagram, const core::SocketAddr& from) {
  bool was_here = false;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Must be read before heard_at_ is refreshed, or a client returning after a silence would look
    // as if it had been here all along.
    was_here = client_here_locked(now);
    heard_at_ = now;
  }
  // An empty datagram gets kind 0, which matches no case and is counted as ignored.
  const uint8_t kind = datagram.empty() ? 0 : datagram[0];
  switch (kind) {
    case kKeyRequest: on_key_request(datagram, from); break;
    case kHello: on_hello(datagram, from); break;
    case kSealed: on_sealed(datagram, from); break;
    case kCheck: on_check(datagram, from); break;
    case kCheckResp: on_check_resp(datagram, from); break;
    default: {
      std::lock_guard lock(mutex_);
      ++stats_.ignored;
    }
  }
  if (was_here) return;
  std::vector<std::function<void()>> back;
  {
    std::lock_guard lock(mutex_);
    // Asked again because the handling above may have changed the answer. After client_left(), a
    // sealed datagram leaves the client gone and calls nothing, while an accepted hello brings it
    // back and triggers the callbacks.
    if (!client_here_locked(std::chrono::steady_clock::now())) return;
    // Copied so that the calls run unlocked, and a callback may itself register another.
    back = client_back_;
  }
  for (const auto& call : back) call();
}

void TestHost::send_due_answers() {
  std::vector<HeldAnswer> due;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Gathers the due answers at the front in the order they were queued; the later ones stay for
    // another tick.
    auto first_later = std::stable_partition(held_answers_.begin(), held_answers_.end(),
                                             [&](const HeldAnswer& held) { return held.due <= now; });
    due.assign(std::make_move_iterator(held_answers_.begin()), std::make_move_iterator(first_later));
    held_answers_.erase(held_answers_.begin(), first_later);
  }
  for (const auto& held : due) send_logged(held.bytes, held.to);
}

std::optional<std::chrono::steady_clock::time_point> TestHost::next_due() const {
  std::lock_guard lock(mutex_);
  std::optional<std::chrono::steady_clock::time_point> due;
  if (!held_answers_.empty()) due = std::ranges::min(held_answers_, {}, &HeldAnswer::due).due;
  const auto now = std::chrono::steady_clock::now();
  // The checks go on while a client is here, one at a time.
  if (checker_ && !checker_->candidates().empty() && client_here_locked(now)) {
    // No time set yet means that no check was tried, so the first is due at once.
    const auto check = next_check_.value_or(now);
    due = due ? std::min(*due, check) : check;
  }
  return due;
}

void TestHost::on_tick() {
  send_due_answers();
  std::optional<transport::ice::OutgoingCheck> out;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Held answers were sent above in any case; only the checks depend on a client being here.
    if (!checker_ || !client_here_locked(now) || (next_check_ && now < *next_check_)) return;
    // The checker paces its checks on its own clock: when it finds it too
    // soon, it is asked again a little later.
    next_check_ = now + ReceiveLoop::kTick;
    auto next = checker_->next_check(core::now_us());
    if (!next) {
      // next_check_ has already moved on by one tick, so a failing checker is not asked again in a
      // tight loop.
      core::log_warn(log(), "host de test : vérification impossible", next.error());
      return;
    }
    out = *next;
    // Only a check that really goes out replaces the short retry delay with the full interval.
    if (out) next_check_ = now + std::chrono::microseconds(transport::ice::kCheckIntervalUs);
  }
  if (out) send_logged(out->datagram, out->to);
}

void TestHost::on_key_request(core::ByteView datagram, const core::SocketAddr& from) {
  // The nonce is copied from bytes 4 to 11 further down without another bounds test, so the size
  // must be settled here.
  if (datagram.size() != proto::wire::KeyRequest::kSize) {
    std::lock_guard lock(mutex_);
    ++stats_.ignored;
    return;
  }
  // Read without the lock: set_script() replaces only the handshake script, not this one.
  const KeyProbeScript& script = config_.key_probe;
  uint64_t seen = 0;
  {
    std::lock_guard lock(mutex_);
    seen = ++stats_.key_requests;
  }
  // The request is counted first, even when silent. With ignore_first at 2, requests 1 and 2 go
  // unanswered and the third gets a reply.
  if (script.silent || seen <= script.ignore_first) return;
  auto reply_with = [&](core::ByteView nonce) {
    core::Bytes reply;
    // The name's length has to fit in one byte, which is why start() refuses names over the limit.
    core::ByteWriter(reply)
        .u8(kKeyReply)
        .zeros(3)
        .bytes(nonce)
        .bytes(public_key_)
        .u8(static_cast<uint8_t>(config_.name.size()))
        .bytes(core::ByteView(reinterpret_cast<const uint8_t*>(config_.name.data()), config_.name.size()));
    return reply;
  };
  core::Bytes nonce(datagram.begin() + kNonceOffset, datagram.begin() + kNonceOffset + 8);
  // The reply with the altered nonce goes out first and the right one still follows; only the
  // latter counts in key_replies.
  if (script.stale_first) {
    core::Bytes stale = nonce;
    stale[0] ^= 0xFF;
    send_logged(reply_with(stale), from);
  }
  const core::Bytes reply = reply_with(nonce);
  {
    std::lock_guard lock(mutex_);
    ++stats_.key_replies;
  }
  if (script.other_port) {
    core::SocketAddr other = addr();
    // Port 0 has the kernel pick a free port, so the reply comes from the host's address but not
    // from the port that was asked.
    other.set_port(0);
    auto socket = UdpSocket::bind(other);
    if (!socket) return core::log_warn(log(), "host de test : envoi impossible", socket.error());
    if (auto sent = socket->send_to(reply, from); !sent) {
      core::log_warn(log(), "host de test : envoi impossible", sent.error());
    }
    return;
  }
  send_logged(reply, from);
}

void TestHost::on_hello(core::ByteView datagram, const core::SocketAddr& from) {
  // Runs before the lock is taken, and also for hellos that the script then drops or leaves
  // unanswered.
  if (config_.hello_seen) config_.hello_seen(*this, datagram, from);
  core::Bytes answer;
  {
    std::lock_guard lock(mutex_);
    ++stats_.hellos;
    const HandshakeScript& script = config_.script;
    // With drop_first at 2, hellos 1 and 2 are dropped and the third goes on to the responder.
    if (stats_.hellos <= script.drop_first) {
      ++stats_.hellos_dropped;
      return;
    }
    if (script.silent) return;
    const NoiseResponder::Decide decide = [&](const HelloSeen& seen) {
      const std::string& ticket = seen.hello.ticket();
      // A ticket mismatch takes precedence over the script's verdict; with no ticket configured,
      // the script alone decides.
      if (config_.ticket && core::Bytes(ticket.begin(), ticket.end()) != *config_.ticket)
        return Verdict::refuse(kTicketRefused);
      return script.verdict;
    };
    auto got = responder_.respond(datagram, decide, core::now_us());
    if (!got) {
      ++stats_.hellos_refused;
      return;
    }
    // Kept even when the script then spoils the answer: the responder has
    // cached it, and a resent hello must find the session that goes with it.
    if (got->session) {
      session_ = std::move(*got->session);
      client_left_ = false;
      client_ = from;
      ++stats_.sessions;
      session_ready_.notify_all();
    }
    answer = scripted(std::move(got->datagram), script, ++stats_.answers);
    // The session is already announced, so wait_session() can return while the answer is still
    // held. The held copy is sent by send_due_answers().
    if (script.delay > std::chrono::milliseconds(0)) {
      held_answers_.push_back({std::chrono::steady_clock::now() + script.delay, std::move(answer), from});
      return;
    }
  }
  send_logged(answer, from);
}

void TestHost::on_sealed(std::span<uint8_t> datagram, const core::SocketAddr& from) {
  core::Bytes payload;
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!session_) {
      ++stats_.open_failed;
      return;
    }
    auto opened = session_->opener.open(datagram, core::now_us());
    if (!opened) {
      ++stats_.open_failed;
      return;
    }
    ++stats_.opened;
    // Updated only once the datagram has opened: the host follows a client that changes address,
    // while a stray datagram cannot redirect send_payload().
    client_ = from;
    payload.assign(opened->payload.begin(), opened->payload.end());
    if (!payload.empty()) {
      // The handler is copied, so on_channel() may replace it, even from within the handler, while
      // this call is running.
      if (auto it = handlers_.find(payload[0]); it != handlers_.end()) handler = it->second;
    }
  }
  // Outside the lock: a handler may well answer through send_payload.
  if (handler) {
    handler(*this, payload);
  } else {
    (void)payloads_tx_.send(std::move(payload));
  }
}

void TestHost::on_check(core::ByteView datagram, const core::SocketAddr& from) {
  std::optional<core::Bytes> answer;
  {
    std::lock_guard lock(mutex_);
    // Without configured checks the answer stays empty, and the datagram is counted in
    // checks_ignored.
    if (config_.checks) answer = transport::ice::answer_check(datagram, from, config_.checks->conn_id, config_.checks->key);
    if (answer) ++stats_.checks_answered;
    else ++stats_.checks_ignored;
  }
  if (answer) send_logged(*answer, from);
}

void TestHost::on_check_resp(core::ByteView datagram, const core::SocketAddr& from) {
  std::lock_guard lock(mutex_);
  // A response that arrives with no checker, or that the checker does not accept, counts as
  // ignored.
  if (checker_ && checker_->on_response(datagram, from)) ++stats_.responses_accepted;
  else ++stats_.ignored;
}

}  // namespace varnel::peer
