/*
 * Runs the sign-in sequence against a test server and checks what goes over the wire and what ends
 * up on disk. A sign-in posts a login without a device, enrols a device with that login's access
 * token when no usable one is stored, then logs in again with the device id and writes session.key
 * and account.json. Each fixture test compares some of three views: the returned account, the
 * files under data(), and the requests and devices server_ has recorded. Canned failures have to
 * be queued on server_ before the sign-in that should meet them.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/account_fixture.h"
#include "server/signing.h"
#include "core/base64.h"
#include "support/full_disk.h"

namespace varnel::server {
namespace {

using ::testing::HasSubstr;
using testing::AgainstServer;
using testing::error_text;

// The body is compared as raw text, so key order, two-space indent and the lack of a final newline
// all count. The null is written out: the key stays present when no device is named.
constexpr const char* kNoDeviceBody =
    "{\n"
    "  \"device_id\": null,\n"
    "  \"password\": \"motdepasse\",\n"
    "  \"username\": \"alice\"\n"
    "}";

std::string login_body_with(const core::Uuid& device) {
  return "{\n  \"device_id\": \"" + device.to_string() +
         "\",\n"
         "  \"password\": \"motdepasse\",\n"
         "  \"username\": \"alice\"\n"
         "}";
}

class Login : public AgainstServer {};

TEST_F(Login, FirstSignInEnrolsAndWritesTheSealedKeyAndTheAccount) {
  auto account = sign_in();
  ASSERT_TRUE(account) << account.error().one_line();
  EXPECT_EQ(account->server, base());
  EXPECT_EQ(account->username, "alice");

  auto device = server_->device(account->device_id.to_string());
  ASSERT_TRUE(device);
  EXPECT_EQ(device->username, "alice");

  // session.key is sealed and holds the last refresh token issued.
  const auto issued = server_->issued_refresh_tokens();
  ASSERT_FALSE(issued.empty());
  EXPECT_EQ(stored_refresh_token(), issued.back());
  const auto raw = identity::testing::file_text(data() / "session.key");
  // The sealed file is exactly 28 bytes longer than the token it holds, and the next check makes
  // sure the token's text cannot be found in it.
  EXPECT_EQ(raw.size(), issued.back().size() + 28);
  EXPECT_EQ(raw.find(issued.back()), std::string::npos);

  auto stored = Account::load();
  ASSERT_TRUE(stored) << stored.error().one_line();
  EXPECT_EQ(*stored, *account);
}

TEST_F(Login, RequestBodiesMatchByteForByte) {
  auto account = sign_in();
  ASSERT_TRUE(account) << account.error().one_line();

  auto logins = server_->requests("POST", "/api/v1/auth/login");
  // Even a first sign-in logs in twice: once with a null device to get an access token, then with
  // the id the enrolment returned.
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0].body, kNoDeviceBody);
  EXPECT_EQ(logins[1].body, login_body_with(account->device_id));
  for (const auto& r : logins) {
    EXPECT_EQ(r.content_type(), "application/json; charset=utf-8");
    EXPECT_EQ(r.authorization(), "");
    EXPECT_EQ(r.header("Expect"), "");
  }

  auto enrolments = server_->requests("POST", "/api/v1/agent/devices");
  ASSERT_EQ(enrolments.size(), 1u);
  auto sign = sign_key();
  auto exchange = identity::device_keypair();
  ASSERT_TRUE(sign && exchange);
  // The device name goes through the JSON library so that quotes or accents in it are escaped; the
  // other values are fixed or base64 and can be pasted in as they are.
  const std::string expected =
      "{\n"
      "  \"app_version\": \"0.1.262\",\n"
      "  \"dh_pk\": \"" + core::base64_encode(exchange->public_key) + "\",\n"
      "  \"machine_id\": null,\n"
      "  \"name\": " + nlohmann::json(identity::device_name()).dump() + ",\n"
      "  \"os\": \"ios\",\n"
      "  \"os_version\": \"\",\n"
      "  \"role\": \"app\",\n"
      "  \"sign_pk\": \"" + core::base64_encode(sign->public_key) + "\"\n"
      "}";
  EXPECT_EQ(enrolments[0].body, expected);
  EXPECT_EQ(enrolments[0].content_type(), "application/json; charset=utf-8");
  EXPECT_THAT(enrolments[0].authorization(), ::testing::StartsWith("Bearer "));
  // "Bearer " is 7 characters long, so anything longer means a token follows it.
  EXPECT_GT(enrolments[0].authorization().size(), 7u);
}

TEST_F(Login, ASecondSignInReusesTheDevice) {
  auto first = sign_in();
  ASSERT_TRUE(first) << first.error().one_line();
  // Without this the counts below would include the first sign-in's two logins and its enrolment.
  server_->clear_requests();

  auto second = sign_in();
  ASSERT_TRUE(second) << second.error().one_line();
  EXPECT_EQ(second->device_id, first->device_id);
  EXPECT_EQ(server_->devices().size(), 1u);
  auto logins = server_->requests("POST", "/api/v1/auth/login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0].body, kNoDeviceBody);
  EXPECT_EQ(logins[1].body, login_body_with(first->device_id));
  EXPECT_TRUE(server_->requests("POST", "/api/v1/agent/devices").empty());
  EXPECT_EQ(stored_refresh_token(), server_->issued_refresh_tokens().back());
}

TEST_F(Login, ADeviceTheServerNoLongerKnowsIsEnrolledAgainWithAConsoleLine) {
  // Both rounds share one server and one data directory, so the second round starts from the
  // device enrolled at the end of the first.
  for (bool revoked : {true, false}) {
    auto first = sign_in();
    ASSERT_TRUE(first) << first.error().one_line();
    const std::string old_id = first->device_id.to_string();
    if (revoked) {
      server_->revoke_device(old_id);
    } else {
      server_->forget_device(old_id);
    }

    ::testing::internal::CaptureStdout();
    auto again = sign_in();
    // The capture is closed before the assertion: a failed ASSERT returns at once, and an open
    // capture would swallow the rest of the output.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(again) << again.error().one_line();
    EXPECT_NE(again->device_id, first->device_id);
    EXPECT_EQ(printed, "appareil " + old_id + " révoqué sur le serveur : nouvelle inscription\n");
    EXPECT_EQ(Account::load()->device_id, again->device_id);
    EXPECT_TRUE(server_->device(again->device_id.to_string()));
  }
}

TEST_F(Login, AnAccountOfAnotherUserIsNeverPresentedAndANewDeviceIsEnrolled) {
  auto bob = sign_in();
  ASSERT_TRUE(bob);
  // The saved account keeps a device id the server knows and differs only in its username. That
  // mismatch alone must lead to a new enrolment, with the old id sent in neither login.
  Account other = *bob;
  other.username = "bob";
  ASSERT_TRUE(other.save());
  server_->clear_requests();

  auto alice = sign_in();
  ASSERT_TRUE(alice) << alice.error().one_line();
  EXPECT_NE(alice->device_id, bob->device_id);
  auto logins = server_->requests("POST", "/api/v1/auth/login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0].body, kNoDeviceBody);
  EXPECT_EQ(logins[1].body, login_body_with(alice->device_id));
  EXPECT_EQ(Account::load()->username, "alice");
}

TEST_F(Login, TrailingSlashesAreDroppedBeforeAnyRequest) {
  auto account = login(base() + "///", "alice", testing::kPassword, testing::kHttp);
  ASSERT_TRUE(account) << account.error().one_line();
  EXPECT_EQ(account->server, base());
  EXPECT_EQ(Account::load()->server, base());
  // A slash left over from the three added would show up here as a target starting with "//".
  for (const auto& r : server_->requests()) EXPECT_TRUE(r.target.starts_with("/api/v1/")) << r.target;
}

TEST_F(Login, AnEmptyRefreshTokenIsRefusedAndChangesNoFile) {
  ASSERT_TRUE(sign_in());
  const auto before = files();
  // Two uses cover both logins of the sequence, so neither of them can supply a refresh token.
  server_->fail("POST", "/api/v1/auth/login",
                {.status = 200, .body = R"({"access_token":"a","refresh_token":""})", .times = 2});
  auto again = sign_in();
  EXPECT_EQ(error_text(again), "le serveur n'a pas délivré de jeton de rafraîchissement");
  EXPECT_EQ(files(), before);
}

TEST_F(Login, AnEmptyRefreshTokenAfterAnEnrolmentWritesNeitherFile) {
  // The two login answers are used in the order they are queued: the first lets the enrolment go
  // ahead, the second carries the empty token.
  server_->fail("POST", "/api/v1/auth/login", {.status = 200, .body = R"({"access_token":"a","refresh_token":"r"})"});
  server_->fail("POST", "/api/v1/agent/devices",
                {.status = 200, .body = R"({"device_id":"0189b3c2-7d4e-7a1b-9c3d-0123456789ab","server_sign_pk":"k"})"});
  server_->fail("POST", "/api/v1/auth/login", {.status = 200, .body = R"({"access_token":"b","refresh_token":""})"});
  EXPECT_EQ(error_text(sign_in()), "le serveur n'a pas délivré de jeton de rafraîchissement");
  EXPECT_FALSE(std::filesystem::exists(data() / "session.key"));
  EXPECT_FALSE(std::filesystem::exists(data() / "account.json"));
  // The enrolment carried the first login's access token.
  auto enrolments = server_->requests("POST", "/api/v1/agent/devices");
  ASSERT_EQ(enrolments.size(), 1u);
  EXPECT_EQ(enrolments[0].authorization(), "Bearer a");
}

TEST_F(Login, ASecondLoginFailingForAnotherReasonEndsTheSequence) {
  ASSERT_TRUE(sign_in());
  const auto before = files();
  server_->fail("POST", "/api/v1/auth/login", {.status = 200, .body = R"({"access_token":"a","refresh_token":"r"})"});
  // A 503 does not say the device is gone, so no new enrolment may follow. The token "r" from the
  // first login must not reach session.key either, which the file comparison shows.
  server_->fail("POST", "/api/v1/auth/login", {.status = 503, .body = R"({"message":"maintenance"})"});
  EXPECT_EQ(error_text(sign_in()), "connexion : maintenance (erreur 503)");
  EXPECT_EQ(files(), before);
  EXPECT_EQ(server_->devices().size(), 1u);
}

TEST_F(Login, TheKeyIsWrittenBeforeTheAccount) {
  // Only the write of account.json fails, so a new token in session.key proves that it was written
  // first and is not rolled back.
  test_support::FullDisk full("account.json");
  auto got = sign_in();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().outermost(), "écriture de " + (data() / "account.json").string());
  EXPECT_EQ(stored_refresh_token(), server_->issued_refresh_tokens().back());
  EXPECT_FALSE(std::filesystem::exists(data() / "account.json"));
}

TEST(DeviceGone, LooksForTheServersWordsAnywhereInTheChain) {
  EXPECT_TRUE(is_device_gone(core::Error("connexion : appareil révoqué (erreur 401)")));
  // The words sit in the inner error, under an added context, so looking at the outermost message
  // alone would miss them. The next case has the same 401 as the first but other words: the status
  // does not decide.
  EXPECT_TRUE(is_device_gone(core::Error("appareil inconnu").context("connexion : erreur 404 (introuvable)")));
  EXPECT_FALSE(is_device_gone(core::Error("connexion : identifiants invalides (erreur 401)")));
  EXPECT_FALSE(is_device_gone(core::Error("connexion : serveur injoignable")));
}

}  // namespace
}  // namespace varnel::server
