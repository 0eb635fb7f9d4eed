// The test account server's single sign-on: its configuration
// (/api/v1/auth/config), the identity provider it names, served under /idp
// on the same port (discovery, authorization, token), and the provider's ID
// tokens that the server's exchange accepts.
//
// The provider signs in one user without a page: its authorization
// endpoint checks every parameter, keeps the code's challenge and nonce and
// redirects to "varnel://oidc/callback?code=...&state=...". Switches make it
// refuse, answer another state or no code, pass through intermediate
// redirects (which need the cookie it set), or show a sign-in page. Its
// token endpoint takes a form, each code once, and checks the S256
// challenge; anything else is 400 {"error": "invalid_grant"}.
//
// Called on the server's thread under the server's lock; the switches are
// safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::peer {

inline constexpr std::string_view kOidcClientId = "varnel-ios";

enum class IssuerForm {
  kPlain,          // "{base}/idp"
  kTrailingSlash,  // "{base}/idp/"
  kEmpty,          // "": no single sign-on
};

enum class AuthorizeReply {
  kCode,        // code and state
  kDenied,      // error=access_denied with a description
  kOtherState,  // a code with another state
  kNoCode,      // only the state
  kSignInPage,  // 200 and a page that needs a user
};

struct ProviderAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string location;    // sent as Location when not empty
  std::string set_cookie;  // sent as Set-Cookie when not empty
};

struct ProviderRequest {
  std::string method;
  std::string target;
  std::string body;
  std::string content_type;
  std::string cookie;
};

class IdentityProvider {
 public:
  // `base`: "http://127.0.0.1:<port>"; `username`: the user it signs in.
  IdentityProvider(std::string base, std::string username);

  void set_issuer(IssuerForm form);
  // The discovered authorization endpoint carries "?tenant=t", which the
  // endpoint then requires.
  void set_tenant_query(bool on);
  void set_authorize_reply(AuthorizeReply reply);
  // Relative redirects the authorization passes through first.
  void set_intermediate_hops(int hops);

  // Answers the configuration and everything under /idp; none for any
  // other path.
  std::optional<ProviderAnswer> handle(const ProviderRequest& request);

  // The user an ID token of this provider names, when it was issued for
  // this nonce.
  std::optional<std::string> user_of(const std::string& id_token, const std::string& nonce) const;

 private:
  struct Grant {
    std::string challenge;
    std::string nonce;
    bool used = false;
  };
  struct IdToken {
    std::string username;
    std::string nonce;
  };

  ProviderAnswer authorize(const std::string& query);
  ProviderAnswer hop(const std::string& query, const std::string& cookie);
  ProviderAnswer token(const ProviderRequest& request);

  const std::string base_;
  const std::string username_;
  mutable std::mutex mutex_;
  IssuerForm issuer_ = IssuerForm::kPlain;
  bool tenant_ = false;
  AuthorizeReply reply_ = AuthorizeReply::kCode;
  int hops_ = 0;
  std::map<std::string, Grant> codes_;
  std::map<std::string, IdToken> id_tokens_;
  // Intermediate redirects: the final location each leads to.
  std::map<std::string, std::string> pending_;
  std::string cookie_;
};

}  // namespace varnel::peer
