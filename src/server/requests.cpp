/*
 * Builds and sends the requests that sign a user in, and runs the whole sign-in for a password or
 * a single sign-on. Both start with a login that names no device, then hand its access token and a
 * callback that repeats the login to finish_login. That step picks the stored device or enrols a
 * new one, logs in again under its identifier, and only then writes the refresh token and the
 * account. Answers go through parse, so a failure comes back as an error headed by the operation's
 * context.
 */
#include "server/requests.h"

#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "store/identity.h"
#include "server/reader.h"
#include "server/session.h"
#include "server/signing.h"
#include "server/texts.h"
#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/crypto.h"

namespace varnel::server {

namespace {

nlohmann::json device_json(const std::optional<core::Uuid>& id) {
  return id ? nlohmann::json(id->to_string()) : nlohmann::json(nullptr);
}

std::string url_of(std::string_view base, std::string_view path) {
  std::string url(base);
  url += path;
  return url;
}

}  // namespace

std::string json_body(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_json_body(const nlohmann::json& value) {
  // An indent of -1 makes dump write everything on one line.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view trim_server(std::string_view server) {
  while (server.ends_with('/')) server.remove_suffix(1);
  return server;
}

core::Result<TokenPair> login_request(const Agent& agent, std::string_view base, std::string_view username,
                                      std::string_view password, const std::optional<core::Uuid>& device_id) {
  nlohmann::json body = nlohmann::json::object();
  body["device_id"] = device_json(device_id);
  body["password"] = std::string(password);
  body["username"] = std::string(username);
  std::string text = json_body(body);
  const std::string url = url_of(base, kLoginPath);
  auto outcome = agent.send({.method = "POST", .url = url, .json_body = text});
  // The serialized text holds the password, so it is overwritten as soon as send has returned,
  // whatever the outcome; text is left non-const for this.
  core::cleanse(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  return parse<TokenPair>(texts::kCtxLogin, outcome);
}

core::Result<Account> enroll(const Agent& agent, std::string_view base, std::string_view first_token,
                             std::string_view username) {
  auto signing = sign_key();
  if (!signing) return std::unexpected(std::move(signing.error()));
  // Only the public halves go into the request, so both private parts are wiped before anything
  // else can fail or return.
  core::cleanse(signing->seed);
  auto exchange = identity::device_keypair();
  if (!exchange) return std::unexpected(std::move(exchange.error()));
  core::cleanse(exchange->private_key);

  nlohmann::json body = nlohmann::json::object();
  body["app_version"] = std::string(kAppVersion);
  body["dh_pk"] = core::base64_encode(exchange->public_key);
  const auto& machine = identity::machine_id();
  // A missing machine identifier is sent as null; the key itself stays in the body.
  body["machine_id"] = machine ? nlohmann::json(*machine) : nlohmann::json(nullptr);
  body["name"] = identity::device_name();
  body["os"] = std::string(kOs);
  body["os_version"] = "";
  body["role"] = std::string(kRole);
  body["sign_pk"] = core::base64_encode(signing->public_key);
  const std::string text = json_body(body);

  const std::string url = url_of(base, kDevicesPath);
  auto answer = parse<RegisterResp>(texts::kCtxEnroll,
                                    agent.send({.method = "POST", .url = url, .bearer = first_token, .json_body = text}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return Account{std::string(base), std::string(username), answer->device_id, std::move(answer->server_sign_pk)};
}

namespace {

// A login request naming the device, or none: the password login or the
// single sign-on exchange.
using DeviceLogin = std::function<core::Result<TokenPair>(const std::optional<core::Uuid>&)>;

// What follows the first login of either sign-in: a second one with the
// stored device when the account file is for this server and user (a device
// the server no longer knows is enrolled again, with a line on standard
// output), otherwise an enrolment and a login with the new device; then the
// refresh token and the account are stored.
core::Result<Account> finish_login(const Agent& agent, std::string_view base, std::string_view first_token,
                                   std::string_view username, const DeviceLogin& login_with) {
  // Enrols anew and signs in with the new device.
  auto enrol_and_login = [&]() -> core::Result<std::pair<Account, TokenPair>> {
    // first_token serves only to authorize the enrolment. The tokens that are kept come from the
    // login that names the new device.
    auto fresh = enroll(agent, base, first_token, username);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    auto tokens = login_with(fresh->device_id);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    return std::pair{std::move(*fresh), std::move(*tokens)};
  };

  // The stored device is presented again only to the server and user it
  // was enrolled with.
  auto last = [&]() -> core::Result<std::pair<Account, TokenPair>> {
    auto stored = Account::load();
    if (!stored || stored->server != base || stored->username != username) return enrol_and_login();
    auto second = login_with(stored->device_id);
    if (second) return std::pair{std::move(*stored), std::move(*second)};
    // Only a device the server has dropped is replaced. Another failure, such as an unreachable
    // server, ends the sign-in here without enrolling a further device.
    if (!is_device_gone(second.error())) return std::unexpected(std::move(second.error()));
    fmt::print(stdout, "{}\n", fmt::format(texts::kReEnrolling, stored->device_id.to_string()));
    // Flushed so that the line shows before the enrolment's requests, even when standard output is
    // buffered.
    std::fflush(stdout);
    return enrol_and_login();
  }();
  if (!last) return std::unexpected(std::move(last.error()));

  auto& [account, tokens] = *last;
  // Checked before the first write, so a login without a refresh token leaves both files
  // untouched.
  if (tokens.refresh_token.empty()) return core::fail(texts::kNoRefreshToken);
  auto written = identity::write_secret(kSessionKeyFile, core::as_bytes(tokens.refresh_token));
  if (!written) return std::unexpected(std::move(written.error()));
  // Saved only once the key is written: if write_secret fails, the account file is not touched.
  if (auto saved = account.save(); !saved) return std::unexpected(std::move(saved.error()));
  // account is a structured binding into last, not a local variable, so without std::move it would
  // be copied.
  return std::move(account);
}

}  // namespace

core::Result<Account> login(std::string_view server, std::string_view username, std::string_view password,
                            HttpOptions options) {
  const std::string_view base = trim_server(server);
  const Agent agent = http(options);

  auto first = login_request(agent, base, username, password, std::nullopt);
  if (!first) return std::unexpected(std::move(first.error()));
  // The callback captures by reference, which holds because finish_login calls it only before
  // returning.
  return finish_login(agent, base, first->access_token, username, [&](const std::optional<core::Uuid>& device) {
    return login_request(agent, base, username, password, device);
  });
}

// One identity may be exchanged up to three times in a sign-in: without a device, with the stored
// device, and with a new one if the stored one is gone.
core::Result<TokenPair> sso_exchange(const Agent& agent, std::string_view base, const sso::flow::Identity& identity,
                                     const std::optional<core::Uuid>& device_id) {
  nlohmann::json body = nlohmann::json::object();
  body["device_id"] = device_json(device_id);
  body["id_token"] = identity.id_token;
  body["nonce"] = identity.nonce;
  std::string text = json_body(body);
  const std::string url = url_of(base, kSsoExchangePath);
  auto outcome = agent.send({.method = "POST", .url = url, .json_body = text});
  core::cleanse(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  return parse<TokenPair>(texts::kCtxSsoExchange, outcome);
}

core::Result<Account> login_sso(std::string_view server, platform::WebAuth& sheet, SsoOptions options) {
  const std::string_view base = trim_server(server);
  const Agent agent = http(options.http);

  auto identity = sso::flow::login(agent, base, sheet, options.sheet_wait);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto first = sso_exchange(agent, base, *identity, std::nullopt);
  if (!first) return std::unexpected(std::move(first.error()));
  const std::string me_url = url_of(base, kMePath);
  // The user name comes from the server here, as none was typed; finish_login compares it with the
  // stored account and enrols under it.
  auto me = parse<Me>(texts::kCtxAccount, agent.send({.method = "GET", .url = me_url, .bearer = first->access_token}));
  if (!me) return std::unexpected(std::move(me.error()));
  return finish_login(agent, base, first->access_token, me->username, [&](const std::optional<core::Uuid>& device) {
    return sso_exchange(agent, base, *identity, device);
  });
}

// Goes by wording, not by status: failed_answer puts the server's own message into the error, and
// this looks for either known phrase in it. Changing those two texts, or dropping the message from
// the error, would stop the re-enrolment in finish_login.
bool is_device_gone(const core::Error& error) {
  const std::string text = error.one_line();
  return text.find(texts::kDeviceRevoked) != std::string::npos ||
         text.find(texts::kDeviceUnknown) != std::string::npos;
}

}  // namespace varnel::server
