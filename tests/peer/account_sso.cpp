/*
 * Answers the HTTP requests of an OpenID Connect sign-in with PKCE out of in-memory maps. handle()
 * takes the lock, splits the target into path and query, and passes the request to authorize(),
 * hop() or token(), which run under that lock. authorize() files a grant under a new code, token()
 * spends the code and files an ID token carrying the same nonce, and user_of() later matches that
 * token with its nonce. When hops are set, the final location waits in pending_ while hop() counts
 * down to it.
 */
#include "peer/account_sso.h"

#include <cctype>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/crypto.h"
#include "core/random.h"

namespace varnel::peer {

namespace {

using nlohmann::json;

constexpr std::string_view kRedirectUri = "varnel://oidc/callback";
constexpr std::string_view kScope = "openid profile email groups";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

ProviderAnswer json_answer(int status, const json& body) { return {status, body.dump(), "application/json", {}, {}}; }
ProviderAnswer invalid_grant() { return json_answer(400, json{{"error", "invalid_grant"}}); }
ProviderAnswer bad_request(std::string why) { return {400, std::move(why), "text/plain", {}, {}}; }
ProviderAnswer redirect(std::string location) { return {302, {}, {}, std::move(location), {}}; }

// The value of one hexadecimal digit, or -1 for any other character, which decode() takes as a bad
// escape.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form and query decoding, lenient: a bad escape stays as it is.
std::string decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // "a+b%2Fc" gives "a b/c"; a "%" without two hex digits after it, as in "%zz" or a final "%2",
    // is copied as it stands.
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits on "&" before decoding, so an escaped "&" or "=" stays inside its value. For "a=1&&b" the
// result is a="1" and b="": empty pieces are skipped and a name without "=" gets an empty value.
std::map<std::string, std::string> params_of(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // The bound includes size() because start may land there after a trailing "&"; the last piece
  // then sets start to size() + 1, which ends the loop.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    // emplace keeps the first value when a name is repeated.
    out.emplace(decode(piece.substr(0, eq)), eq == std::string_view::npos ? "" : decode(piece.substr(eq + 1)));
  }
  return out;
}

std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that those above 0x7F are valid for isalnum and give a
  // shift of 0 to 15 as index: "é" in UTF-8 becomes "%C3%A9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string random_text(std::string_view prefix) {
  auto bytes = core::random_bytes(18);
  return std::string(prefix) + (bytes ? core::base64_url_encode(*bytes) : std::string("x"));
}

}  // namespace

IdentityProvider::IdentityProvider(std::string base, std::string username)
    : base_(std::move(base)), username_(std::move(username)) {}

void IdentityProvider::set_issuer(IssuerForm form) {
  std::lock_guard lock(mutex_);
  issuer_ = form;
}
void IdentityProvider::set_tenant_query(bool on) {
  std::lock_guard lock(mutex_);
  tenant_ = on;
}
void IdentityProvider::set_authorize_reply(AuthorizeReply reply) {
  std::lock_guard lock(mutex_);
  reply_ = reply;
}
void IdentityProvider::set_intermediate_hops(int hops) {
  std::lock_guard lock(mutex_);
  hops_ = hops;
}

// The mutex isn't recursive, so nothing called from here may use the switches or user_of(), which
// lock it themselves.
std::optional<ProviderAnswer> IdentityProvider::handle(const ProviderRequest& request) {
  std::lock_guard lock(mutex_);
  const size_t mark = request.target.find('?');
  const std::string path = request.target.substr(0, mark);
  const std::string query = mark == std::string::npos ? std::string() : request.target.substr(mark + 1);
  const bool get = request.method == "GET";
  if (path == "/api/v1/auth/config" && get) {
    // Only the configuration follows the issuer switch. The discovery document below names the
    // plain "/idp" form whatever is set here, so with a trailing slash the two strings differ.
    std::string issuer = issuer_ == IssuerForm::kEmpty ? "" : base_ + "/idp";
    if (issuer_ == IssuerForm::kTrailingSlash) issuer += "/";
    return json_answer(200, json{{"oidc_client_id", kOidcClientId}, {"oidc_issuer", issuer}});
  }
  if (path == "/idp/.well-known/openid-configuration" && get) {
    return json_answer(200, json{{"issuer", base_ + "/idp"},
                                 {"authorization_endpoint", base_ + "/idp/authorize" + (tenant_ ? "?tenant=t" : "")},
                                 {"token_endpoint", base_ + "/idp/token"},
                                 {"jwks_uri", base_ + "/idp/jwks"},
                                 {"response_types_supported", json::array({"code"})}});
  }
  if (path == "/idp/authorize" && get) return authorize(query);
  if (path == "/idp/hop" && get) return hop(query, request.cookie);
  if (path == "/idp/token" && request.method == "POST") return token(request);
  return std::nullopt;
}

ProviderAnswer IdentityProvider::authorize(const std::string& query) {
  auto p = params_of(query);
  // Tests for the key first, so that a missing parameter is not taken for an empty one and not
  // added to the map.
  auto is = [&](const char* key, std::string_view value) { return p.count(key) && p[key] == value; };
  // An S256 challenge is a 32-byte digest in unpadded base64url, hence 43 characters. State and
  // nonce may hold anything but must not be empty; operator[] yields an empty string for a missing
  // one, so both cases are refused alike.
  if (!is("response_type", "code") || !is("client_id", kOidcClientId) || !is("redirect_uri", kRedirectUri) ||
      !is("scope", kScope) || !is("code_challenge_method", "S256") || p["state"].empty() || p["nonce"].empty() ||
      p["code_challenge"].size() != 43 || (tenant_ && !is("tenant", "t"))) {
    return bad_request("paramètres d'autorisation invalides");
  }
  // params_of() decoded the state, so it is escaped again before it goes into a location.
  const std::string state = escape(p["state"]);
  std::string final_location = std::string(kRedirectUri) + "?";
  switch (reply_) {
    case AuthorizeReply::kSignInPage:
      return {200, "<html><body><form>Identifiant, mot de passe</form></body></html>", "text/html", {}, {}};
    case AuthorizeReply::kDenied:
      final_location += "error=access_denied&error_description=refus%C3%A9+par+l%27utilisateur&state=" + state;
      break;
    case AuthorizeReply::kNoCode:
      final_location += "state=" + state;
      break;
    // Both cases issue a real code that token() will accept; they differ only in the state sent
    // back with it.
    case AuthorizeReply::kCode:
    case AuthorizeReply::kOtherState: {
      const std::string code = random_text("code-");
      codes_[code] = Grant{p["code_challenge"], p["nonce"], false};
      final_location +=
          "code=" + escape(code) + "&state=" + (reply_ == AuthorizeReply::kOtherState ? std::string("autre") : state);
      break;
    }
  }
  // Denied and code-less answers also pass through the hops, since only final_location differs by
  // now; the sign-in page has already returned.
  if (hops_ <= 0) return redirect(final_location);
  const std::string id = random_text("h");
  pending_[id] = final_location;
  // One session value is kept for the whole provider, so a new authorization with hops replaces
  // the one that earlier chains were given.
  cookie_ = random_text("s");
  // The location is relative and resolves against /idp/authorize to /idp/hop. With 2 hops the
  // client gets left=1 here, left=0 from the first hop and the final location from the second.
  ProviderAnswer answer = redirect("hop?id=" + id + "&left=" + std::to_string(hops_ - 1));
  answer.set_cookie = "idp_session=" + cookie_ + "; Path=/idp; HttpOnly";
  return answer;
}

ProviderAnswer IdentityProvider::hop(const std::string& query, const std::string& cookie) {
  auto p = params_of(query);
  auto it = pending_.find(p["id"]);
  // The cookie header may carry other cookies too, so the session is searched for within it.
  if (it == pending_.end() || cookie.find("idp_session=" + cookie_) == std::string::npos) {
    return bad_request("session du fournisseur absente");
  }
  // A missing or non-numeric count reads as 0 and leads straight to the final location.
  const int left = std::atoi(p["left"].c_str());
  if (left <= 0) return redirect(it->second);
  return redirect("/idp/hop?id=" + it->first + "&left=" + std::to_string(left - 1));
}

ProviderAnswer IdentityProvider::token(const ProviderRequest& request) {
  // The comparison is exact: a type followed by "; charset=utf-8" is refused too.
  if (request.content_type != kFormType) return invalid_grant();
  auto p = params_of(request.body);
  auto grant = codes_.find(p["code"]);
  if (p["grant_type"] != "authorization_code" || grant == codes_.end() || grant->second.used ||
      p["redirect_uri"] != kRedirectUri || p["client_id"] != kOidcClientId) {
    return invalid_grant();
  }
  // The code is spent before the verifier is checked, so a wrong verifier uses it up as well. A
  // wrong redirect_uri or client_id is refused above and leaves it usable.
  grant->second.used = true;
  const std::string& verifier = p["code_verifier"];
  auto digest = core::sha256(core::ByteView(reinterpret_cast<const uint8_t*>(verifier.data()), verifier.size()));
  // PKCE's S256 rule: the base64url of the verifier's SHA-256 must equal the challenge filed with
  // the code.
  if (!digest || core::base64_url_encode(*digest) != grant->second.challenge) return invalid_grant();
  const std::string id_token = random_text("idt-");
  id_tokens_[id_token] = IdToken{username_, grant->second.nonce};
  return json_answer(200, json{{"access_token", random_text("pat-")},
                               {"id_token", id_token},
                               {"token_type", "Bearer"},
                               {"expires_in", 300}});
}

// An unknown token and a wrong nonce give the same empty result. The lookup consumes nothing, so a
// token can be presented again.
std::optional<std::string> IdentityProvider::user_of(const std::string& id_token, const std::string& nonce) const {
  std::lock_guard lock(mutex_);
  auto it = id_tokens_.find(id_token);
  if (it == id_tokens_.end() || it->second.nonce != nonce) return std::nullopt;
  return it->second.username;
}

}  // namespace varnel::peer
