// The account session: the stored account, the HTTP agent, the device
// signing key and the cached access token through which every
// authenticated request goes. Shared between threads behind a shared_ptr.
//
// The cached token is used while it is under 480 s old by both the
// monotonic clock and the wall clock (a clock read earlier than when the
// token came counts as no time passed); otherwise the session refreshes it:
// it signs the refresh token kept sealed in "session.key", sends it, and
// stores the rotated refresh token that comes back, so the next refresh
// presents that one.
//
// A refresh runs under the session's mutex (threads of one session wait and
// then find the fresh token) and then under an exclusive flock on
// "session.lock" held from before reading "session.key" until the rotated
// token is stored: separate sessions, in this process or another, refresh
// one after the other and each presents the token the previous one stored.
// flock rather than fcntl locks, because fcntl locks belong to the process
// and would not keep two sessions of one process apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/account.h"
#include "server/http.h"
#include "server/reader.h"
#include "server/requests.h"
#include "server/texts.h"
#include "core/crypto.h"
#include "core/error.h"

namespace varnel::server {

inline constexpr std::string_view kSessionKeyFile = "session.key";
inline constexpr std::string_view kSessionLockFile = "session.lock";
inline constexpr std::chrono::seconds kTokenFreshFor{480};

// The two clocks that judge a cached token's age; tests put their own.
struct Clocks {
  // Does not advance while the device sleeps.
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // Milliseconds since the Unix epoch.
  std::function<uint64_t()> wall_ms;
};
[[nodiscard]] Clocks system_clocks();

struct SessionOptions {
  HttpOptions http{};
  Clocks clocks = system_clocks();
};

// One cached access token.
struct Access {
  std::string token;
  std::chrono::steady_clock::time_point obtained;
  uint64_t obtained_wall_ms = 0;
};

// What put_versioned gives: the write was stored (the record is the
// server's answer), or the server answered 409 because of a concurrent
// write (the record is the server's current document).
template <class T>
struct [[nodiscard]] Put {
  enum class Kind { kStored, kConflict };
  Kind kind;
  T record;
};

class Session {
 public:
  // Loads the account, builds the agent and loads the signing key; sends
  // nothing. The token cache starts empty.
  [[nodiscard]] static core::Result<std::shared_ptr<Session>> open(SessionOptions options = {});

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Account& account() const { return account_; }
  const Agent& agent() const { return agent_; }

  // The cached token while fresh, else a signed refresh.
  [[nodiscard]] core::Result<std::string> access_token();
  // Forgets the cached token, so the next access_token refreshes.
  void invalidate();

  // GET of the server's base followed by `path`, with one new token and one
  // repeat after a 401; the answer is read with `path` as context word.
  template <class T>
  [[nodiscard]] core::Result<T> get(std::string_view path) {
    auto outcome = authorized(path, std::nullopt);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return parse<T>(path, *outcome);
  }

  // PUT of `value` as a compact JSON body, with the same 401 repeat; a 409
  // gives the server's current document as a conflict.
  template <class T>
  [[nodiscard]] core::Result<Put<T>> put_versioned(std::string_view path, const nlohmann::json& value) {
    return put_versioned_text<T>(path, compact_json_body(value));
  }
  // The same with the body already written (by compact_json_body), for a
  // caller that weighs it first.
  template <class T>
  [[nodiscard]] core::Result<Put<T>> put_versioned_text(std::string_view path, const std::string& body) {
    auto outcome = authorized(path, body);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (*outcome && (*outcome)->status == 409) {
      auto current = read_record<T>(texts::kUnexpectedConflict, path, **outcome);
      if (!current) return std::unexpected(std::move(current.error()));
      return Put<T>{Put<T>::Kind::kConflict, std::move(*current)};
    }
    auto stored = parse<T>(path, *outcome);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return Put<T>{Put<T>::Kind::kStored, std::move(*stored)};
  }

  // Single requests with a given token and full URL, no retry: the layer
  // beneath get and put_versioned.
  [[nodiscard]] Outcome raw_get(std::string_view url, std::string_view token) const;
  [[nodiscard]] Outcome raw_put(std::string_view url, std::string_view token, std::string_view json) const;

 private:
  Session(Account account, Agent agent, core::Ed25519Keypair key, Clocks clocks);

  bool fresh(const Access& access) const;
  core::Result<std::string> refresh();
  // A GET (no body) or a PUT of `put_body`, sent with a token and once more
  // with a new token after a 401.
  core::Result<Outcome> authorized(std::string_view path, std::optional<std::string_view> put_body);

  Account account_;
  Agent agent_;
  core::Ed25519Keypair key_;
  Clocks clocks_;
  std::mutex mu_;
  std::optional<Access> access_;
};

}  // namespace varnel::server
