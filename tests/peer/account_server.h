// The test account server: the REST side of the account service, served
// over plain HTTP on 127.0.0.1 at a free port, so that the account client is
// tested against an independent peer rather than a mock.
//
// It keeps users, enrolled devices, access and refresh tokens and one macro
// document per user in memory. Password login follows the device rules
// (a revoked or forgotten device is refused with "appareil révoqué" /
// "appareil inconnu"); enrolment records what the device sent; the refresh
// checks the device's Ed25519 signature over the proof, the time window and
// that each refresh token is presented only once. Switches make the next
// matching requests fail in a chosen way. Every request is recorded as it
// arrived, for byte-exact checks.
//
// The signalling WebSocket and single sign-on are served on the same port
// and thread (peer/account_signal.h, peer/account_sso.h).
//
// Everything runs on one thread started by start() and stopped by stop() or
// the destructor. All public calls are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace varnel::peer {

struct AccountUser {
  std::string username;
  std::string password;
};

struct AccountServerConfig {
  std::vector<AccountUser> users{{"alice", "motdepasse"}, {"bob", "motdepasse"}};
  // How long an access token is accepted after it was issued.
  std::chrono::seconds access_ttl{60};
  // A refresh is accepted when |server wall clock - ts| is at most this.
  std::chrono::milliseconds refresh_window{300'000};
  // The server's wall clock in milliseconds since the Unix epoch; the
  // system clock when empty. Tests that inject the client's wall clock set
  // this to the same source so the refresh window still holds.
  std::function<uint64_t()> wall_clock_ms;
};

// The 17 ASCII bytes that start every refresh proof; the client signs
// label || refresh token bytes || ts (u64 little-endian).
inline constexpr std::string_view kRefreshProofLabel = "varnel-refresh-v1";

// One request as it arrived: the body byte for byte and the header fields
// in their order (names as sent).
struct RecordedRequest {
  std::string method;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first field of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
  std::string content_type() const { return header("Content-Type"); }
  std::string authorization() const { return header("Authorization"); }
};

enum class FailureMode {
  // Answers `status` with `body` and `content_type` instead of handling.
  Status,
  // Waits `delay`, then handles the request normally.
  Late,
  // Sends the status line, headers announcing `body`'s full length and only
  // the first half of `body` (at least one byte short), then closes. An
  // empty `body` stands for a short JSON object.
  CloseMidBody,
  // Answers `status` with a body of 10 MiB + 1 bytes ("a" repeated).
  HugeBody,
  // Answers `status` with a body that is not UTF-8 (a JSON-looking object
  // holding bytes 0xC3 0x28 and 0xFF).
  NonUtf8Body,
  // Answers 200 with a JSON body that is no record of any endpoint
  // ({"inattendu": true}), or `body` when it is not empty.
  UnexpectedJson,
  // Answers `status` with the HTML error page of a plain web server that
  // is no account server (some ten lines naming the code), as text/html.
  WebServerPage,
};

struct Failure {
  FailureMode mode = FailureMode::Status;
  int status = 500;
  std::string body;
  std::string content_type = "application/json";
  // For every mode: waited before answering (Late: before handling).
  std::chrono::milliseconds delay{0};
  // How many matching requests this applies to.
  int times = 1;
};

// An error answer `status` whose JSON body's "message" is long_text(bytes).
[[nodiscard]] Failure long_message(int status, size_t bytes, int times = 1);

enum class DeviceState { Active, Revoked, Forgotten };

// What a device sent at enrolment, as the server keeps it.
struct DeviceRecord {
  std::string device_id;  // lower-case hyphenated UUID the server assigned
  std::string username;
  DeviceState state = DeviceState::Active;
  std::string app_version;
  std::string dh_pk;                      // Base64 as received
  std::optional<std::string> machine_id;  // empty when JSON null
  std::string name;
  std::string os;
  std::string os_version;
  std::string role;
  std::string sign_pk;  // Base64 as received
};

// One refresh request as the verifier judged it.
struct RefreshAttempt {
  std::string device_id;
  std::string refresh_token;
  uint64_t ts = 0;
  bool accepted = false;
  std::string refusal;  // the "message" answered when refused
};

// A macro list as a newer client writes it: entries the client reads
// (kMixedReadable of them), one of them with members the client does not
// know on the entry, in step bodies and in inputs, among entries it cannot
// read (kMixedUnread: a step kind it does not know, a required member
// missing, a step with a second member, an entry that is no object).
nlohmann::json mixed_macros();
inline constexpr size_t kMixedReadable = 3;
inline constexpr size_t kMixedUnread = 4;

// Heavy cases for the client's views, as this server serves them: the
// host list of a large account and texts far longer than any the client
// writes itself.
//
// `count` ordinary hosts as GET /api/v1/agent/hosts lists them, in no
// particular order: ids ...000000000001 counting up, names "poste 0001" and
// on, owner "alice", two out of three online, every fifth offline one
// wakeable and every seventh one able to power off.
[[nodiscard]] nlohmann::json many_hosts(size_t count);
// Exactly `bytes` bytes of valid UTF-8: French words with accents on one
// line, as one paragraph wraps, never cut inside a character.
[[nodiscard]] std::string long_text(size_t bytes);

class SignalPeer;
class IdentityProvider;

class AccountServer {
 public:
  // Binds 127.0.0.1 on a free port and starts the serving thread.
  [[nodiscard]] static core::Result<std::unique_ptr<AccountServer>> start(AccountServerConfig config = {});
  ~AccountServer();
  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;

  // Closes the listener and every connection and joins the thread;
  // afterwards the port refuses connections. Idempotent.
  void stop();

  // "http://127.0.0.1:<port>", no trailing "/".
  std::string base_url() const;
  uint16_t port() const;

  // The next f.times requests with this method and path (target without
  // the query) fail as `f` says. Switches for the same request queue up.
  // "*" as the method or the path matches any: with both, the server answers
  // like a server of another kind.
  void fail(std::string method, std::string path, Failure f);

  // Device rules for login and refresh.
  void revoke_device(const std::string& device_id);  // "appareil révoqué"
  void forget_device(const std::string& device_id);  // "appareil inconnu"
  std::optional<DeviceRecord> device(const std::string& device_id) const;
  std::vector<DeviceRecord> devices() const;

  // Every access token issued so far stops being accepted (as if expired).
  void expire_access_tokens();
  // Refresh tokens issued, in order, and what the verifier made of each
  // refresh request.
  std::vector<std::string> issued_refresh_tokens() const;
  std::vector<RefreshAttempt> refresh_attempts() const;

  // The answer of GET /api/v1/agent/hosts: a JSON array sent as it is, so a
  // test may also set malformed entries. Starts as an empty array.
  void set_hosts(nlohmann::json hosts);

  // The user's macro document {"macros": ..., "updated_ms": ...}; starts as
  // {"macros": [], "updated_ms": 0}. A PUT whose "base_ms" differs from the
  // current "updated_ms" gets 409 with the current document; an accepted
  // PUT stores "macros" and sets "updated_ms" to a new, larger stamp.
  void set_macros(const std::string& username, nlohmann::json macros, int64_t updated_ms);
  nlohmann::json macros(const std::string& username) const;
  // Sets the user's document to mixed_macros(), as a newer client leaves it.
  void serve_mixed_macros(const std::string& username, int64_t updated_ms);
  // The "macros" of every PUT the server accepted for the user, as sent.
  std::vector<nlohmann::json> pushed_macros(const std::string& username) const;

  // Runs `hook` on the serving thread when each of the next `times`
  // requests with this method and path has arrived, before it is handled.
  // The hook runs outside the server's lock: it may change the state (a
  // write from another device between a client's GET and PUT) or wait for
  // the test's signal (to hold a request while the test acts). While it
  // waits no other request is answered.
  void before(std::string method, std::string path, std::function<void()> hook, int times = 1);

  // Every request received, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  // Those with this method and path (target without the query).
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  void clear_requests();

  // The signalling endpoint /ws/agent (peer/account_signal.h).
  SignalPeer& signal();
  // Single sign-on: the configuration, the provider under /idp and the
  // exchange of its ID tokens (peer/account_sso.h).
  IdentityProvider& provider();

  class Impl;

 private:
  explicit AccountServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::peer
