// The brokered session that the standalone test account server offers for
// the standalone test host (scripts/run): both programs take these values,
// as a real host and server agree on them through the server. The host
// checks the ticket and answers connectivity checks under the key; the
// server lists the host online and offers it at the address and public key
// given on its command line, without a relay.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/bytes.h"
#include "core/socket_addr.h"
#include "peer/broker.h"
#include "transport/ice.h"

namespace varnel::peer::run_session {

inline constexpr const char* kHostId = "4d0c2a6e-1b7f-4e5a-9c3d-0000000047a0";
inline constexpr const char* kHostName = "host de test";
inline constexpr const char* kSessionId = "0189b3c2-7d4e-7a1b-9c3d-0000000047a0";
inline constexpr uint64_t kConnId = 0x5e5510a00047a0;

inline core::Bytes ticket() { return core::Bytes{0x56, 0x61, 0x72, 0x6e}; }
inline transport::ice::CheckKey check_key() {
  transport::ice::CheckKey key;
  key.fill(0x5a);
  return key;
}

// The account's host list: the test host, online, owned by alice.
inline nlohmann::json host_list() {
  return nlohmann::json::array({{{"id", kHostId},
                                 {"name", kHostName},
                                 {"owner", "alice"},
                                 {"online", true},
                                 {"wake", nullptr},
                                 {"can_power", false}}});
}

// The broker's answer to a request for the host: an offer for its public
// key (Base64) and its address as its one candidate.
inline BrokerScript offering(const core::SocketAddr& addr, const std::string& public_key) {
  BrokerScript script;
  script.offer = {
      {"session_id", kSessionId},
      {"conn_id", fmt::format("{:016x}", kConnId)},
      {"role", "client"},
      {"peer", {{"name", kHostName}, {"dh_pk", public_key}}},
      {"ticket", core::base64_encode(ticket())},
      {"check_key", core::base64_encode(check_key())},
  };
  // A host candidate's priority: type 126, local preference 65000 (IPv4)
  // or 65535, component 255.
  const uint32_t local = addr.is_v6() ? 65535 : 65000;
  script.host_candidates = {{{"type", "host"},
                             {"proto", "udp"},
                             {"addr", addr.to_string()},
                             {"priority", (126u << 24) + (local << 8) + 255}}};
  return script;
}

}  // namespace varnel::peer::run_session
