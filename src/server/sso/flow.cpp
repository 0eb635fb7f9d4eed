/*
 * Signs a user in through an OpenID Connect provider in one blocking call, login(), which fetches
 * two JSON documents, opens a sign-in sheet, waits for its callback URL and posts the code for an
 * ID token. The small builders and parsers around it touch no network. Nothing is kept between
 * calls: the verifier, state and nonce are fresh locals of each login(). The provider's addresses
 * are checked before they are used, and the state before the code is taken. The first failing step
 * ends the sign-in with its error.
 */
#include "server/sso/flow.h"

#include <cctype>

#include <fmt/format.h>

#include "server/reader.h"
#include "server/requests.h"
#include "server/sso/sso.h"
#include "server/texts.h"
#include "core/base64.h"
#include "core/channel.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/random.h"

namespace varnel::sso::flow {

namespace {

namespace texts = server::texts;
using local_json::field;
using local_json::Presence;

std::shared_ptr<spdlog::logger> log() { return core::logger("server.sso"); }

// 32 bytes are 256 bits, which at 6 bits a character give 43 characters, the shortest verifier
// PKCE accepts. The URL-safe alphabet stays within what enc() keeps, so the value travels
// unchanged.
core::Result<std::string> random_value() {
  std::array<uint8_t, 32> bytes{};
  if (auto st = core::fill_random(bytes); !st) {
    return core::fail(texts::kRandom, st.error().one_line());
  }
  std::string out = core::base64_url_encode(bytes);
  core::cleanse(bytes);
  return out;
}

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

template <class T>
core::Result<T> get(const server::Agent& agent, std::string_view ctx, const std::string& url) {
  return server::parse<T>(ctx, agent.send({.method = "GET", .url = url}));
}

}  // namespace

// The std::type_identity argument is only a tag that picks the overload, so no AuthConfig has to
// exist.
const std::array<local_json::Field<AuthConfig>, 2>& record_fields(std::type_identity<AuthConfig>) {
  static constexpr std::array<local_json::Field<AuthConfig>, 2> kFields{{
      field<&AuthConfig::oidc_issuer>("oidc_issuer", Presence::kRequired),
      field<&AuthConfig::oidc_client_id>("oidc_client_id", Presence::kRequired),
  }};
  return kFields;
}

const std::array<local_json::Field<Discovery>, 2>& record_fields(std::type_identity<Discovery>) {
  static constexpr std::array<local_json::Field<Discovery>, 2> kFields{{
      field<&Discovery::authorization_endpoint>("authorization_endpoint", Presence::kRequired),
      field<&Discovery::token_endpoint>("token_endpoint", Presence::kRequired),
  }};
  return kFields;
}

const std::array<local_json::Field<TokenResp>, 1>& record_fields(std::type_identity<TokenResp>) {
  static constexpr std::array<local_json::Field<TokenResp>, 1> kFields{{
      field<&TokenResp::id_token>("id_token", Presence::kRequired),
  }};
  return kFields;
}

core::Status check_endpoint(std::string_view base, std::string_view endpoint) {
  if (!is_https(base) || is_https(endpoint)) return {};
  return core::fail(texts::kSsoClearEndpoint, server::shown_address(endpoint));
}

// Hashes the encoded text, not the 32 raw bytes behind it, since the provider repeats the hash on
// the code_verifier string token_form() sends.
core::Result<std::string> code_challenge(std::string_view verifier) {
  auto digest = core::sha256(core::ByteView(reinterpret_cast<const uint8_t*>(verifier.data()), verifier.size()));
  if (!digest) return std::unexpected(std::move(digest.error()));
  return core::base64_url_encode(*digest);
}

std::string authorization_url(std::string_view endpoint, std::string_view client_id, std::string_view state,
                              std::string_view nonce, std::string_view challenge) {
  std::string url(endpoint);
  url += endpoint.find('?') != std::string_view::npos ? '&' : '?';
  url += fmt::format(
      "response_type=code&client_id={}&redirect_uri={}&scope={}&state={}&nonce={}&code_challenge={}"
      "&code_challenge_method=S256",
      enc(client_id), enc(kRedirectUri), enc(kScope), enc(state), enc(nonce), enc(challenge));
  return url;
}

// The redirect_uri has to be the one authorization_url() sent, or the provider refuses the code.
// No client secret is among the fields; the verifier is what ties this request to the sign-in.
std::string token_form(std::string_view code, std::string_view client_id, std::string_view verifier) {
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", kRedirectUri}, {"client_id", client_id},
      {"code_verifier", verifier},
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += server::form_encode(name);
    out += '=';
    out += server::form_encode(value);
  }
  return out;
}

// The state is compared before error or code is looked at, so a callback from another sign-in can
// neither report a refusal nor supply a code. A repeated key gives its first value, a pair that
// does not decode counts as missing, and a callback without "?" fails on its state.
core::Result<std::string> code_from(std::string_view callback, std::string_view state) {
  const size_t mark = callback.find('?');
  const std::string_view query = mark == std::string_view::npos ? std::string_view() : callback.substr(mark + 1);
  const auto pairs = query_params(query);
  auto first = [&](std::string_view key) -> const std::string* {
    for (const auto& [k, v] : pairs) {
      if (k == key) return &v;
    }
    return nullptr;
  };
  const std::string* got_state = first("state");
  if (!got_state || *got_state != state) return core::fail(texts::kSsoOtherState);
  if (const std::string* error = first("error")) {
    const std::string* description = first("error_description");
    return core::fail(texts::kSsoRefused, *error, description ? *description : std::string());
  }
  const std::string* code = first("code");
  if (!code) return core::fail(texts::kSsoNoCode);
  return *code;
}

core::Result<Identity> login(const server::Agent& agent, std::string_view base, platform::WebAuth& sheet,
                             std::chrono::milliseconds wait) {
  auto config = get<AuthConfig>(agent, texts::kCtxAuthConfig, std::string(base) + std::string(kAuthConfigPath));
  if (!config) return std::unexpected(std::move(config.error()));
  if (config->oidc_issuer.empty() || config->oidc_client_id.empty()) return core::fail(texts::kNoSso, base);

  const std::string issuer(server::trim_server(config->oidc_issuer));
  // Checked before the fetch, because the discovery document decides where the user, the code and
  // the verifier are sent.
  if (auto st = check_endpoint(base, issuer); !st) return std::unexpected(std::move(st.error()));
  log()->debug("SSO : fournisseur {}", issuer);
  auto discovery = get<Discovery>(agent, texts::kCtxDiscovery, issuer + std::string(kDiscoveryPath));
  if (!discovery) return std::unexpected(std::move(discovery.error()));
  for (const std::string& endpoint : {discovery->authorization_endpoint, discovery->token_endpoint}) {
    if (auto st = check_endpoint(base, endpoint); !st) return std::unexpected(std::move(st.error()));
  }

  auto verifier = random_value();
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  auto challenge = code_challenge(*verifier);
  if (!challenge) return std::unexpected(std::move(challenge.error()));
  auto state = random_value();
  if (!state) return std::unexpected(std::move(state.error()));
  auto nonce = random_value();
  if (!nonce) return std::unexpected(std::move(nonce.error()));

  auto [reply_tx, reply_rx] = core::channel<platform::WebAuthResult>();
  sheet.web_auth_open(
      authorization_url(discovery->authorization_endpoint, config->oidc_client_id, *state, *nonce, *challenge),
      std::string(kCallbackScheme), platform::WebAuthReply(std::move(reply_tx)));
  log()->debug("SSO : feuille de connexion ouverte");
  auto result = reply_rx.recv_timeout(wait);
  // No answer within wait: the sheet is withdrawn, as nobody would read its reply any more. The
  // default 300,000 ms shows as 300 s.
  if (!result) {
    sheet.cancel();
    return core::fail(texts::kSsoNoReturn, std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  }
  // The outer result is the wait, the inner one the sheet's own outcome. Its text is an argument
  // of "{}" so that braces in it are not taken for placeholders.
  if (!*result) return core::fail("{}", result->error());

  auto code = code_from(**result, *state);
  if (!code) return std::unexpected(std::move(code.error()));
  log()->debug("SSO : code d'autorisation reçu");

  std::string form = token_form(*code, config->oidc_client_id, *verifier);
  auto tokens = server::parse<TokenResp>(
      texts::kCtxSsoToken, agent.send({.method = "POST", .url = discovery->token_endpoint, .form_body = form}));
  // The body holds the code and the verifier, so it is wiped before the outcome is looked at, on
  // failure as well.
  core::cleanse(std::span(reinterpret_cast<uint8_t*>(form.data()), form.size()));
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  return Identity{std::move(tokens->id_token), std::move(*nonce)};
}

}  // namespace varnel::sso::flow
