// A brokered session's path duties on the network thread: the relay when
// the server imposes it or the direct path goes quiet, paced checks of the
// direct path from the relay and the way back, and the answers to the
// host's own checks.
#include <cstdio>

#include <fmt/format.h>

#include "core/random.h"
#include "session/net_thread_state.h"
#include "session/texts.h"
#include "transport/ice.h"

namespace varnel::client {

bool NetThreadState::path_turn(uint64_t now) {
  const auto& paths = net->paths();
  if (!paths) return true;
  const net_rules::PathFacts facts{
      .force_relay = paths->force_relay && paths->force_relay->load(),
      .have_direct = paths->direct.has_value(),
      .have_relay = paths->relay.has_value(),
      .last_rx_us = silence.last_rx_us(),
  };
  switch (net_rules::path_action(path.state, facts, now, net->limits().paths)) {
    case net_rules::PathAction::kNone:
      return true;
    case net_rules::PathAction::kForceRelay:
      say(texts::kRelayForced);
      [[fallthrough]];
    case net_rules::PathAction::kFallBack:
      if (auto moved = path.switch_to(*net, *paths, true, now)) host_path = *moved;
      // The relay gets the whole silence allowance before a new exchange.
      silence.heard(now);
      return true;
    case net_rules::PathAction::kCheckDirect: {
      auto txid = core::random_array<12>();
      if (!txid) return end(texts::kRandomFatal);
      net_rules::check_sent(path.state, *txid, now);
      auto check = transport::ice::check(paths->conn_id, *txid, 0, paths->check_key);
      if (!check) return end(texts::kRandomFatal);
      net->send_raw(*check, *paths->direct);
      return true;
    }
  }
  return true;
}

void NetThreadState::on_host_check(core::ByteView datagram, const core::SocketAddr& from) {
  const auto& paths = net->paths();
  if (!paths) return;
  auto check = transport::ice::parse_check(datagram, paths->check_key);
  if (!check || check->conn_id != paths->conn_id) return;
  const core::SocketAddr source = from.normalized();
  auto response = transport::ice::check_resp(paths->conn_id, check->id, source, paths->check_key);
  if (response) net->send_raw(*response, source);
}

void NetThreadState::on_host_check_resp(core::ByteView datagram, uint64_t arrival) {
  const auto& paths = net->paths();
  if (!paths) return;
  auto response = transport::ice::parse_check_resp(datagram, paths->check_key);
  if (!response || !net_rules::check_answered(path.state, response->id)) return;
  if (auto moved = path.switch_to(*net, *paths, false, arrival)) host_path = *moved;
}

}  // namespace varnel::client
