// The vision-model client against the test model endpoint: the body it
// writes, the picture it sends, how it reads answers and failures, and how
// a question ends when the bot stops or the transport drops its reply.
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "bot/bot_fixture.h"
#include "bot/llm.h"
#include "bot/script.h"
#include "core/time_source.h"
#include "core/text.h"
#include "peer/model_endpoint.h"
#include "server/http.h"
#include "support/scoped_env.h"
#include "support/tcp_tap.h"

namespace varnel::bot::llm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::eventually;

core::Bytes bytes(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

frame::Frame picture(uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7);
  return *frame::Frame::from_rgb(std::move(rgb), w, h);
}

// A transport that does not look whether its question is abandoned.
ModelTransport transport_of(std::function<core::Result<ModelAnswer>(const core::Bytes&)> f) {
  return std::make_shared<const ModelCall>(
      [f = std::move(f)](const core::Bytes& body, const std::atomic<bool>&) { return f(body); });
}

using ScopedVariable = test_support::ScopedEnv;

class ModelClient : public testing::Test {
 protected:
  void SetUp() override {
    auto started = peer::ModelEndpoint::start();
    ASSERT_TRUE(started) << started.error().one_line();
    endpoint_ = std::move(*started);
  }

  Llm direct(HttpLimits limits = {}) {
    Llm llm;
    llm.model = "m";
    llm.base = endpoint_->base();
    llm.transport = http_transport(llm.base, limits);
    return llm;
  }

  core::Result<std::string> ask_with(const Llm& llm, std::string_view system, std::string_view prompt,
                                     const frame::Frame* image = nullptr) {
    return ask(shared_, mutex_, llm, system, prompt, image);
  }

  std::unique_ptr<peer::ModelEndpoint> endpoint_;
  Shared shared_{nullptr, core::steady_time()};
  std::mutex mutex_;
};

TEST(ModelBody, AFixedQuestionIsWrittenByteForByte) {
  EXPECT_EQ(request_body("qwen", "Tu regardes un jeu.", "Que vois-tu ?", std::nullopt),
            R"({"max_tokens":200,"messages":[{"content":"Tu regardes un jeu.","role":"system"},)"
            R"({"content":[{"text":"Que vois-tu ?","type":"text"}],"role":"user"}],"model":"qwen","temperature":0.2})");
}

TEST(ModelBody, AnEmptySystemTextSendsTheUserMessageOnlyAndThePictureComesFirst) {
  const json body = json::parse(request_body("", "", "q", "data:image/png;base64,AAAA"));
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["model"], "");
  EXPECT_EQ(body["messages"][0]["role"], "user");
  const json& parts = body["messages"][0]["content"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], (json{{"image_url", {{"url", "data:image/png;base64,AAAA"}}}, {"type", "image_url"}}));
  EXPECT_EQ(parts[1]["type"], "text");
}

TEST(ModelSettings, AnEmptyModelVariableIsUsedAsIsAndTheStreamsTransportMeansRelayed) {
  ScopedVariable model("VARNEL_BOT_MODEL", "");
  auto relay = transport_of([](const core::Bytes&) -> core::Result<ModelAnswer> { return ModelAnswer{}; });
  const Llm relayed = from_environment(relay);
  EXPECT_EQ(relayed.model, "");
  EXPECT_TRUE(relayed.relayed);
  EXPECT_EQ(relayed.transport, relay);
  const Llm own = from_environment(nullptr);
  EXPECT_FALSE(own.relayed);
  EXPECT_TRUE(own.transport);
}

struct AnswerCase {
  const char* what;
  uint16_t status;
  std::string body;
  std::string expected;  // the answer, or the error's text
  bool ok;
};

TEST(ModelAnswers, AreReadAsTheirStatusAndBodySay) {
  const std::string not_json = "<html>" + std::string(300, 'x') + "</html>";
  const std::vector<AnswerCase> cases = {
      {"text after the first of two markers", 200, peer::ModelEndpoint::completion("a</think> b </think> c \n"),
       "b </think> c", true},
      {"no marker, trimmed", 200, peer::ModelEndpoint::completion("  \u00a0bonjour\n"), "bonjour", true},
      {"404 with JSON", 404, R"({"error": "absent"})", R"(modèle : HTTP 404 : {"error":"absent"})", false},
      {"404 without JSON", 404, not_json,
       "réponse du modèle illisible (HTTP 404) : JSON invalide à l'octet 1 : " + not_json.substr(0, 200),
       false},
      {"no choices", 200, R"({"object":"chat.completion"})",
       R"(réponse du modèle sans texte : {"object":"chat.completion"})", false},
      {"content not a text", 200, R"({"choices":[{"message":{"content":3}}]})",
       R"(réponse du modèle sans texte : {"choices":[{"message":{"content":3}}]})", false},
      {"white space around the JSON", 200, " \n" + peer::ModelEndpoint::completion("oui") + "\n ", "oui", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_answer(ModelAnswer{c.status, bytes(c.body)});
    ASSERT_EQ(read.has_value(), c.ok) << (read ? *read : read.error().outermost());
    EXPECT_EQ(read ? *read : read.error().outermost(), c.expected);
  }
}

TEST(ModelAnswers, ABodyThatIsNoJsonGivesAnErrorInValidUtf8) {
  const std::string bodies[] = {"\"\xFF", "\xC3", "{\"a\": \"\xFF\xFE\"}", "[1, \xE2\x82]", std::string(250, 'x') + "\xF0\x9F"};
  for (const auto& body : bodies) {
    for (uint16_t status : {200, 502}) {
      auto read = read_answer(ModelAnswer{status, bytes(body)});
      ASSERT_FALSE(read) << body;
      EXPECT_TRUE(read.error().outermost().starts_with("réponse du modèle illisible (HTTP " + std::to_string(status)))
          << read.error().outermost();
      EXPECT_TRUE(core::is_valid_utf8(read.error().one_line())) << read.error().one_line();
    }
  }
}

TEST(ModelAnswers, AQuotedAnswerIsCutAtAThousandBytesOnACharacterBoundary) {
  std::string accents;
  for (int i = 0; i < 700; ++i) accents += "é";
  auto read = read_answer(ModelAnswer{500, bytes(json{{"e", accents}}.dump())});
  ASSERT_FALSE(read);
  const std::string text = read.error().outermost();
  const std::string quoted = text.substr(std::string("modèle : HTTP 500 : ").size());
  EXPECT_LE(quoted.size(), 1000u);
  EXPECT_GE(quoted.size(), 998u);
  EXPECT_TRUE(core::is_valid_utf8(std::string_view(quoted)));
}

TEST(ModelAnswers, JsonNestedPastTheLimitIsNotRead) {
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  auto read = read_answer(ModelAnswer{200, bytes(deep)});
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().outermost().find("JSON imbriqué sur plus de 128 niveaux"), std::string::npos);
  EXPECT_TRUE(parse_whole(std::string(128, '[') + std::string(128, ']')));
}

TEST_F(ModelClient, ADirectQuestionSendsAPngOfAtMost480ColumnsAndGetsTheText) {
  endpoint_->answer({"<think>hmm</think> un champ "});
  const frame::Frame wide = picture(960, 540);
  auto answer = ask_with(direct(), "", "Que vois-tu ?", &wide);
  ASSERT_TRUE(answer) << answer.error().outermost();
  EXPECT_EQ(*answer, "un champ");
  const auto requests = endpoint_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Expect"), "");
  ASSERT_TRUE(requests[0].picture);
  EXPECT_TRUE(requests[0].picture->decoded);
  EXPECT_EQ(requests[0].picture->media_type, "image/png");
  EXPECT_EQ(requests[0].picture->width, 480u);
  EXPECT_EQ(requests[0].picture->height, 270u);
}

TEST_F(ModelClient, ARelayedQuestionSendsA420Jpeg) {
  Llm llm = direct();
  llm.relayed = true;
  const frame::Frame small = picture(320, 200);
  auto answer = ask_with(llm, "sys", "q", &small);
  ASSERT_TRUE(answer) << answer.error().outermost();
  const auto requests = endpoint_->requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests[0].picture);
  const peer::ModelPicture& p = *requests[0].picture;
  EXPECT_TRUE(p.decoded);
  EXPECT_EQ(p.media_type, "image/jpeg");
  EXPECT_EQ(p.width, 320u);
  EXPECT_EQ(std::tuple(p.luma_h, p.luma_v, p.chroma_h, p.chroma_v), std::tuple(2, 2, 1, 1));
}

TEST_F(ModelClient, TrailingSlashesOfTheBaseMakeNoDifference) {
  Llm llm = direct();
  llm.transport = http_transport(endpoint_->base() + "///");
  ASSERT_TRUE(ask_with(llm, "", "q"));
  EXPECT_EQ(endpoint_->requests().at(0).target, "/v1/chat/completions");
}

// Each failure is said in French, whatever the HTTP library said (its
// English goes to the debug log), and an address is named as it was given.
TEST_F(ModelClient, TransportFailuresGiveTheirTexts) {
  const std::string unreadable = "réponse du modèle illisible (HTTP 200) : ";
  const std::string in_clear = "adresse du modèle en clair refusée : ";
  const std::string off_device = " (hors de cet appareil, le modèle doit être en https)";
  struct Case {
    const char* what;
    std::optional<peer::ModelFailure> failure;
    std::string base;  // empty: the endpoint's
    std::string said;
    HttpLimits limits;
  };
  const std::vector<Case> cases = {
      {"unreachable port", std::nullopt, "http://127.0.0.1:1/v1",
       "modèle injoignable (http://127.0.0.1:1/v1/chat/completions) : connexion impossible", {}},
      {"file address", std::nullopt, "file:///etc", in_clear + "file:///etc/chat/completions" + off_device, {}},
      // Nothing would answer there within the time limit: a refusal comes at once.
      {"plain http off this device", std::nullopt, "HTTP://u:p@192.0.2.1:8090/v1",
       in_clear + "HTTP://192.0.2.1:8090/v1/chat/completions" + off_device, HttpLimits{.time_limit = 2s}},
      // The loopback in a short form the rule does not take: named as
      // given, not as the 127.0.0.1 the rule would take.
      {"a short form of the loopback", std::nullopt, "http://127.1:" + std::to_string(endpoint_->port()) + "/v1",
       in_clear + "http://127.1:" + std::to_string(endpoint_->port()) + "/v1/chat/completions" + off_device, {}},
      {"body over 16 MiB", peer::ModelFailure{.mode = peer::ModelMode::Huge}, "",
       unreadable + "réponse trop volumineuse (plus de 16777216 octets)", {}},
      {"closed mid-body", peer::ModelFailure{.mode = peer::ModelMode::CloseMidBody}, "",
       unreadable + "réponse incomplète (connexion coupée avant la fin)", {}},
      {"late past the time limit", peer::ModelFailure{.mode = peer::ModelMode::Late, .delay = 24h}, "",
       "modèle injoignable (" + endpoint_->base() + "/chat/completions) : délai d'attente dépassé",
       HttpLimits{.time_limit = 200ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.failure) endpoint_->fail_next(*c.failure);
    Llm llm = direct();
    llm.transport = http_transport(c.base.empty() ? endpoint_->base() : c.base, c.limits);
    auto answer = ask_with(llm, "", "q");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().outermost(), c.said);
  }
}

// libcurl reads an address without "//" after its scheme, or without a
// scheme, as plain http to the host it names: the question and its picture
// would cross the network in the clear.
TEST_F(ModelClient, AnAddressThatLibcurlWouldSendInClearSendsNothing) {
  test_support::TcpTap elsewhere;  // another machine
  const std::string at = "127.0.0.2:" + std::to_string(elsewhere.port()) + "/v1";
  const std::string full = "http://" + at + "/chat/completions";
  struct Case {
    std::string base;
    std::string shown;  // as given, without user and password
  };
  const Case cases[] = {{at, at + "/chat/completions"},
                        {"http:/" + at, "http:/" + at + "/chat/completions"},
                        {"http:" + at, "http:" + at + "/chat/completions"},
                        {"HTTP://" + at, "HTTP://" + at + "/chat/completions"},
                        {"http://u:p@" + at, full}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    Llm llm = direct();
    llm.transport = http_transport(c.base, HttpLimits{.time_limit = 2s});
    auto answer = ask_with(llm, "", "q");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().outermost(), "adresse du modèle en clair refusée : " + c.shown +
                                              " (hors de cet appareil, le modèle doit être en https)");
  }
  EXPECT_EQ(elsewhere.connections(), 0);
  EXPECT_EQ(elsewhere.bytes(), 0u);
}

TEST_F(ModelClient, CredentialsInTheAddressReachTheEndpointAndNoErrorShowsThem) {
  endpoint_->require_basic("alice", "s3cret");
  const std::string base = "http://alice:s3cret@127.0.0.1:" + std::to_string(endpoint_->port()) + "/v1";
  {
    ScopedVariable variable("VARNEL_BOT_LLM", base.c_str());
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto answer = ask_with(from_environment(nullptr), "", "q");
    ASSERT_TRUE(answer) << answer.error().outermost();
    endpoint_.reset();  // the same address now refuses connections
    answer = ask_with(from_environment(nullptr), "", "q");
    const std::string said = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
    ASSERT_FALSE(answer);
    const std::string text = answer.error().outermost();
    EXPECT_TRUE(text.starts_with("modèle injoignable (http://127.0.0.1:")) << text;
    for (const char* secret : {"alice", "s3cret"}) {
      EXPECT_EQ(text.find(secret), std::string::npos);
      EXPECT_EQ(said.find(secret), std::string::npos);
    }
  }
  EXPECT_EQ(server::shown_address("http://u:p@example.org:8/v1?key=k#f"), "http://example.org:8/v1");
}

TEST_F(ModelClient, AStopWhileWaitingEndsTheQuestion) {
  auto called = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::latch>(1);
  Llm llm = direct();
  llm.transport = transport_of([called, release](const core::Bytes&) -> core::Result<ModelAnswer> {
    called->count_down();
    release->wait();
    return ModelAnswer{200, bytes(peer::ModelEndpoint::completion("trop tard"))};
  });
  std::thread stopper([&] {
    called->wait();
    shared_.request_stop();
  });
  auto answer = ask_with(llm, "", "q");
  stopper.join();
  release->count_down();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().outermost(), "bot arrêté");
}

TEST_F(ModelClient, ATransportThatDropsItsReplyInterruptsTheQuestion) {
  Llm llm = direct();
  llm.transport = transport_of([](const core::Bytes&) -> core::Result<ModelAnswer> {
    throw std::runtime_error("perdu");
  });
  auto answer = ask_with(llm, "", "q");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().outermost(), "requête interrompue");
}

TEST(ExtractJson, FindsTheLongestValueAtTheFirstOpener) {
  struct Case {
    std::string text;
    std::optional<json> expected;
  };
  const std::vector<Case> cases = {
      {R"(Voici {"a": 1} puis {"b": 2} fin)", json{{"a", 1}}},
      {R"(liste : [{"x": 1}, {"y": [2]}] voilà)", json::array({json{{"x", 1}}, json{{"y", {2}}}})},
      {"aucune accolade", std::nullopt},
      {R"(ouvert { "a": 1 et jamais fermé)", std::nullopt},
      {R"({"a": "}"} })", json{{"a", "}"}}},
      {R"([1, 2] ] ])", json::array({1, 2})},
      {R"(prose ["a", {"b": null}] ")", json::array({"a", json{{"b", nullptr}}})},
      {std::string(128, '[') + std::string(128, ']'), json::parse(std::string(128, '[') + std::string(128, ']'))},
      {std::string(129, '[') + std::string(129, ']'), std::nullopt},
      {"[1, }", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(extract_json(c.text), c.expected);
  }
}

// What script::push_json makes of `text` in a Lua state, described by a Lua
// function; of the first element of the array it finds, when asked.
std::string described_in(const std::string& text, bool first_element = false) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  const char* describe = R"(
    local function d(v)
      local t = type(v)
      if t == "table" then
        local keys = {}
        for k in pairs(v) do keys[#keys + 1] = k end
        table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
        local out = {}
        for _, k in ipairs(keys) do out[#out + 1] = tostring(k) .. "=" .. d(v[k]) end
        return "{" .. table.concat(out, ",") .. "}"
      elseif t == "number" then
        return math.type(v) .. ":" .. tostring(v)
      end
      return t .. ":" .. tostring(v)
    end
    return d)";
  luaL_dostring(L, describe);
  const std::atomic<bool> never{false};
  script::push_json(L, text, never);
  if (first_element) {
    lua_rawgeti(L, -1, 1);
    lua_remove(L, -2);
  }
  lua_call(L, 1, 1);
  std::string out = lua_tostring(L, -1);
  lua_close(L);
  return out;
}

// A value alone is no JSON found in a text: in an array, it is.
std::string described(const json& value) { return described_in("[" + value.dump() + "]", true); }

// A recipe's parse_json finds in a text what extract_json finds there.
TEST(JsonInScript, IsWhatExtractJsonFinds) {
  const std::vector<std::string> texts = {
      R"(Voici {"a": 1} puis {"b": 2} fin)",
      R"(liste : [{"x": 1}, {"y": [2]}] voilà)",
      "aucune accolade",
      R"(ouvert { "a": 1 et jamais fermé)",
      R"({"a": "}"} })",
      R"(prose ["a", {"b": null}] ")",
      R"({"k": 1, "k": null, "j": [null, {"k": 2, "k": 3}]})",
      std::string(128, '[') + std::string(128, ']'),
      std::string(129, '[') + std::string(129, ']'),
      "[1, }",
      "[\"\xff\"]",
      R"([1e400, -0.0, 18446744073709551615, -9223372036854775809])",
      R"([18446744073709551616, 9223372036854775807, 1.0, "\u00e9t\u00e9"])",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    const auto found = extract_json(text);
    EXPECT_EQ(described_in(text), found ? described_in(found->dump()) : "nil:nil");
  }
}

TEST(JsonInScript, ConvertsEachKindOfValue) {
  const std::vector<std::pair<json, std::string>> cases = {
      {nullptr, "nil:nil"},
      {true, "boolean:true"},
      {-5, "integer:-5"},
      {json(uint64_t(INT64_MAX)), "integer:9223372036854775807"},
      {json(uint64_t(INT64_MAX) + 1), "float:9.2233720368548e+18"},
      {1.5, "float:1.5"},
      {"été", "string:été"},
      {json::array({1, nullptr, "c"}), "{1=integer:1,3=string:c}"},
      {json{{"a", json{{"b", false}}}, {"n", nullptr}}, "{a={b=boolean:false}}"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(described(value), expected);
  }
}

class RecipeAsks : public test::BotFixture {
 protected:
  void SetUp() override {
    auto started = peer::ModelEndpoint::start();
    ASSERT_TRUE(started) << started.error().one_line();
    endpoint_ = std::move(*started);
    variable_.emplace("VARNEL_BOT_LLM", endpoint_->base().c_str());
  }
  std::unique_ptr<peer::ModelEndpoint> endpoint_;
  std::optional<ScopedVariable> variable_;
};

TEST_F(RecipeAsks, AskAskJsonAndParseJsonGiveTheirValues) {
  ASSERT_TRUE(picture(16, 8).save_png(dir() / "carre.png"));
  endpoint_->answer({"  bonjour  ", R"(Voici : {"x": 3, "ok": true} voilà)", "rien du tout"});
  testing::internal::CaptureStderr();
  start(R"(
    log(ask("salut"))
    local v = ask_json("où ?", template("carre"))
    log(v.x .. " " .. tostring(v.ok))
    log(tostring(ask_json("sys", "où ?", template("carre"))))
    local p = parse_json('prose {"a": [1, null, 3]} fin')
    log(#p.a .. " " .. tostring(p.a[2]) .. " " .. tostring(parse_json("aucune")))
  )", false);
  ASSERT_TRUE(finished());
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_after_start(),
            (std::vector<std::string>{"bonjour", "3 true", "nil", "3 nil nil", "recette terminée"}));
  EXPECT_NE(logged.find(R"(bot : réponse sans JSON text="rien du tout")"), std::string::npos) << logged;
  const auto requests = endpoint_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].picture);
  EXPECT_EQ(requests[1].picture->media_type, "image/png");
  EXPECT_EQ(json::parse(requests[2].body)["messages"][0]["content"], "sys");
}

// A question whose body would pass what one request may carry is refused
// before the body is built: nothing reaches the model, at once.
TEST_F(RecipeAsks, AQuestionTooLargeToSendIsRefusedAndNothingIsSent) {
  struct Case {
    const char* what;
    const char* question;
  };
  const std::vector<Case> cases = {
      {"17 MiB of text", "('q'):rep(17 << 20)"},
      {"3 MiB of control characters, six bytes each once written", "('\\1'):rep(3 << 20)"},
      {"a system text and a question of 9 MiB each", "('s'):rep(9 << 20), ('q'):rep(9 << 20), frame()"},
      {"200 MiB of text", "('q'):rep(200 << 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(std::string("log(select(2, pcall(ask, ") + c.question + ")))", false);
    push_picture(8, 8, 1, 2, 3);
    ASSERT_TRUE(finished());
    EXPECT_EQ(lines_after_start(), (std::vector<std::string>{"question au modèle trop volumineuse (plus de 16 Mio à "
                                                             "envoyer)",
                                                             "recette terminée"}));
  }
  EXPECT_TRUE(endpoint_->requests().empty());
}

// A question near the largest size, to a model that never answers, is let
// go with its recipe: over eight stops and restarts, what the questions'
// carriers hold never passes the one question in flight, and comes back to
// nothing after the last stop.
TEST_F(RecipeAsks, AnAbandonedQuestionLetsItsBodyGoWithItsRecipe) {
  const size_t before = bodies_held();
  const size_t question = kMaxRequestBytes - 4096;
  const std::string asking =
      "local q = ('q'):rep(" + std::to_string(question) + ")\nlog('prêt')\nask(q)\nlog('répondu')";
  for (size_t i = 1; i <= 8; ++i) {
    SCOPED_TRACE(i);
    endpoint_->fail_next({.mode = peer::ModelMode::Late, .delay = 24h});
    // Drops the previous recipe, whose question is still unanswered.
    start(asking, false);
    ASSERT_TRUE(said("prêt"));
    ASSERT_TRUE(eventually([&] { return endpoint_->requests().size() == i; })) << "the model has it whole";
    ASSERT_TRUE(eventually([&] { return bodies_held() <= before + kMaxRequestBytes; }))
        << bodies_held() - before << " bytes held by questions";
    EXPECT_GE(bodies_held(), before + question);
  }
  bot_.reset();
  EXPECT_TRUE(eventually([&] { return bodies_held() == before; })) << bodies_held() - before << " bytes held";
}

}  // namespace
}  // namespace varnel::bot::llm
