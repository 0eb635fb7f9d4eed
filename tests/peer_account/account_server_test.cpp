/*
 * Exercises the account server over loopback HTTP: sign-in, device enrolment, signed token
 * refresh, hosts, macros, request recording and failures on demand. The fixture starts a server
 * with a pinned clock, and its helpers turn a JSON body or a bare method and path into one request
 * on a connection of its own. Enrolment logs in twice, because a refresh token is tied to a device
 * only by a login that names it. A refresh token is spent by its first success, so a test must
 * copy the new one into its Device before refreshing again. Tests compare the answer on the wire
 * and often also what the server object recorded.
 */
#include "peer/account_server.h"

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/bytes.h"
#include "core/crypto.h"
#include "core/text.h"
#include "core/uuid.h"
#include "peer_account/raw_client.h"
#include "support/eventually.h"
#include "support/threads.h"

namespace varnel::peer {
namespace {

using nlohmann::json;
using testing::exchange;
using testing::RawRequest;
using testing::RawResponse;
using ::testing::HasSubstr;

// Handed to the server as its wall clock, so that timestamps can be placed one millisecond inside
// or outside the accepted window whatever the machine's own clock says.
constexpr uint64_t kServerNowMs = 1'760'000'000'000;
// How far a refresh timestamp may lie from the server's clock on either side: 300'000 ms is five
// minutes.
constexpr std::chrono::milliseconds kWindow{300'000};

// Borrows the string's storage without copying, so the string must outlive the view; the callers
// use it within a single expression.
core::ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Gives the refusal text of an error answer. Anything else yields a visible placeholder, so a
// comparison fails with a readable text instead of an exception.
std::string message_of(const RawResponse& r) {
  // With exceptions turned off, invalid JSON gives a discarded value; is_object() is false for it,
  // so the next line covers that case too.
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("message") || !body["message"].is_string()) return "<pas de message>";
  return body["message"].get<std::string>();
}

// One repeated byte makes a repeatable key: the same fill gives the same device key on each run,
// and different fills give different devices.
core::Key32 seed_from(uint8_t fill) {
  core::Key32 seed;
  seed.fill(fill);
  return seed;
}

// The refresh body as the client builds it: the proof signed with `signer`.
json refresh_body(const std::string& device_id, const std::string& token, uint64_t ts, const core::Key32& signer) {
  // The signed bytes are the label, the token and the timestamp as eight little-endian bytes, with
  // no separator between them. The server checks the signature over the same layout, so a change
  // of order or width here turns the genuine refreshes into refusals.
  core::Bytes proof;
  core::ByteWriter(proof).bytes(bytes_of(kRefreshProofLabel)).bytes(bytes_of(token)).u64le(ts);
  auto sig = core::ed25519_sign(signer, proof);
  // A fatal ASSERT_ needs a function that returns void; helpers that return a value use EXPECT_
  // instead.
  EXPECT_TRUE(sig.has_value());
  return {{"device_id", device_id}, {"refresh_token", token}, {"sig", core::base64_encode(*sig)}, {"ts", ts}};
}

// A device as the client would hold it: its signing seed, the id the server
// gave it, and the refresh token of its last login.
struct Device {
  // Stays on the test's side: enrolment sends only the public key derived from it, and the seed
  // signs the refresh proofs.
  core::Key32 seed;
  std::string id;
  // Good for one successful refresh. The helpers do not update it, so after a refresh this copy is
  // the spent token until the test replaces it.
  std::string refresh_token;
  // Sent as the bearer token; it comes from the login that named the device, not from the earlier
  // one that authorised the enrolment.
  std::string access_token;
};

// Owns one server per test and the helpers that talk to it. State is kept in the server and in the
// Device values the tests hold, so a Device is tied to the server that enrolled it.
class AccountServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start_server({}); }

  // Replaces the running server. A test that needs another configuration calls this again after
  // SetUp, and must do so before it enrols devices or logs in.
  void start_server(AccountServerConfig config) {
    // Destroys the old server before the new one starts, so two of them do not run side by side.
    server_.reset();
    // Overrides whatever the caller set, because kEarliest and kLatest are computed from kWindow.
    // The clock, by contrast, is filled in only where the caller gave none.
    config.refresh_window = kWindow;
    if (!config.wall_clock_ms) config.wall_clock_ms = [] { return kServerNowMs; };
    auto started = AccountServer::start(std::move(config));
    ASSERT_TRUE(started.has_value()) << started.error().one_line();
    server_ = std::move(*started);
  }

  // Sends JSON the way a client does, with its content type. An empty `bearer` leaves the
  // Authorization header out altogether rather than sending an empty one.
  RawResponse post(const std::string& path, const json& body, const std::string& bearer = {}) {
    RawRequest req{.method = "POST", .path = path, .body = body.dump(2)};
    req.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
    return exchange(server_->port(), req);
  }

  // Sends the body exactly as given and adds no Content-Type, which lets the tests send text that
  // is not valid JSON.
  RawResponse send(const std::string& method, const std::string& path, const std::string& bearer,
                   const std::string& body = {}) {
    RawRequest req{.method = method, .path = path, .body = body};
    if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
    return exchange(server_->port(), req);
  }

  // `device_id` is a JSON value so that nullptr can stand for a login without a device; it goes
  // out as null, while a string names an enrolled device.
  RawResponse login(const std::string& user, const std::string& password, const json& device_id) {
    return post("/api/v1/auth/login", {{"username", user}, {"password", password}, {"device_id", device_id}});
  }

  // Password login without a device, enrolment, then login with the device.
  Device enrolled_device(uint8_t seed_fill = 7, const std::string& user = "alice",
                         const std::string& password = "motdepasse") {
    Device d{.seed = seed_from(seed_fill)};
    // No device id exists yet, so this login sends null. Of its token pair only the access token
    // is used, to authorise the enrolment below.
    RawResponse first = login(user, password, nullptr);
    EXPECT_EQ(first.status, 200) << first.body;
    auto first_pair = json::parse(first.body);
    auto sign_pk = core::ed25519_public_key(d.seed);
    EXPECT_TRUE(sign_pk.has_value());
    core::Key32 dh_pk;
    // No test computes with dh_pk; a fixed value of 32 bytes is enough for the enrolment to be
    // accepted.
    dh_pk.fill(0x42);
    RawResponse reg = post("/api/v1/agent/devices",
                           {{"app_version", "0.1.262"},
                            {"dh_pk", core::base64_encode(dh_pk)},
                            {"machine_id", nullptr},
                            {"name", "téléphone d'Alice"},
                            {"os", "ios"},
                            {"os_version", ""},
                            {"role", "app"},
                            {"sign_pk", core::base64_encode(*sign_pk)}},
                           first_pair["access_token"].get<std::string>());
    EXPECT_EQ(reg.status, 200) << reg.body;
    d.id = json::parse(reg.body)["device_id"].get<std::string>();
    // Logging in again under the new id is what ties the refresh token to this device. The first
    // login's refresh token would be refused.
    RawResponse second = login(user, password, d.id);
    EXPECT_EQ(second.status, 200) << second.body;
    auto pair = json::parse(second.body);
    d.refresh_token = pair["refresh_token"].get<std::string>();
    d.access_token = pair["access_token"].get<std::string>();
    return d;
  }

  // Signs the token now held in `d` with the device's own key. The Device is const here, so the
  // caller must store the rotated token itself. The default timestamp sits in the middle of the
  // window.
  RawResponse refresh(const Device& d, uint64_t ts = kServerNowMs) {
    return post("/api/v1/auth/refresh", refresh_body(d.id, d.refresh_token, ts, d.seed));
  }

  // Held by pointer so that start_server() can replace it in the middle of a test.
  std::unique_ptr<AccountServer> server_;
};

// --- sign-in, enrolment and the signed refresh ---------------------------------

TEST_F(AccountServerTest, EnrolmentRecordsTheDeviceAndItsSignedRefreshRotatesTheTokens) {
  Device d = enrolled_device();

  // The server chooses the id, so the test can check its form but not its value.
  ASSERT_TRUE(core::Uuid::parse(d.id).has_value()) << d.id;
  auto record = server_->device(d.id);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->username, "alice");
  EXPECT_EQ(record->name, "téléphone d'Alice");
  EXPECT_EQ(record->os, "ios");
  // An empty os_version is kept as an empty string, whereas the null machine_id sent with it
  // becomes an absent value two lines below.
  EXPECT_EQ(record->os_version, "");
  EXPECT_EQ(record->role, "app");
  EXPECT_EQ(record->machine_id, std::nullopt);
  EXPECT_EQ(record->sign_pk, core::base64_encode(*core::ed25519_public_key(d.seed)));

  RawResponse r = refresh(d);
  ASSERT_EQ(r.status, 200) << r.body;
  auto pair = json::parse(r.body);
  std::string next_refresh = pair["refresh_token"].get<std::string>();
  EXPECT_NE(next_refresh, d.refresh_token);

  // Using the access token from the refresh answer shows that rotation renews both tokens of the
  // pair, not just the refresh token.
  RawResponse me = send("GET", "/api/v1/agent/me", pair["access_token"].get<std::string>());
  EXPECT_EQ(me.status, 200);
  // Compares the whole document, so an extra field in the answer would fail the test as well.
  EXPECT_EQ(json::parse(me.body), json({{"username", "alice"}}));

  // The rotated token is the one that works next.
  d.refresh_token = next_refresh;
  EXPECT_EQ(refresh(d).status, 200);
}

TEST_F(AccountServerTest, EnrolmentAnswersTheServerSigningKey) {
  RawResponse first = login("alice", "motdepasse", nullptr);
  ASSERT_EQ(first.status, 200);
  std::string token = json::parse(first.body)["access_token"];
  core::Key32 key;
  // This test signs nothing, so the same filler bytes can serve as both keys and no seed is
  // needed.
  key.fill(1);
  json body = {{"app_version", "0.1.262"}, {"dh_pk", core::base64_encode(key)}, {"machine_id", "m-1"},
               {"name", "n"}, {"os", "ios"}, {"os_version", ""}, {"role", "app"},
               {"sign_pk", core::base64_encode(key)}};
  RawResponse reg = post("/api/v1/agent/devices", body, token);
  ASSERT_EQ(reg.status, 200) << reg.body;
  auto answer = json::parse(reg.body);
  auto server_pk = core::base64_decode(answer["server_sign_pk"].get<std::string>());
  ASSERT_TRUE(server_pk.has_value());
  // An Ed25519 public key is 32 bytes long; the check is on the decoded bytes, not on the Base64
  // text.
  EXPECT_EQ(server_pk->size(), 32u);
  EXPECT_EQ(server_->device(answer["device_id"])->machine_id, "m-1");

  // A key that is not 32 bytes of Base64 is refused and nothing is recorded.
  body["sign_pk"] = "pas-une-clé";
  EXPECT_EQ(post("/api/v1/agent/devices", body, token).status, 400);
  // The one record is the enrolment that succeeded above; the refused request added none.
  EXPECT_EQ(server_->devices().size(), 1u);
}

// One way of spoiling a refresh. The body is a function because ids and tokens exist only once the
// test has enrolled its devices, long after this table is built.
struct RefreshCase {
  std::string name;
  // Changes the otherwise valid request; `other` is a second enrolled device.
  std::function<json(const Device& d, const Device& other)> body;
  // The exact message expected. Each of these refusals is a 401, so the text is what shows which
  // check turned the request down.
  std::string refusal;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; otherwise it
// would fall back to dumping the struct's bytes.
void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class RefreshVerifierTest : public AccountServerTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshVerifierTest, RefusesWith401AndLeavesTheTokenUsable) {
  Device d = enrolled_device(7);
  // A different fill from the first device: with the same one both would share a key, and the case
  // signed by another key would carry a valid signature.
  Device other = enrolled_device(9);

  RawResponse r = post("/api/v1/auth/refresh", GetParam().body(d, other));
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(message_of(r), GetParam().refusal);

  // A refused request uses nothing up: the genuine request still succeeds.
  EXPECT_EQ(refresh(d).status, 200);
  auto attempts = server_->refresh_attempts();
  // Only refresh requests are counted here, not the logins and enrolments made before them. The
  // size is asserted first because the next lines index the list.
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_FALSE(attempts[0].accepted);
  EXPECT_TRUE(attempts[1].accepted);
}

// With the clock at 1'760'000'000'000 and a window of 300'000, accepted timestamps run from
// 1'759'999'700'000 to 1'760'000'300'000, both ends included.
const uint64_t kEarliest = kServerNowMs - kWindow.count();
const uint64_t kLatest = kServerNowMs + kWindow.count();

// Each case spoils one thing and keeps the rest genuine, so that the message can come from one
// check alone. A new case should keep to this, or the refusal it gets would depend on the order of
// the server's checks.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshVerifierTest,
    ::testing::Values(
        RefreshCase{"SignedByAnotherKey",
                    [](const Device& d, const Device& other) {
                      // The signed bytes are right and the signature is well formed, but it was
                      // made with the other device's key.
                      return refresh_body(d.id, d.refresh_token, kServerNowMs, other.seed);
                    },
                    "signature invalide"},
        RefreshCase{"SignatureOverAnotherTs",
                    [](const Device& d, const Device&) {
                      json body = refresh_body(d.id, d.refresh_token, kServerNowMs, d.seed);
                      // Altered after signing, and by a single millisecond, so the timestamp is
                      // still well inside the window and only the signature fails to match.
                      body["ts"] = kServerNowMs + 1;
                      return body;
                    },
                    "signature invalide"},
        RefreshCase{"SignatureOverAnotherToken",
                    [](const Device& d, const Device&) {
                      json body = refresh_body(d.id, d.refresh_token + "x", kServerNowMs, d.seed);
                      // Puts the genuine, unused token back after the longer one was signed, so
                      // that the token check has nothing to object to.
                      body["refresh_token"] = d.refresh_token;
                      return body;
                    },
                    "signature invalide"},
        RefreshCase{"SignatureNotBase64",
                    [](const Device& d, const Device&) {
                      json body = refresh_body(d.id, d.refresh_token, kServerNowMs, d.seed);
                      // `@` is outside the Base64 alphabet. The server reports an undecodable
                      // signature as an invalid one, with 401 and not 400.
                      body["sig"] = "@@@@";
                      return body;
                    },
                    "signature invalide"},
        RefreshCase{"TsJustBeforeTheWindow",
                    [](const Device& d, const Device&) {
                      // Timestamp 1'759'999'699'999, correctly signed, so the clock alone is the
                      // ground for refusal.
                      return refresh_body(d.id, d.refresh_token, kEarliest - 1, d.seed);
                    },
                    "horodatage hors de la fenêtre acceptée"},
        RefreshCase{"TsJustAfterTheWindow",
                    [](const Device& d, const Device&) {
                      // Timestamp 1'760'000'300'001, one past the last accepted value.
                      return refresh_body(d.id, d.refresh_token, kLatest + 1, d.seed);
                    },
                    "horodatage hors de la fenêtre acceptée"},
        RefreshCase{"TokenOfAnotherDevice",
                    [](const Device& d, const Device& other) {
                      // The token is live and the signature over it is valid for `d`; what is
                      // wrong is that it was issued to the other device. The answer is the one for
                      // an unknown token.
                      return refresh_body(d.id, other.refresh_token, kServerNowMs, d.seed);
                    },
                    "jeton de rafraîchissement inconnu"},
        RefreshCase{"UnknownDevice",
                    [](const Device& d, const Device&) {
                      // A well-formed UUID under which nothing was enrolled, so the lookup fails
                      // rather than the parsing of the id.
                      return refresh_body("00000000-0000-4000-8000-000000000000", d.refresh_token,
                                                             kServerNowMs, d.seed);
                    },
                    "appareil inconnu"}),
    [](const auto& info) { return info.param.name; });

// The counterpart of the two refused timestamps one millisecond further out: it pins both ends of
// the window as inclusive.
TEST_F(AccountServerTest, TsAtEitherEdgeOfTheWindowIsAccepted) {
  Device d = enrolled_device();
  for (uint64_t ts : {kEarliest, kLatest}) {
    RawResponse r = refresh(d, ts);
    ASSERT_EQ(r.status, 200) << "ts " << ts << ": " << r.body;
    // The first pass spends the token, so without this the second pass would be refused as a reuse
    // whatever its timestamp.
    d.refresh_token = json::parse(r.body)["refresh_token"];
  }
}

TEST_F(AccountServerTest, ARefreshTokenIsAcceptedOnlyOnce) {
  Device d = enrolled_device();
  // The answer's new token is deliberately not stored: `d` keeps the spent one for the next
  // request.
  ASSERT_EQ(refresh(d).status, 200);

  RawResponse again = refresh(d);  // same token, freshly signed
  EXPECT_EQ(again.status, 401);
  // A spent token is remembered and has a message of its own, distinct from that for a token the
  // device was never given.
  EXPECT_EQ(message_of(again), "jeton de rafraîchissement déjà utilisé");
  // The token that a login without a device gave cannot be refreshed at all.
  RawResponse anonymous = login("alice", "motdepasse", nullptr);
  // Keeps the real device id and key and swaps only the token, so the signature is valid and the
  // refusal comes from the token's origin.
  Device without = d;
  without.refresh_token = json::parse(anonymous.body)["refresh_token"];
  EXPECT_EQ(refresh(without).status, 401);
}

// --- device rules at login ----------------------------------------------------

TEST_F(AccountServerTest, LoginFollowsTheDeviceRules) {
  // Giving `users` replaces the default list, so alice has to be named again beside bob.
  start_server({.users = {{"alice", "motdepasse"}, {"bob", "secret"}}});
  Device revoked = enrolled_device(1);
  Device forgotten = enrolled_device(2);
  Device of_bob = enrolled_device(3, "bob", "secret");
  // Revoking and forgetting differ in what the client is told: 403 for a device that is still
  // known but barred, 404 for one treated as if it had never been enrolled.
  server_->revoke_device(revoked.id);
  server_->forget_device(forgotten.id);

  // Another user's device gets the same answer as one that does not exist, and an unknown user the
  // same as a wrong password, so neither answer tells the caller which it was.
  struct Case {
    const char* what;
    std::string user, password;
    json device;
    int status;
    std::string message;
  } cases[] = {
      {"revoked device", "alice", "motdepasse", revoked.id, 403, "appareil révoqué"},
      {"forgotten device", "alice", "motdepasse", forgotten.id, 404, "appareil inconnu"},
      {"another user's device", "alice", "motdepasse", of_bob.id, 404, "appareil inconnu"},
      {"never enrolled", "alice", "motdepasse", "00000000-0000-4000-8000-000000000000", 404, "appareil inconnu"},
      {"wrong password", "alice", "mauvais", nullptr, 401, "identifiants invalides"},
      {"unknown user", "mallory", "motdepasse", nullptr, 401, "identifiants invalides"},
  };
  for (const auto& c : cases) {
    RawResponse r = login(c.user, c.password, c.device);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(message_of(r), c.message) << c.what;
  }
  // A revoked device can no longer refresh either, whatever it signs.
  EXPECT_EQ(message_of(refresh(revoked)), "appareil révoqué");
  // The signature is genuine, yet the answer is the one given to an id that was never enrolled.
  EXPECT_EQ(message_of(refresh(forgotten)), "appareil inconnu");
}

// --- at rest ------------------------------------------------------------------

// How often the thread `tid` of this process went to sleep and was woken
// (its voluntary context switches).
uint64_t wake_ups(pid_t tid) {
  // Linux keeps one status file per thread here. If the thread has none, the loop reads no line
  // and the function returns 0.
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // Matching from the start of the line leaves out `nonvoluntary_ctxt_switches:`, which contains
    // the same words. std::stoull skips the whitespace after the colon.
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stoull(line.substr(line.find(':') + 1));
  }
  return 0;
}

// The server's thread costs nothing while no client is connected: before
// the first, and once its clients left, it sleeps until one comes.
TEST_F(AccountServerTest, ItsThreadSleepsWhileNoClientIsConnected) {
  // The thread names itself once it runs.
  std::set<pid_t> threads;
  // Thread ids are taken from the list by name, so the wait is for exactly one match before its id
  // is relied on.
  ASSERT_TRUE(test_support::eventually([&] {
    threads = test_support::threads_named("account-srv");
    return threads.size() == 1;
  }));
  const pid_t thread = *threads.begin();
  // Returns the increase over two seconds, not the total. The sleep here adds to the test thread's
  // own count and not to the one being watched.
  const auto over_two_seconds = [&] {
    const uint64_t before = wake_ups(thread);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return wake_ups(thread) - before;
  };
  EXPECT_EQ(over_two_seconds(), 0u) << "before any client";

  Device d = enrolled_device();
  EXPECT_EQ(refresh(d).status, 200);
  EXPECT_EQ(send("GET", "/api/v1/agent/hosts", d.access_token).status, 200);
  // The last connection's end may still be on its way to the thread, for as
  // long as a loaded machine keeps it: the count starts once the thread
  // has slept through a tenth of a second.
  (void)test_support::eventually(
      [&] {
        // Sleeps inside the condition, which is why the polling interval passed below is zero. The
        // result is discarded because the two-second count that follows is the real check.
        const uint64_t before = wake_ups(thread);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return wake_ups(thread) == before;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(0));
  EXPECT_EQ(over_two_seconds(), 0u) << "once its clients left";
}

// --- bearer tokens ------------------------------------------------------------

TEST_F(AccountServerTest, BearerTokensAreCheckedOnEveryAgentEndpoint) {
  Device d = enrolled_device();
  server_->set_hosts(json::array({{{"id", "7a1b9c3d-0123-4567-89ab-0123456789ab"},
                                   {"name", "Bureau"},
                                   {"owner", "alice"},
                                   {"online", true}}}));
  // Shows that the token and the endpoint work, so that the refusals below can only come from the
  // bearer.
  EXPECT_EQ(send("GET", "/api/v1/agent/hosts", d.access_token).status, 200);

  for (const char* path : {"/api/v1/agent/me", "/api/v1/agent/hosts", "/api/v1/agent/macros"}) {
    // The empty string sends no Authorization header at all; the other sends a token the server
    // never issued. Both must get the same answer.
    for (std::string bearer : {std::string(), std::string("at-inventé")}) {
      RawResponse r = send("GET", path, bearer);
      EXPECT_EQ(r.status, 401) << path << " with '" << bearer << "'";
      EXPECT_EQ(message_of(r), "jeton d'accès invalide ou expiré") << path;
    }
  }
  // Ends the lifetime of the tokens without waiting; the next line uses the very token that was
  // accepted above.
  server_->expire_access_tokens();
  EXPECT_EQ(send("GET", "/api/v1/agent/hosts", d.access_token).status, 401);
}

TEST_F(AccountServerTest, AccessTokensLapseAfterTheirLifetime) {
  // With a lifetime of zero the token has lapsed by the time it is first used, so the test needs
  // no sleep.
  start_server({.access_ttl = std::chrono::seconds(0)});
  RawResponse first = login("alice", "motdepasse", nullptr);
  ASSERT_EQ(first.status, 200);
  RawResponse me = send("GET", "/api/v1/agent/me", json::parse(first.body)["access_token"]);
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(message_of(me), "jeton d'accès invalide ou expiré");
}

// --- hosts and macros ---------------------------------------------------------

TEST_F(AccountServerTest, HostListIsSentAsSet) {
  Device d = enrolled_device();
  json hosts = json::parse(R"([{"id": "7a1b9c3d-0123-4567-89ab-0123456789ab", "name": "Salon", "owner": "alice",
                                "online": false, "wake": {"available": true, "nics": ["eth0"]}, "can_power": true},
                               {"name": "sans id"}])");
  // The second entry has no id and the first carries extra fields: the server must pass on what it
  // was given, without checking or trimming it, so that client tests can feed it odd lists.
  server_->set_hosts(hosts);
  RawResponse r = send("GET", "/api/v1/agent/hosts", d.access_token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  // Compared as parsed JSON, so key order and spacing do not matter.
  EXPECT_EQ(json::parse(r.body), hosts);
}

TEST_F(AccountServerTest, MacroWritesBasedOnAStaleVersionConflict) {
  Device d = enrolled_device();
  // The stamp 1000 is the version that both writes below claim to be based on.
  server_->set_macros("alice", json::array({{{"name", "a"}, {"steps", json::array()}}}), 1000);

  RawResponse current = send("GET", "/api/v1/agent/macros", d.access_token);
  ASSERT_EQ(current.status, 200);
  EXPECT_EQ(json::parse(current.body)["updated_ms"], 1000);

  json list = json::array({{{"name", "b"}, {"steps", json::array()}}});
  RawResponse stored = send("PUT", "/api/v1/agent/macros", d.access_token,
                            json({{"base_ms", 1000}, {"macros", list}}).dump(2));
  ASSERT_EQ(stored.status, 200) << stored.body;
  // The new stamp is chosen by the server, so the test takes it from the answer and requires only
  // that it be later than 1000.
  const int64_t stamp = json::parse(stored.body)["updated_ms"];
  EXPECT_GT(stamp, 1000);
  EXPECT_EQ(server_->macros("alice"), json({{"macros", list}, {"updated_ms", stamp}}));

  // Another device still on 1000 is refused with the current document, which stays.
  RawResponse conflict = send("PUT", "/api/v1/agent/macros", d.access_token,
                              json({{"base_ms", 1000}, {"macros", json::array()}}).dump(2));
  // The base is still 1000 while the stored version has moved on to `stamp`. The 409 carries the
  // current list and stamp, so the client can start again from them without another request.
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(json::parse(conflict.body), json({{"macros", list}, {"updated_ms", stamp}}));
  EXPECT_EQ(server_->macros("alice")["macros"], list);

  // A missing base_ms is a malformed request, not a write based on version 0.
  EXPECT_EQ(send("PUT", "/api/v1/agent/macros", d.access_token, R"({"macros": []})").status, 400);
}

// --- recording and failure switches ---------------------------------------------

TEST_F(AccountServerTest, RequestsAreRecordedAsTheyArrived) {
  // Spelled out by hand, line breaks included, so that the recorded body can be compared byte for
  // byte with what was sent.
  std::string body = "{\n  \"device_id\": null,\n  \"password\": \"motdepasse\",\n  \"username\": \"alice\"\n}";
  RawRequest req{.method = "POST", .path = "/api/v1/auth/login?x=1", .body = body};
  // The same header twice in different case: exchange() inserts headers rather than replacing
  // them, so both go out.
  req.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"X-Essai", "un"}, {"x-essai", "deux"}};
  ASSERT_EQ(exchange(server_->port(), req).status, 200);

  // The lookup ignores the query string, while the recorded target keeps it.
  auto recorded = server_->requests("POST", "/api/v1/auth/login");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].target, "/api/v1/auth/login?x=1");
  EXPECT_EQ(recorded[0].body, body);
  EXPECT_EQ(recorded[0].content_type(), "application/json; charset=utf-8");
  // Finds the header whatever its case and gives the first of the two values; the list checked
  // next still holds the second under its original spelling.
  EXPECT_EQ(recorded[0].header("x-ESSAI"), "un");
  EXPECT_THAT(recorded[0].headers, ::testing::Contains(std::pair<std::string, std::string>("x-essai", "deux")));
  EXPECT_TRUE(server_->requests("GET", "/api/v1/auth/login").empty());
}

TEST_F(AccountServerTest, AConnectionServesRequestsOneAfterAnother) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  // exchange() opens a connection per request, so reuse of a connection has to be tested on a
  // stream held open here.
  beast::tcp_stream stream(io);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->port()));
  // Lives outside the loop because a read may take in more than one response's bytes, and the rest
  // belongs to the next read.
  beast::flat_buffer buffer;
  for (int i = 0; i < 3; ++i) {
    http::request<http::string_body> req{http::verb::get, "/api/v1/agent/me", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    // Without a bearer each request is refused, which shows that an error answer leaves the
    // connection open too.
    EXPECT_EQ(res.result_int(), 401u) << "request " << i;
    EXPECT_TRUE(res.keep_alive());
  }
  EXPECT_EQ(server_->requests().size(), 3u);
}

// One failure to ask of the server and what the client should then see; the status, the content
// type and the body are checked apart.
struct SwitchCase {
  std::string name;
  Failure failure;
  int status;           // 0: no whole response
  std::string content_type;
  // Receives the whole response, because the cut-off case must look at the transport error and the
  // status as well as the body.
  std::function<void(const RawResponse&)> check_body;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class FailureSwitchTest : public AccountServerTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(FailureSwitchTest, TheNextMatchingRequestFailsAsAsked) {
  Device d = enrolled_device();
  const SwitchCase& c = GetParam();
  server_->fail("GET", "/api/v1/agent/hosts", c.failure);
  server_->fail("POST", "/api/v1/agent/hosts", Failure{.status = 418});  // another method: never matches

  RawResponse r = send("GET", "/api/v1/agent/hosts", d.access_token);
  // Here the transport error is the expected result; in the other cases the same field must be
  // empty.
  if (c.status == 0) {
    EXPECT_TRUE(r.error) << "status " << r.status;
  } else {
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.content_type);
  }
  c.check_body(r);

  // Once used up, the switch leaves the endpoint as it was.
  RawResponse after = send("GET", "/api/v1/agent/hosts", d.access_token);
  EXPECT_EQ(after.status, 200);
  // No hosts were set in this test, so the plain answer is an empty list.
  EXPECT_EQ(after.body, "[]");
}

// The delay of 50 ms stays far below exchange()'s default deadline of ten seconds, so the late
// answer arrives as a normal one. The huge body must pass 10 MiB and still fit the client parser's
// limit of 64 MiB.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureSwitchTest,
    ::testing::Values(
        SwitchCase{"StatusWithGivenBody",
                   {.mode = FailureMode::Status,
                    .status = 503,
                    .body = "<html>en panne</html>",
                    .content_type = "text/html"},
                   503, "text/html", [](const RawResponse& r) { EXPECT_EQ(r.body, "<html>en panne</html>"); }},
        SwitchCase{"StatusWithEmptyBody", {.mode = FailureMode::Status, .status = 599, .content_type = ""}, 599, "",
                   [](const RawResponse& r) { EXPECT_EQ(r.body, ""); }},
        SwitchCase{"LateButNormal", {.mode = FailureMode::Late, .delay = std::chrono::milliseconds(50)}, 200,
                   "application/json", [](const RawResponse& r) { EXPECT_EQ(r.body, "[]"); }},
        SwitchCase{"CloseMidBody", {.mode = FailureMode::CloseMidBody, .status = 200, .body = "[1, 2, 3, 4]"}, 0, "",
                   [](const RawResponse& r) {
                     // Beast reports this when the connection ends before the announced body is
                     // complete.
                     EXPECT_EQ(r.error, boost::beast::http::error::partial_message) << r.error.message();
                     // The header arrived whole before the cut, and exchange() records the status
                     // from it even though the body failed.
                     EXPECT_EQ(r.status, 200);
                   }},
        SwitchCase{"HugeBody", {.mode = FailureMode::HugeBody, .status = 200}, 200, "application/json",
                   [](const RawResponse& r) { EXPECT_GT(r.body.size(), 10u * 1024 * 1024); }},
        SwitchCase{"NonUtf8Body", {.mode = FailureMode::NonUtf8Body, .status = 500}, 500, "application/json",
                   [](const RawResponse& r) {
                     EXPECT_FALSE(r.body.empty());
                     EXPECT_FALSE(core::is_valid_utf8(r.body));
                   }},
        SwitchCase{"UnexpectedJson", {.mode = FailureMode::UnexpectedJson}, 200, "application/json",
                   [](const RawResponse& r) {
                     json body = json::parse(r.body, nullptr, false);
                     EXPECT_TRUE(body.is_object()) << r.body;
                     // Valid JSON, but without the field that a client would look for in a token
                     // answer.
                     EXPECT_FALSE(body.contains("access_token"));
                   }}),
    [](const auto& info) { return info.param.name; });

TEST_F(AccountServerTest, ASwitchCountsItsRequestsAndQueuesBehindAnother) {
  server_->fail("GET", "/api/v1/agent/me", {.status = 500, .times = 2});
  server_->fail("GET", "/api/v1/agent/me", {.status = 502});
  std::vector<int> statuses;
  // The query changes from request to request, which shows that a switch matches on the path
  // without it.
  for (int i = 0; i < 4; ++i) statuses.push_back(send("GET", "/api/v1/agent/me?n=" + std::to_string(i), "").status);
  // The first switch covers requests 0 and 1, the second takes request 2, and request 3 reaches
  // the real endpoint, which answers 401 for want of a bearer.
  EXPECT_EQ(statuses, (std::vector<int>{500, 500, 502, 401}));
}

TEST_F(AccountServerTest, ALateAnswerOutlastsAShortClientDeadline) {
  server_->fail("GET", "/api/v1/agent/me", {.mode = FailureMode::Late, .delay = std::chrono::seconds(2)});
  // The client gives up after 100 ms of a two-second delay, so what it reports is its own timeout
  // and not an answer.
  RawResponse r = exchange(server_->port(), {.path = "/api/v1/agent/me"}, std::chrono::milliseconds(100));
  EXPECT_EQ(r.error, boost::beast::error::timeout) << r.error.message();
}

TEST_F(AccountServerTest, AStoppedServerRefusesConnections) {
  // Read before the stop, so that the connection is tried on the port the server really listened
  // on.
  uint16_t port = server_->port();
  server_->stop();
  // Stopping twice must do no harm.
  server_->stop();
  RawResponse r = exchange(port, {.path = "/api/v1/agent/me"});
  EXPECT_EQ(r.error, boost::asio::error::connection_refused) << r.error.message();
}

// --- robustness -------------------------------------------------------------------

// Mutated bodies on every endpoint and raw garbage on the socket: the
// server answers each well-formed HTTP request with a status and keeps serving.
TEST_F(AccountServerTest, SurvivesMutatedBodiesAndGarbage) {
  Device d = enrolled_device();
  // A fixed seed gives the same sequence of draws on each run.
  std::mt19937 rng(20261214);
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"/api/v1/auth/login", json({{"device_id", d.id}, {"password", "motdepasse"}, {"username", "alice"}}).dump(2)},
      {"/api/v1/auth/refresh", refresh_body(d.id, d.refresh_token, kServerNowMs, d.seed).dump(2)},
      {"/api/v1/agent/devices", R"({"app_version": "1", "dh_pk": "AAAA", "machine_id": null, "name": "n",
                                  "os": "ios", "os_version": "", "role": "app", "sign_pk": "AAAA"})"},
      {"/api/v1/agent/macros", R"({"base_ms": 0, "macros": [{"name": "a"}]})"},
  };
  for (int i = 0; i < 200; ++i) {
    // Takes the endpoints in turn, so 200 rounds give each of the four seeds 50 mutated bodies.
    const auto& [path, seed] = seeds[i % seeds.size()];
    std::string body = seed;
    // The limit is drawn again at each check: the first pass is certain, and as the limit is at
    // most four there are one to four changes, with fewer more likely than more.
    for (int m = 0; m < 1 + static_cast<int>(rng() % 4); ++m) {
      size_t at = rng() % body.size();
      switch (rng() % 3) {
        case 0: body[at] = static_cast<char>(rng()); break;
        // erase() stops at the end of the string, so a count reaching past it is harmless.
        case 1: body.erase(at, 1 + rng() % 8); break;
        // The literal has nine characters and its terminating zero, so the index 0 to 9 can also
        // insert a zero byte; 0xff can never occur in valid UTF-8.
        default: body.insert(at, 1, "{}[]\":,0\xff"[rng() % 10]); break;
      }
      // Keeps the body non-empty: the next draw takes a remainder by its size.
      if (body.empty()) body = "x";
    }
    const char* method = path == "/api/v1/agent/macros" ? "PUT" : "POST";
    RawResponse r = send(method, path, d.access_token, body);
    ASSERT_FALSE(r.error) << path << " body " << ::testing::PrintToString(body) << ": " << r.error.message();
    EXPECT_GE(r.status, 200);
    // A mutation may leave the request valid, so success and refusal both pass; what must not
    // happen is an internal error.
    EXPECT_LT(r.status, 500);
  }
  for (int i = 0; i < 20; ++i) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
    std::string garbage(1 + rng() % 512, '\0');
    for (auto& ch : garbage) ch = static_cast<char>(rng());
    boost::system::error_code ec;
    // The server may close the connection before it has taken all the bytes, so a write error is
    // accepted and left in `ec`.
    boost::asio::write(socket, boost::asio::buffer(garbage), ec);
  }
  // A genuine request after all this shows that the server still runs and still knows the token
  // issued at the start.
  EXPECT_EQ(send("GET", "/api/v1/agent/me", d.access_token).status, 200);
}

}  // namespace
}  // namespace varnel::peer
