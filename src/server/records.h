// The records the account server sends, read by server::parse. Each may
// also arrive as a JSON array of its values in the order listed here.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "store/local_json.h"
#include "core/uuid.h"

namespace varnel::server {

// The answer of a login, a single sign-on exchange and a refresh. The
// refresh token may be empty; the login sequences refuse an empty one.
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

// The answer of a device enrolment.
struct RegisterResp {
  core::Uuid device_id;        // this device's identifier from now on
  std::string server_sign_pk;  // kept in the account, not interpreted
};

// The answer of GET /api/v1/agent/me.
struct Me {
  std::string username;
};

// What a host announced about waking it; every field has a default.
struct WakeStatus {
  bool available = false;
  std::optional<bool> wol;           // none: unknown
  std::optional<bool> fast_startup;  // none: unknown
  std::vector<std::string> nics;
  friend bool operator==(const WakeStatus&, const WakeStatus&) = default;
};

// One host of the user's host list.
struct HostSummary {
  core::Uuid id;
  std::string name;
  std::string owner;
  bool online = false;
  std::optional<WakeStatus> wake;  // absent or null: no wake information
  bool can_power = false;
  friend bool operator==(const HostSummary&, const HostSummary&) = default;
};

// A UUID in any of the usual text forms: hyphenated, 32 hex digits, in
// braces, or after "urn:uuid:"; hex digits in either case.
[[nodiscard]] std::optional<core::Uuid> parse_uuid_text(std::string_view text);
// A JSON string holding such a UUID.
[[nodiscard]] core::Result<core::Uuid> read_uuid(const local_json::Value& value);

const std::array<local_json::Field<TokenPair>, 2>& record_fields(std::type_identity<TokenPair>);
const std::array<local_json::Field<RegisterResp>, 2>& record_fields(std::type_identity<RegisterResp>);
const std::array<local_json::Field<Me>, 1>& record_fields(std::type_identity<Me>);
const std::array<local_json::Field<WakeStatus>, 4>& record_fields(std::type_identity<WakeStatus>);
const std::array<local_json::Field<HostSummary>, 6>& record_fields(std::type_identity<HostSummary>);

}  // namespace varnel::server
