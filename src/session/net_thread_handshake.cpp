// The key exchange on the network thread: the request resent until the
// host answers, the hint for a host that stays silent, the answer, and the
// fresh exchange after three seconds without a word from the host.
#include <algorithm>

#include <fmt/format.h>

#include "session/net_thread_state.h"
#include "session/texts.h"
#include "store/identity.h"
#include "store/known_hosts.h"
#include "session/rules/texts.h"
#include "core/log.h"

namespace varnel::client {
bool NetThreadState::begin_exchange() {
  if (auto* shaking = std::get_if<Phase::Handshaking>(&phase.state); shaking && shaking->handshake) {
    if (given_up.size() == kGivenUpKept) given_up.pop_front();
    given_up.push_back(std::move(shaking->handshake));
  }
  phase = begin_handshake(*net, events, proxy);
  auto* shaking = std::get_if<Phase::Handshaking>(&phase.state);
  if (!shaking) return false;
  handshake_clock.emplace(shaking->started_us);
  return true;
}

void NetThreadState::handshake_turn(uint64_t now) {
  auto* shaking = std::get_if<Phase::Handshaking>(&phase.state);
  if (!shaking || !handshake_clock) return;
  const net_rules::HandshakeTick tick = handshake_clock->tick(now);
  if (tick.resend) {
    // A refused send counts as sent: the next try comes 250 ms later.
    net->send_raw(shaking->handshake->datagram());
    shaking->last_send_us = now;
  }
  if (tick.hint) {
    shaking->hint_shown = true;
    say(net_rules::hint_text(net->conn_id().has_value(), net->addr().to_string()));
  }
}

bool NetThreadState::on_handshake_answer(core::ByteView datagram, uint64_t now) {
  auto& shaking = std::get<Phase::Handshaking>(phase.state);
  // Only an answer headed with this exchange's id can tell that it failed.
  // Answers to an exchange given up are still on their way when the next
  // one begins: were each a reason to begin again, one stray datagram would
  // keep a late host's every answer one exchange behind, for good.
  if (!shaking.handshake->answered_by(datagram)) {
    net->counters.stray_answers.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  auto done = shaking.handshake->finish(datagram, now);
  if (!done) {
    using transport::handshake::HandshakeError;
    const bool brokered = net->conn_id().has_value();
    if (const auto* version = done.error().as<HandshakeError::Version>())
      return end(net_rules::version_text(version->peer));
    if (done.error().is<HandshakeError::Refused>())
      return end(net_rules::refusal_text(brokered, identity::fingerprint(net->device_keys().public_key)));
    // A brokered session keeps the offer's connection id for every
    // exchange, so the header cannot tell a late answer to one given up
    // from a bad answer to this one; only the keys it opens under can.
    if (std::ranges::any_of(given_up, [&](const auto& earlier) { return earlier->reads(datagram); })) {
      net->counters.stray_answers.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    core::log_warn(core::logger("net"), texts::kBadHandshakeAnswer, done.error().to_string());
    return begin_exchange();
  }

  say(fmt::format(fmt::runtime(texts::kEstablished), done->opener.conn_id()));
  // Once per session: a reconnection after silence would only repeat the line.
  if (net->remember_key() && !key_remembered) {
    key_remembered = true;
    (void)identity::remember_known_host(net->address_text(), net->host_key());
  }
  net->set_sealer(std::move(done->sealer));
  feedback = {};
  phase = Phase{Phase::Established{std::move(done->opener)}};
  handshake_clock.reset();
  given_up.clear();
  extras.clear();
  last_displays.reset();
  stream_request.on_handshake();
  configured = false;
  // The new keys number their packets from the start again.
  have_max_counter = false;
  silence.heard(now);
  return true;
}

bool NetThreadState::silence_turn(uint64_t now) {
  if (!silence.silent(now)) return true;
  say(net_rules::texts::kSilentHost);
  net->clear_sealer();
  extras.clear();
  last_displays.reset();
  if (!begin_exchange()) return false;
  configured = false;
  return true;
}

}  // namespace varnel::client
