#include "server/reader.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/records.h"

namespace varnel::server {
namespace {

Outcome answer(int status, std::string_view body) {
  return Response{status, core::Bytes(body.begin(), body.end()), true};
}
Outcome cut_off(int status) { return Response{status, {}, false}; }
Outcome unreachable(std::string text) { return std::unexpected(core::Error(std::move(text))); }

template <class T>
std::string error_of(std::string_view ctx, const Outcome& outcome) {
  auto got = parse<T>(ctx, outcome);
  return got ? "ok" : got.error().one_line();
}

// ---- error statuses and transport failures ----

struct ErrorCase {
  const char* what;
  Outcome outcome;
  std::string expected;
};

TEST(ReadAnswer, ErrorsReadAsContextStatusAndMessage) {
  const std::string html(5000, 'h');
  const std::string accents = std::string(199, 'a') + "éèà";
  const std::vector<ErrorCase> cases = {
      {"JSON message", answer(404, R"({"message":"hôte introuvable"})"), "compte : 404 Not Found hôte introuvable"},
      {"HTML body cut at 200 characters", answer(500, html), "compte : 500 Internal Server Error " + html.substr(0, 200)},
      {"characters, not bytes", answer(502, accents), "compte : 502 Bad Gateway " + std::string(199, 'a') + "é"},
      {"empty body keeps the space", answer(401, ""), "compte : 401 Unauthorized "},
      {"number under message", answer(400, R"({"message":42})"), R"(compte : 400 Bad Request {"message":42})"},
      {"message in an array is no message", answer(400, R"([{"message":"x"}])"),
       R"(compte : 400 Bad Request [{"message":"x"}])"},
      {"garbage after the object", answer(403, R"({"message":"non"} x)"),
       R"(compte : 403 Forbidden {"message":"non"} x)"},
      {"unknown code", answer(499, R"({"message":"?"})"), "compte : 499 <unknown status code> ?"},
      {"redirect is no success", answer(302, ""), "compte : 302 Found "},
      {"informational code", answer(199, ""), "compte : 199 <unknown status code> "},
      {"cut-off body is empty text", cut_off(503), "compte : 503 Service Unavailable "},
      {"non-UTF-8 body is empty text", answer(500, "{\"message\":\"\xC3\x28\"}"), "compte : 500 Internal Server Error "},
      {"transport failure", unreachable("Connection refused"), "compte : serveur injoignable: Connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Me>("compte", c.outcome), c.expected) << c.what;
}

TEST(ReadAnswer, AnErrorStatusHasNoCauseButATransportFailureKeepsIt) {
  auto status = parse<Me>("compte", answer(404, R"({"message":"non"})"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().chain().size(), 1u);

  auto transport = parse<Me>("connexion", unreachable("Could not resolve host: nulle.part"));
  ASSERT_FALSE(transport);
  EXPECT_EQ(transport.error().chain(),
            (std::vector<std::string>{"connexion : serveur injoignable", "Could not resolve host: nulle.part"}));
}

TEST(ReadAnswer, ReasonPhrasesOfTheCodesTheServerUses) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(401), "Unauthorized");
  EXPECT_EQ(reason_phrase(409), "Conflict");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(0), "<unknown status code>");
  EXPECT_EQ(reason_phrase(599), "<unknown status code>");
}

// ---- success bodies ----

TEST(ReadAnswer, A2xxThatIsNotTheRecordIsUnexpectedWithTheReadersCause) {
  auto got = parse<TokenPair>("connexion", answer(200, "<html><body>Connexion SSO</body></html>"));
  ASSERT_FALSE(got);
  ASSERT_EQ(got.error().chain().size(), 2u);
  EXPECT_EQ(got.error().outermost(),
            "connexion : réponse inattendue (page de connexion du SSO ? les chemins /api/v1/* et /ws/agent doivent "
            "être exemptés)");
  EXPECT_FALSE(got.error().root_cause().empty());
}

TEST(ReadAnswer, StrictRecordRules) {
  struct Case {
    const char* body;
    const char* expected;  // "ok" or a fragment of the cause
  };
  const std::vector<Case> cases = {
      {R"({"access_token":"a","refresh_token":"r"})", "ok"},
      {R"({"refresh_token":"r","access_token":"a"})", "ok"},
      {R"({"access_token":"a","refresh_token":"r","extra":{"x":[1,2]}})", "ok"},
      {"  {\"access_token\":\"a\",\"refresh_token\":\"r\"}\r\n\t ", "ok"},
      {R"(["a","r"])", "ok"},
      {R"({"access_token":"a","refresh_token":""})", "ok"},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r"})", "duplicate field"},
      {R"({"access_token":"a"})", "refresh_token"},
      {R"({"access_token":"a","refresh_token":"r"} {})", "invalid JSON"},
      {R"({"access_token":"a","refresh_token":"r"}x)", "invalid JSON"},
      {R"({"access_token":1,"refresh_token":"r"})", "string"},
      {R"(["a"])", "refresh_token"},
      {R"(["a","r","x"])", "length"},
      {"", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto got = parse<TokenPair>("connexion", answer(200, c.body));
    if (std::string(c.expected) == "ok") {
      EXPECT_TRUE(got) << c.body << " -> " << got.error().one_line();
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_NE(got.error().root_cause().find(c.expected), std::string::npos)
          << c.body << " -> " << got.error().root_cause();
    }
  }
}

TEST(ReadAnswer, TokenPairKeepsTheTokensAsSent) {
  auto got = parse<TokenPair>("connexion", answer(201, R"({"refresh_token":"r\u00e9","access_token":"a b"})"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->access_token, "a b");
  EXPECT_EQ(got->refresh_token, "ré");
}

TEST(ReadAnswer, RegisterRespTakesTheUsualUuidForms) {
  const char* expected = "0189b3c2-7d4e-7a1b-9c3d-0123456789ab";
  for (const char* id : {"0189b3c2-7d4e-7a1b-9c3d-0123456789ab", "0189B3C2-7D4E-7A1B-9C3D-0123456789AB",
                         "0189b3c27d4e7a1b9c3d0123456789ab", "{0189b3c2-7d4e-7a1b-9c3d-0123456789ab}",
                         "urn:uuid:0189b3c2-7d4e-7a1b-9c3d-0123456789ab"}) {
    auto got = parse<RegisterResp>("inscription de l'appareil",
                                   answer(200, fmt::format(R"({{"device_id":"{}","server_sign_pk":"pk"}})", id)));
    ASSERT_TRUE(got) << id << ": " << got.error().one_line();
    EXPECT_EQ(got->device_id.to_string(), expected) << id;
    EXPECT_EQ(got->server_sign_pk, "pk");
  }
  for (const char* id : {"", "0189b3c2-7d4e-7a1b-9c3d-0123456789a", "0189b3c2_7d4e_7a1b_9c3d_0123456789ab",
                         "0189b3c27d4e7a1b9c3d0123456789ag", " 0189b3c2-7d4e-7a1b-9c3d-0123456789ab"}) {
    auto got = parse<RegisterResp>("inscription de l'appareil",
                                   answer(200, fmt::format(R"({{"device_id":"{}","server_sign_pk":"pk"}})", id)));
    EXPECT_FALSE(got) << "'" << id << "'";
  }
}

// ---- the host list ----

constexpr const char* kHostId = "11111111-2222-4333-8444-555555555555";

std::string host_json(std::string_view extra) {
  return fmt::format(R"({{"id":"{}","name":"bureau","owner":"alice","online":true{}}})", kHostId, extra);
}

TEST(ReadHostList, OptionalFieldsAndTheirDefaults) {
  struct Case {
    const char* what;
    std::string extra;
    std::optional<WakeStatus> wake;
    bool can_power;
  };
  const std::vector<Case> cases = {
      {"nothing optional", "", std::nullopt, false},
      {"null wake", R"(,"wake":null)", std::nullopt, false},
      {"empty wake", R"(,"wake":{})", WakeStatus{}, false},
      {"full wake", R"(,"wake":{"available":true,"wol":false,"fast_startup":null,"nics":["eth0","wlan0"]})",
       WakeStatus{true, false, std::nullopt, {"eth0", "wlan0"}}, false},
      {"wake in array form", R"(,"wake":[true,true,false,[]])", WakeStatus{true, true, false, {}}, false},
      {"can power", R"(,"can_power":true)", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto got = parse<std::vector<HostSummary>>("/api/v1/agent/hosts", answer(200, "[" + host_json(c.extra) + "]"));
    ASSERT_TRUE(got) << c.what << ": " << got.error().one_line();
    ASSERT_EQ(got->size(), 1u);
    const HostSummary& h = got->front();
    EXPECT_EQ(h.id.to_string(), kHostId) << c.what;
    EXPECT_EQ(h.name, "bureau");
    EXPECT_EQ(h.owner, "alice");
    EXPECT_TRUE(h.online);
    EXPECT_EQ(h.wake, c.wake) << c.what;
    EXPECT_EQ(h.can_power, c.can_power) << c.what;
  }
}

TEST(ReadHostList, OneBadHostMakesTheWholeListUnexpected) {
  const std::string good = host_json("");
  for (const std::string& bad : {
           fmt::format(R"({{"id":"{}","name":"b","owner":"o"}})", kHostId),                     // no "online"
           fmt::format(R"({{"id":"x","name":"b","owner":"o","online":true}})"),                  // id not a UUID
           host_json(R"(,"wake":{"available":true,"available":false})"),                        // repeat inside wake
           host_json(R"(,"can_power":null)"),                                                   // null boolean
           host_json(R"(,"online":false)"),                                                     // "online" twice
       }) {
    auto got = parse<std::vector<HostSummary>>("/api/v1/agent/hosts", answer(200, "[" + good + "," + bad + "]"));
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().outermost(),
              "/api/v1/agent/hosts : réponse inattendue (page de connexion du SSO ? les chemins /api/v1/* et "
              "/ws/agent doivent être exemptés)");
  }
}

TEST(ReadHostList, AnEmptyListIsAList) {
  auto got = parse<std::vector<HostSummary>>("/api/v1/agent/hosts", answer(200, "[]"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

// ---- robustness ----

TEST(ReadAnswer, RandomAndMutatedBodiesNeverCrash) {
  std::mt19937 rng(20261214);
  const std::vector<std::string> seeds = {
      "[" + host_json(R"(,"wake":{"available":true,"wol":null,"nics":["e"]},"can_power":true)") + "]",
      R"({"access_token":"a","refresh_token":"r"})",
      R"({"message":"appareil révoqué"})",
  };
  for (int round = 0; round < 3000; ++round) {
    std::string body;
    if (round % 3 == 0) {
      body.resize(rng() % 64);
      for (auto& ch : body) ch = static_cast<char>(rng());
    } else {
      body = seeds[rng() % seeds.size()];
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !body.empty(); ++e) {
        const size_t at = rng() % body.size();
        switch (rng() % 3) {
          case 0: body[at] = static_cast<char>(rng()); break;
          case 1: body.erase(at, 1 + rng() % 8); break;
          default: body.insert(at, 1, "{}[],:\"\\0-e"[rng() % 12]); break;
        }
      }
    }
    const int status = (rng() % 2) ? 200 : static_cast<int>(rng() % 700);
    (void)parse<std::vector<HostSummary>>("x", answer(status, body));
    (void)parse<TokenPair>("x", answer(status, body));
    (void)parse<RegisterResp>("x", answer(status, body));
  }
}

}  // namespace
}  // namespace varnel::server
