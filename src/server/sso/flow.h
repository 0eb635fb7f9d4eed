// Single sign-on through the identity provider the account server names
// (OpenID Connect, authorization code with PKCE S256): the server's
// configuration, the provider's discovery document, the sign-in sheet
// opened on the authorization URL, the redirect back checked against its
// state, and the code exchanged for an ID token.
//
// The verifier, state and nonce are each 32 random bytes in URL-safe Base64
// without padding. The verifier only ever goes to the token endpoint; the
// nonce comes back with the ID token for the account server's exchange.
// Neither tokens, code, verifier nor callback URL are logged or put in an
// error text.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>

#include "server/http.h"
#include "store/local_json.h"
#include "platform/web_auth.h"
#include "core/error.h"

namespace varnel::sso::flow {

inline constexpr std::string_view kAuthConfigPath = "/api/v1/auth/config";
inline constexpr std::string_view kDiscoveryPath = "/.well-known/openid-configuration";
inline constexpr std::string_view kRedirectUri = "varnel://oidc/callback";
inline constexpr std::string_view kCallbackScheme = "varnel";
inline constexpr std::string_view kScope = "openid profile email groups";
inline constexpr std::chrono::milliseconds kSheetWait{300'000};

// GET /api/v1/auth/config; an empty field means no single sign-on.
struct AuthConfig {
  std::string oidc_issuer;
  std::string oidc_client_id;
};

struct Discovery {
  std::string authorization_endpoint;
  std::string token_endpoint;
};

struct TokenResp {
  std::string id_token;
};

// What a sign-in gives, for the account server's exchange.
struct Identity {
  std::string id_token;
  std::string nonce;
};

const std::array<local_json::Field<AuthConfig>, 2>& record_fields(std::type_identity<AuthConfig>);
const std::array<local_json::Field<Discovery>, 2>& record_fields(std::type_identity<Discovery>);
const std::array<local_json::Field<TokenResp>, 1>& record_fields(std::type_identity<TokenResp>);

// URL-safe Base64 without padding of the SHA-256 of the verifier's text.
[[nodiscard]] core::Result<std::string> code_challenge(std::string_view verifier);

// The endpoint, then "&" when it already holds a "?" (else "?"), then the
// request's parameters, each value through sso::enc.
[[nodiscard]] std::string authorization_url(std::string_view endpoint, std::string_view client_id,
                                            std::string_view state, std::string_view nonce, std::string_view challenge);

// The code exchange's form body.
[[nodiscard]] std::string token_form(std::string_view code, std::string_view client_id, std::string_view verifier);

// The authorization code of a callback URL whose state must be `state`.
[[nodiscard]] core::Result<std::string> code_from(std::string_view callback, std::string_view state);

// Whether a single sign-on endpoint (the issuer, the authorization or the
// token endpoint) may serve the account server at `base`: behind an https
// server every one must be https too, or the provider's page, the code,
// the verifier and the ID token would cross the network in the clear. An
// http server (a test server on the device itself) takes either.
[[nodiscard]] core::Status check_endpoint(std::string_view base, std::string_view endpoint);

// The whole sign-in against the server at `base` (trailing "/" removed),
// the sheet given by `sheet`, waiting for it at most `wait`.
[[nodiscard]] core::Result<Identity> login(const server::Agent& agent, std::string_view base, platform::WebAuth& sheet,
                                           std::chrono::milliseconds wait = kSheetWait);

}  // namespace varnel::sso::flow
