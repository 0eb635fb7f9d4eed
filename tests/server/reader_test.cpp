/*
 * Checks how an HTTP outcome becomes either a typed record or a French error line. Small builders
 * make the outcomes (a full answer, a cut-off one, one past the size cap, no answer at all), and
 * parse turns each into a record or an error under the given context. The tests cover error
 * statuses first, then success bodies that do not fit, the strict JSON rules, the host list, and
 * finally random input. What the JSON reader itself says is checked through the debug log or
 * read_json, since parse keeps it out of the error it returns.
 */
#include "server/reader.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/records.h"
#include "support/log_capture.h"

namespace varnel::server {
namespace {

using ::testing::HasSubstr;

Outcome answer(int status, std::string_view body) {
  return Response{status, core::Bytes(body.begin(), body.end()), true};
}
// The status arrived but the body did not finish; whatever came is dropped, so the body is empty.
Outcome cut_off(int status) { return Response{status, {}, false}; }
// Not complete either, so too_long has to be tested before complete, or this would be reported as
// a lost connection.
Outcome too_long(int status) { return Response{.status = status, .complete = false, .too_long = true}; }
// No status at all: the outcome holds the transport's error instead of a Response.
Outcome unreachable(std::string text) { return std::unexpected(core::Error(std::move(text))); }

template <class T>
std::string error_of(std::string_view ctx, const Outcome& outcome) {
  // A success comes back as "ok", so a case that wrongly parses shows up as a text mismatch
  // instead of reading an error that is not there.
  auto got = parse<T>(ctx, outcome);
  return got ? "ok" : got.error().one_line();
}

// ---- error statuses and transport failures ----

struct ErrorCase {
  // Printed when the case fails, to tell which row of the table it was.
  const char* what;
  Outcome outcome;
  std::string expected;
};

// The server's own JSON message in French with the code; an answer that is
// not the server's JSON (a web server's page, a proxy's text) in one short
// French line with its status, never as it came.
TEST(ReadAnswer, ErrorsReadAsContextMessageAndStatusInFrench) {
  const std::string long_text(5000, 'h');
  const std::string html_page =
      "<!DOCTYPE HTML>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n        <title>Error "
      "response</title>\n    </head>\n    <body>\n        <h1>Error response</h1>\n        <p>Error code: "
      "501</p>\n    </body>\n</html>\n";
  // Added only when the body has text that is not JSON. "Bad Gateway\n" gets it; an empty, blank,
  // cut-off or non-UTF-8 body does not, and neither does valid JSON without a usable message, such
  // as {"message":42}.
  const std::string foreign = " : la réponse ne vient pas d'un serveur Varnel";
  const std::vector<ErrorCase> cases = {
      {"JSON message", answer(404, R"({"message":"hôte introuvable"})"), "compte : hôte introuvable (erreur 404)"},
      {"JSON message of a refused sign-in", answer(401, R"({"message":"identifiants invalides"})"),
       "compte : identifiants invalides (erreur 401)"},
      {"a web server's HTML page", answer(501, html_page), "compte : erreur 501 (non implémenté)" + foreign},
      {"a proxy's plain text", answer(502, "Bad Gateway\n"), "compte : erreur 502 (mauvaise passerelle)" + foreign},
      {"a long text", answer(500, long_text), "compte : erreur 500 (erreur interne du serveur)" + foreign},
      {"empty body", answer(401, ""), "compte : erreur 401 (non autorisé)"},
      {"blank body", answer(503, " \r\n"), "compte : erreur 503 (service indisponible)"},
      {"number under message", answer(400, R"({"message":42})"), "compte : erreur 400 (requête invalide)"},
      {"empty message", answer(400, R"({"message":""})"), "compte : erreur 400 (requête invalide)"},
      {"message given twice", answer(400, R"({"message":"a","message":"b"})"), "compte : erreur 400 (requête invalide)"},
      {"message in an array is no message", answer(400, R"([{"message":"x"}])"), "compte : erreur 400 (requête invalide)"},
      {"garbage after the object", answer(403, R"({"message":"non"} x)"), "compte : erreur 403 (accès interdit)" + foreign},
      {"unknown code", answer(499, R"({"message":"?"})"), "compte : ? (erreur 499)"},
      {"unknown code without a message", answer(470, ""), "compte : erreur 470"},
      {"redirect is no success", answer(302, ""), "compte : erreur 302 (déplacé)"},
      {"informational code", answer(199, ""), "compte : erreur 199"},
      {"cut-off body is empty text", cut_off(503), "compte : erreur 503 (service indisponible)"},
      {"body past the cap is empty text", too_long(500), "compte : erreur 500 (erreur interne du serveur)"},
      {"non-UTF-8 body is empty text", answer(500, "{\"message\":\"\xC3\x28\"}"),
       "compte : erreur 500 (erreur interne du serveur)"},
      {"transport failure", unreachable("Connection refused"), "compte : serveur injoignable : Connection refused"},
  };
  // The record type plays no part here, because the status is judged before the body is read as a
  // record. 199 and 302 lie on either side of the 2xx range and both count as errors.
  for (const auto& c : cases) EXPECT_EQ(error_of<Me>("compte", c.outcome), c.expected) << c.what;
}

TEST(ReadAnswer, AnErrorStatusHasNoCauseButATransportFailureKeepsIt) {
  auto status = parse<Me>("compte", answer(404, R"({"message":"non"})"));
  ASSERT_FALSE(status);
  // one_line joins the links with " : ", the same mark the messages use inside, so only the chain
  // tells one message from a message with a cause.
  EXPECT_EQ(status.error().chain().size(), 1u);

  auto transport = parse<Me>("connexion", unreachable("Could not resolve host: nulle.part"));
  ASSERT_FALSE(transport);
  EXPECT_EQ(transport.error().chain(),
            (std::vector<std::string>{"connexion : serveur injoignable", "Could not resolve host: nulle.part"}));
}

TEST(ReadAnswer, StatusesReadWithTheirFrenchNames) {
  EXPECT_EQ(status_text(401), "401 (non autorisé)");
  EXPECT_EQ(status_text(409), "409 (conflit)");
  EXPECT_EQ(status_text(429), "429 (trop de requêtes)");
  EXPECT_EQ(status_text(503), "503 (service indisponible)");
  EXPECT_EQ(status_text(308), "308 (redirection permanente)");
  // Codes are padded to three digits, and a code without a known name gets no parentheses.
  EXPECT_EQ(status_text(0), "000");
  EXPECT_EQ(status_text(599), "599");
}

// ---- success bodies ----

// A 2xx answer that cannot be the record says in French which way it
// failed: too big for the client, cut off, or not the server's JSON (with
// the remark on a sign-in page); the JSON reader's English never reaches
// the user, only the debug log.
TEST(ReadAnswer, A2xxThatIsNotTheRecordSaysWhyInFrenchAlone) {
  const std::string unexpected =
      "/api/v1/agent/hosts : réponse inattendue (page de connexion du SSO ? les chemins /api/v1/* et /ws/agent "
      "doivent être exemptés)";
  // Only the first two rows have a reason of their own. Text that is not JSON, an empty body, bad
  // UTF-8 and JSON of the wrong shape all end in the same line.
  const std::vector<ErrorCase> cases = {
      {"past the size the client reads", too_long(200),
       "/api/v1/agent/hosts : réponse trop volumineuse (plus de 10 Mio, au-delà de ce que Varnel lit)"},
      {"cut off", cut_off(200), "/api/v1/agent/hosts : réponse incomplète (connexion coupée avant la fin)"},
      {"a sign-in page", answer(200, "<html><body>Connexion SSO</body></html>"), unexpected},
      {"empty", answer(200, ""), unexpected},
      {"not UTF-8", answer(200, "[\"\xC3\x28\"]"), unexpected},
      {"JSON of another shape", answer(200, R"({"hosts":[]})"), unexpected},
      {"one host without its state", answer(200, R"([{"id":"11111111-2222-4333-8444-555555555555"}])"), unexpected},
  };
  for (const auto& c : cases) {
    auto got = parse<std::vector<HostSummary>>("/api/v1/agent/hosts", c.outcome);
    ASSERT_FALSE(got) << c.what;
    // A chain of exactly one link shows that the JSON reader's error was not attached as a cause.
    EXPECT_EQ(got.error().chain(), std::vector<std::string>{c.expected}) << c.what;
  }
}

// A module logging at debug level while the value lives, and what it logs.
class DebugLog {
 public:
  // The members are initialised in the order they are declared, so was_ reads the level from
  // logger_ before the body changes it.
  DebugLog() : logger_(core::logger("server")), was_(logger_->level()), capture_("server") {
    logger_->set_level(spdlog::level::debug);
  }
  // The level belongs to the shared logger, not to this object. Left at debug, it would make later
  // checks that expect an empty log fail.
  ~DebugLog() { logger_->set_level(was_); }
  std::string text() const { return capture_.text(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum was_;
  test_support::LogCapture capture_;
};

TEST(ReadAnswer, TheReadersOwnWordsGoToTheDebugLog) {
  DebugLog log;
  auto got = parse<TokenPair>("connexion", answer(200, "<html>"));
  ASSERT_FALSE(got);
  const std::string logged = log.text();
  EXPECT_THAT(logged, HasSubstr("debug connexion : réponse inattendue error=\"invalid JSON: "));
  // One newline means one log line for one failed parse.
  EXPECT_EQ(std::ranges::count(logged, '\n'), 1) << logged;
}

// An error answer that is not the server's JSON shows one short line; the
// start of its body, escaped, is kept at debug level for diagnosis, and
// only for such a body.
TEST(ReadAnswer, AForeignErrorBodyIsLoggedEscapedAndCutAtDebugLevel) {
  // The page mixes a quote, an escape character and a line break, each needing its own escape, and
  // is long enough to be cut.
  const std::string page = "<h1>Bad \"gateway\"</h1>\x1b[2J\r\n" + std::string(300, 'x');
  {
    DebugLog log;
    EXPECT_EQ(error_of<Me>("compte", answer(502, page)),
              "compte : erreur 502 (mauvaise passerelle) : la réponse ne vient pas d'un serveur Varnel");
    // The cut is counted on the body as received, before escaping: 28 + 172 = 200 characters are
    // kept, although the escapes make the logged text longer than that.
    const std::string logged = log.text();
    // 28 characters before the x's: 172 of them, then the cut mark.
    const std::string expected = "debug compte : réponse 502 hors JSON body=\"<h1>Bad \\\"gateway\\\"</h1>"
                                 "\\u{1b}[2J\\r\\n" +
                                 std::string(172, 'x') + "…\"\n";
    EXPECT_EQ(logged, expected);
  }
  // A message from the server, an empty body and a JSON object without a message are not foreign
  // bodies, so nothing is logged even at debug level.
  for (const Outcome& own : {answer(404, R"({"message":"non"})"), answer(503, ""), answer(400, "{}")}) {
    DebugLog log;
    (void)parse<Me>("compte", own);
    EXPECT_EQ(log.text(), "");
  }
  {
    // Not at the default level.
    test_support::LogCapture capture("server");
    (void)parse<Me>("compte", answer(502, page));
    EXPECT_EQ(capture.text(), "");
  }
}

TEST(ReadAnswer, StrictRecordRules) {
  struct Case {
    const char* body;
    const char* expected;  // "ok" or a fragment of the JSON reader's error
  };
  // Unknown fields are skipped, but a repeated one is refused. A record may also come as an array
  // with its fields by position: ["a","r"] works, one element too few names the missing field, one
  // too many is a length error. An empty refresh token passes here; refusing it is left to the
  // sign-in.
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
    // parse hides the reader's words behind its French line, so the same body is read again
    // directly to check the root cause.
    auto read = read_json<TokenPair>(c.body);
    // Converted to a string so that the text is compared, not two pointers.
    if (std::string(c.expected) == "ok") {
      EXPECT_TRUE(got) << c.body << " -> " << got.error().one_line();
      EXPECT_TRUE(read) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      ASSERT_FALSE(read) << c.body;
      EXPECT_NE(read.error().root_cause().find(c.expected), std::string::npos)
          << c.body << " -> " << read.error().root_cause();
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
  // Upper case, no hyphens, braces and the urn:uuid: prefix are all accepted, and each prints back
  // in the lower-case hyphenated form.
  for (const char* id : {"0189b3c2-7d4e-7a1b-9c3d-0123456789ab", "0189B3C2-7D4E-7A1B-9C3D-0123456789AB",
                         "0189b3c27d4e7a1b9c3d0123456789ab", "{0189b3c2-7d4e-7a1b-9c3d-0123456789ab}",
                         "urn:uuid:0189b3c2-7d4e-7a1b-9c3d-0123456789ab"}) {
    // Doubled braces are fmt's way of writing a literal one. Braces inside the inserted id are not
    // read as a format.
    auto got = parse<RegisterResp>("inscription de l'appareil",
                                   answer(200, fmt::format(R"({{"device_id":"{}","server_sign_pk":"pk"}})", id)));
    ASSERT_TRUE(got) << id << ": " << got.error().one_line();
    EXPECT_EQ(got->device_id.to_string(), expected) << id;
    EXPECT_EQ(got->server_sign_pk, "pk");
  }
  // In order: empty, one digit short, underscores for hyphens, a last digit that is not
  // hexadecimal, and a leading space, which is not trimmed.
  for (const char* id : {"", "0189b3c2-7d4e-7a1b-9c3d-0123456789a", "0189b3c2_7d4e_7a1b_9c3d_0123456789ab",
                         "0189b3c27d4e7a1b9c3d0123456789ag", " 0189b3c2-7d4e-7a1b-9c3d-0123456789ab"}) {
    auto got = parse<RegisterResp>("inscription de l'appareil",
                                   answer(200, fmt::format(R"({{"device_id":"{}","server_sign_pk":"pk"}})", id)));
    EXPECT_FALSE(got) << "'" << id << "'";
  }
}

// ---- the host list ----

constexpr const char* kHostId = "11111111-2222-4333-8444-555555555555";

// The extra text goes right after "online":true, so it must be empty or start with a comma.
// Passing another "online" gives a repeated field.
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
  // A missing or null wake gives no value, while {} gives a WakeStatus with its defaults; the two
  // must stay distinct. In array form the order is available, wol, fast_startup, nics. A missing
  // can_power reads as false.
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
    // Must stop the test on failure, since front() on an empty list is undefined.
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
  // Each bad host follows a good one, so a reader that skipped bad entries would return a list of
  // one and fail here. A null can_power is refused although a null wake is accepted.
  for (const std::string& bad : {
           fmt::format(R"({{"id":"{}","name":"b","owner":"o"}})", kHostId),                     // no "online"
           fmt::format(R"({{"id":"x","name":"b","owner":"o","online":true}})"),                  // id not a UUID
           host_json(R"(,"wake":{"available":true,"available":false})"),                        // repeat inside wake
           host_json(R"(,"can_power":null)"),                                                   // null boolean
           host_json(R"(,"online":false)"),                                                     // "online" twice
       }) {
    auto got = parse<std::vector<HostSummary>>("/api/v1/agent/hosts", answer(200, "[" + good + "," + bad + "]"));
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().one_line(),
              "/api/v1/agent/hosts : réponse inattendue (page de connexion du SSO ? les chemins /api/v1/* et "
              "/ws/agent doivent être exemptés)");
  }
}

TEST(ReadHostList, AnEmptyListIsAList) {
  // An empty array is a valid answer with no hosts, unlike an empty body, which is an error.
  auto got = parse<std::vector<HostSummary>>("/api/v1/agent/hosts", answer(200, "[]"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

// ---- robustness ----

TEST(ReadAnswer, RandomAndMutatedBodiesNeverCrash) {
  // The fixed seed gives the same bodies on every run, so a crash can be reproduced.
  std::mt19937 rng(20261214);
  const std::vector<std::string> seeds = {
      "[" + host_json(R"(,"wake":{"available":true,"wol":null,"nics":["e"]},"can_power":true)") + "]",
      R"({"access_token":"a","refresh_token":"r"})",
      R"({"message":"appareil révoqué"})",
  };
  for (int round = 0; round < 3000; ++round) {
    std::string body;
    // Every third round uses up to 63 random bytes. The others damage a valid body with one to
    // four edits, which gets further into the reader than noise does.
    if (round % 3 == 0) {
      body.resize(rng() % 64);
      for (auto& ch : body) ch = static_cast<char>(rng());
    } else {
      body = seeds[rng() % seeds.size()];
      const int edits = 1 + static_cast<int>(rng() % 4);
      // An erase can leave the body empty, and the modulo below would then divide by zero.
      for (int e = 0; e < edits && !body.empty(); ++e) {
        const size_t at = rng() % body.size();
        switch (rng() % 3) {
          case 0: body[at] = static_cast<char>(rng()); break;
          case 1: body.erase(at, 1 + rng() % 8); break;
          // The literal has 11 characters, so index 11 picks its terminating NUL, which is
          // inserted like the others.
          default: body.insert(at, 1, "{}[],:\"\\0-e"[rng() % 12]); break;
        }
      }
    }
    // About half the rounds use 200 to reach the record readers; the rest take any status from 0
    // to 699, including codes that do not exist. The results are dropped, as the test only asks
    // that each parse returns.
    const int status = (rng() % 2) ? 200 : static_cast<int>(rng() % 700);
    (void)parse<std::vector<HostSummary>>("x", answer(status, body));
    (void)parse<TokenPair>("x", answer(status, body));
    (void)parse<RegisterResp>("x", answer(status, body));
  }
}

}  // namespace
}  // namespace varnel::server
