// The REST requests of the account client that need no session: the
// password login (one request, and the whole sign-in sequence), the single
// sign-on (the exchange, and the whole sequence), the device enrolment, and
// the test for a device the server no longer knows.
//
// Every JSON body is an object with its keys in byte order, pretty-printed
// with two spaces (a versioned PUT's compact), sent as "application/json;
// charset=utf-8". A device identifier in a body is the lower-case
// hyphenated UUID, or null.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/account.h"
#include "server/http.h"
#include "server/records.h"
#include "server/sso/flow.h"
#include "platform/web_auth.h"
#include "core/error.h"
#include "core/uuid.h"

namespace varnel::server {

inline constexpr std::string_view kLoginPath = "/api/v1/auth/login";
inline constexpr std::string_view kSsoExchangePath = "/api/v1/auth/oidc/exchange";
inline constexpr std::string_view kRefreshPath = "/api/v1/auth/refresh";
inline constexpr std::string_view kDevicesPath = "/api/v1/agent/devices";
inline constexpr std::string_view kMePath = "/api/v1/agent/me";
inline constexpr std::string_view kHostsPath = "/api/v1/agent/hosts";
inline constexpr std::string_view kMacrosPath = "/api/v1/agent/macros";

// Sent at enrolment.
inline constexpr std::string_view kAppVersion = "0.1.262";
inline constexpr std::string_view kOs = "ios";
inline constexpr std::string_view kRole = "app";

// A request body: keys in byte order (nlohmann::json keeps objects sorted),
// two spaces of indentation. Text that is not UTF-8 is written with U+FFFD.
[[nodiscard]] std::string json_body(const nlohmann::json& value);
// The same without any white space, for bodies that may be large (a
// versioned PUT carries the user's whole document).
[[nodiscard]] std::string compact_json_body(const nlohmann::json& value);

// The server address with every trailing "/" removed.
[[nodiscard]] std::string_view trim_server(std::string_view server);

// One POST /api/v1/auth/login, read as a TokenPair under "connexion".
[[nodiscard]] core::Result<TokenPair> login_request(const Agent& agent, std::string_view base,
                                                    std::string_view username, std::string_view password,
                                                    const std::optional<core::Uuid>& device_id);

// Enrols this device (its signing and key-exchange public keys, name and
// facts) with the access token of a first login; the account it gives is
// not saved yet.
[[nodiscard]] core::Result<Account> enroll(const Agent& agent, std::string_view base, std::string_view first_token,
                                           std::string_view username);

// The whole password sign-in: a first login, then a second one with the
// stored device when the account file is for this server and user (a
// device the server no longer knows is enrolled again, with a line on
// standard output), otherwise an enrolment and a login with the new device.
// On success "session.key" holds the last refresh token and then
// "account.json" the account; on failure both stay as they were.
[[nodiscard]] core::Result<Account> login(std::string_view server, std::string_view username,
                                          std::string_view password, HttpOptions options = {});

// One POST /api/v1/auth/oidc/exchange of a single sign-on identity, read
// as a TokenPair under "échange SSO".
[[nodiscard]] core::Result<TokenPair> sso_exchange(const Agent& agent, std::string_view base,
                                                   const sso::flow::Identity& identity,
                                                   const std::optional<core::Uuid>& device_id);

struct SsoOptions {
  HttpOptions http{};
  std::chrono::milliseconds sheet_wait = sso::flow::kSheetWait;
};

// The single sign-on: the provider's sign-in in `sheet`, an exchange
// without a device, the user name from /api/v1/agent/me, then the same
// sequence as the password sign-in with the exchange in place of the
// password login. A failure changes no file.
[[nodiscard]] core::Result<Account> login_sso(std::string_view server, platform::WebAuth& sheet = platform::web_auth(),
                                              SsoOptions options = {});

// Whether a login error says the server no longer knows this device.
[[nodiscard]] bool is_device_gone(const core::Error& error);

}  // namespace varnel::server
