// The environment-driven test script: reading its variables, what the first
// attach of a window takes and starts, and playing the taps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <variant>

#include "store/identity/identity_fixture.h"
#include "shell/test_script.h"
#include "support/scoped_env.h"
#include "transport/handshake.h"

namespace varnel::shell {

// Failures show taps, touches and targets in words.
void PrintTo(const TestTap& tap, std::ostream* os) {
  *os << std::chrono::duration<double>(tap.at).count() << "s at (" << tap.x << ", " << tap.y << ")";
}
// gtest finds PrintTo by argument-dependent lookup, which doesn't look into an unnamed namespace
// nested in the type's own. Moved below with the tests, these overloads would no longer be picked.
// A phase other than Started is printed as a release.
void PrintTo(const TestTouch& touch, std::ostream* os) {
  *os << (touch.phase == TestTouch::Phase::Started ? "press" : "release") << " #" << touch.id << " at (" << touch.x
      << ", " << touch.y << ")";
}
void PrintTo(const TestDirect& direct, std::ostream* os) {
  *os << "address \"" << direct.address << "\" key \"" << direct.key << "\"";
}

namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;
using transport::handshake::encode_key;

// Every variable of the script, unset unless the test sets it.
struct CleanEnv {
  // A value exported in the developer's own environment would otherwise reach from_env. A test
  // declares CleanEnv before its own ScopedEnv objects, because the last one to set a variable
  // decides what from_env reads.
  ScopedEnv direct{"VARNEL_APP_TEST_DIRECT", nullptr};
  ScopedEnv taps{"VARNEL_APP_TEST_TAPS", nullptr};
  ScopedEnv detail{"VARNEL_APP_TEST_DETAIL", nullptr};
  ScopedEnv demo{"VARNEL_APP_TEST_DEMO", nullptr};
};

// Casting to nanoseconds truncates, and the tests compare taps exactly, so the expected time must
// come from the same double the parser reads: 0.15 here for the text "1.5e-1".
TestTap tap_at(double seconds, double x, double y) {
  return {std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)), x, y};
}

// --- The direct target -------------------------------------------------------

TEST(TestDirectValue, IsTheAddressBeforeTheFirstSpaceAndTheKeyAfterIt) {
  struct Case {
    const char* value;
    std::optional<TestDirect> expected;
  };
  // The results amount to three steps: trim the value, cut it at its first space, trim the key.
  // "\thost.lan \tQ0xFRg==\n" is cut after host.lan, and the tab left before the key goes too.
  // Spaces inside the key stay, as in the three-word one. A value of blanks alone gives no target
  // at all, unlike an address without a key.
  const Case cases[] = {
      {"127.0.0.1:47800 Q0xFRg==", TestDirect{"127.0.0.1:47800", "Q0xFRg=="}},
      {"  host.lan   Q0xFRg==  ", TestDirect{"host.lan", "Q0xFRg=="}},
      {"\thost.lan \tQ0xFRg==\n", TestDirect{"host.lan", "Q0xFRg=="}},
      {"[::1]:47800 une clé en trois mots", TestDirect{"[::1]:47800", "une clé en trois mots"}},
      // Without a key the address is still taken; its empty key fails later.
      {"host.lan", TestDirect{"host.lan", ""}},
      {"   host.lan   ", TestDirect{"host.lan", ""}},
      {"host.lan\tQ0xFRg==", TestDirect{"host.lan\tQ0xFRg==", ""}},  // only a space separates
      {"", std::nullopt},
      {" \t\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TestScript::parse_direct(c.value), c.expected) << "value \"" << c.value << "\"";
  }
}

TEST(TestDirectValue, AKeyTextThatIsNoKeyIsStillTakenAndFailsWhenTheJobRuns) {
  identity::testing::TempHome home;
  auto direct = TestScript::parse_direct("127.0.0.1 pas-une-clé");
  ASSERT_TRUE(direct);
  // The job is called directly instead of through spawn, so its Done is the return value and needs
  // no channel.
  Done done = test_direct_job(*direct)();
  auto* result = std::get_if<Done::Direct>(&done.value);
  ASSERT_NE(result, nullptr);
  // Reading error() is only valid on a result without a value, so this has to stop the test rather
  // than let it go on.
  ASSERT_FALSE(result->result);
  EXPECT_EQ(result->result.error(), "--host-key invalide (clé base64 de 32 octets attendue)");
}

// --- Reading the environment -------------------------------------------------

TEST(TestScriptFromEnv, WithNothingSetIsEmpty) {
  CleanEnv env;
  TestScript script = TestScript::from_env();
  EXPECT_TRUE(script.taps.empty());
  EXPECT_FALSE(script.direct);
  EXPECT_FALSE(script.demo);
  EXPECT_FALSE(script.detail);
  EXPECT_FALSE(script.start);
  EXPECT_FALSE(script.release);
  // Touch ids count up from this zero, so the first press carries id 1, as the playing tests
  // expect.
  EXPECT_EQ(script.touch_id, 0u);
  EXPECT_FALSE(script.pending());
}

TEST(TestScriptFromEnv, ReadsEveryVariable) {
  CleanEnv env;
  ScopedEnv direct("VARNEL_APP_TEST_DIRECT", " 10.0.0.2   Q0xFRg== ");
  ScopedEnv taps("VARNEL_APP_TEST_TAPS", "1:10,20; 0.5:30,40");
  // Set but empty, which differs from unset: for this variable its presence alone counts.
  ScopedEnv detail("VARNEL_APP_TEST_DETAIL", "");
  ScopedEnv demo("VARNEL_APP_TEST_DEMO", "login");
  TestScript script = TestScript::from_env();
  EXPECT_EQ(script.direct, (TestDirect{"10.0.0.2", "Q0xFRg=="}));
  EXPECT_EQ(script.taps, (std::vector<TestTap>{tap_at(1, 10, 20), tap_at(0.5, 30, 40)}));
  EXPECT_TRUE(script.detail) << "an empty value still asks for the details";
  EXPECT_EQ(script.demo, "login");
}

TEST(TestScriptFromEnv, ValuesThatAreNotUtf8CountAsUnsetExceptForTheDetails) {
  CleanEnv env;
  ScopedEnv direct("VARNEL_APP_TEST_DIRECT", "10.0.0.2 Q0xF\xff");
  // The stray byte is a UTF-8 lead byte with nothing after it. It costs the whole value, even the
  // good item 1:10,20, whereas an item that is merely malformed is dropped alone.
  ScopedEnv taps("VARNEL_APP_TEST_TAPS", "1:10,20;\xc3");
  ScopedEnv detail("VARNEL_APP_TEST_DETAIL", "\xff");
  ScopedEnv demo("VARNEL_APP_TEST_DEMO", "d\xe9mo");
  TestScript script = TestScript::from_env();
  EXPECT_FALSE(script.direct);
  EXPECT_TRUE(script.taps.empty());
  EXPECT_TRUE(script.detail);
  EXPECT_FALSE(script.demo);
}

// --- The taps ----------------------------------------------------------------

TEST(TestTaps, KeepTheItemsThatParseEarliestLast) {
  struct Case {
    const char* name;
    const char* value;
    std::vector<TestTap> expected;  // in playing order: the next tap at the back
  };
  // Playing takes from the back, so equal times must be stored in reverse. "1:1,1;1:2,2;0:3,3"
  // plays (3,3), then (1,1), then (2,2). A stable sort by falling time would keep (1,1) ahead of
  // (2,2) and play those two the wrong way round. Times must be finite, not negative and small
  // enough for nanoseconds, which 1e300 seconds is not. Coordinates may be negative.
  const Case cases[] = {
      {"two good items among a word and a lone coordinate", "1:10,20; 0.5:30,40;bonjour;2:5",
       {tap_at(1, 10, 20), tap_at(0.5, 30, 40)}},
      {"blanks around the coordinates", "0.25: 7 , 8 ", {tap_at(0.25, 7, 8)}},
      {"a blank before the colon spoils the time", "1 :10,20;2:1,1", {tap_at(2, 1, 1)}},
      {"equal times play in the order written", "1:1,1;1:2,2;0:3,3", {tap_at(1, 2, 2), tap_at(1, 1, 1), tap_at(0, 3, 3)}},
      {"empty items and a trailing separator", ";;0:1,2;", {tap_at(0, 1, 2)}},
      {"a coordinate that is not a number", "1:x,2;1:1,2y", {}},
      {"times that cannot be an offset", "-1:1,1;nan:1,1;inf:1,1;1e300:1,1", {}},
      {"an exponent is a number", "1.5e-1:0.5,-2", {tap_at(0.15, 0.5, -2)}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TestScript::parse_taps(c.value), c.expected);
  }
}

TEST(TestTaps, RandomValuesNeverBreakTheParser) {
  // The seed is fixed and the standard defines this generator's output, so a failing value comes
  // back on the next run.
  std::mt19937 rng(20261214);
  // The characters can form numbers, exponents, inf and nan as well as the separators. The last
  // two bytes make up one é but are drawn singly, so many values are not valid UTF-8.
  const std::string alphabet = "0123456789.,;: -+eEinfa\t\xc3\xa9";
  for (int round = 0; round < 5000; ++round) {
    std::string value;
    size_t length = rng() % 40;
    for (size_t i = 0; i < length; ++i) value += alphabet[rng() % alphabet.size()];
    for (const TestTap& tap : TestScript::parse_taps(value)) {
      // A time too large for nanoseconds could wrap to a negative count, which this would catch.
      ASSERT_GE(tap.at.count(), 0) << value;
    }
    (void)TestScript::parse_direct(value);
  }
}

// A script whose clock the test drives: times are offsets from the attach.
class PlayingTaps : public ::testing::Test {
 protected:
  // Far from the clock's epoch, so measuring from the epoch instead of the attach would make every
  // tap here overdue at once.
  const Instant attach = Instant{} + 1000s;

  // Only fills the taps. The script's start stays unset until the test calls take_at_attach, and
  // due plays nothing before that.
  void load(const char* taps) { script.taps = TestScript::parse_taps(taps); }
  std::optional<TestTouch> at(std::chrono::milliseconds since_attach, double scale = 1.0) {
    return script.due(attach + since_attach, scale);
  }
  static TestTouch press(uint64_t id, double x, double y) { return {TestTouch::Phase::Started, id, x, y}; }
  static TestTouch lift(uint64_t id, double x, double y) { return {TestTouch::Phase::Ended, id, x, y}; }

  TestScript script;
};

TEST_F(PlayingTaps, NothingPlaysBeforeAWindowIsAttached) {
  load("0:10,20");
  // The tap at 0 s is long overdue, yet without a start there is no origin to measure it from. It
  // is kept, not dropped.
  EXPECT_EQ(at(5000ms), std::nullopt);
  EXPECT_TRUE(script.pending());
}

TEST_F(PlayingTaps, EachTapIsAPressThenItsRelease120MsLaterInPixels) {
  load("0.5:100,200");
  (void)script.take_at_attach(attach);
  EXPECT_EQ(at(499ms, 2.0), std::nullopt);
  // The scale in force at the press turns (100, 200) into pixels (200, 400). The release at 500 +
  // 120 = 620 ms reuses that point and ignores its own scale of 3, which would have given (300,
  // 600).
  EXPECT_EQ(at(500ms, 2.0), press(1, 200, 400));
  EXPECT_EQ(at(619ms, 2.0), std::nullopt);
  EXPECT_EQ(at(620ms, 3.0), lift(1, 200, 400)) << "the release goes where the press went";
  EXPECT_FALSE(script.pending());
  EXPECT_EQ(at(10000ms), std::nullopt);
}

TEST_F(PlayingTaps, ACloseSecondTapWaitsForTheFirstRelease) {
  load("0.15:2,2;0.1:1,1");
  (void)script.take_at_attach(attach);
  EXPECT_EQ(at(100ms), press(1, 1, 1));
  EXPECT_EQ(at(150ms), std::nullopt) << "the first tap's release is still owed";
  EXPECT_EQ(at(220ms), lift(1, 1, 1));
  // This press is 71 ms late for its time of 150 ms. Its release is counted from the press as
  // played, 221 + 120 = 341 ms, not from the planned time, which would give 270 ms.
  EXPECT_EQ(at(221ms), press(2, 2, 2));
  EXPECT_EQ(at(341ms), lift(2, 2, 2));
  EXPECT_FALSE(script.pending());
}

TEST_F(PlayingTaps, AnOverdueTapPlaysOneStepPerCall) {
  load("0:1,1;0:2,2");
  (void)script.take_at_attach(attach);
  EXPECT_EQ(at(1000ms), press(1, 1, 1));
  // The second tap is due as well, but the first release is owed 120 ms after the press that was
  // played, at 1120 ms. One call returns one touch at most, so a caller has to ask again to get
  // the next.
  EXPECT_EQ(at(1000ms), std::nullopt);
  EXPECT_EQ(at(1120ms), lift(1, 1, 1));
  EXPECT_EQ(at(1120ms), press(2, 2, 2)) << "a release and the next press are two turns";
}

// --- What the first attach takes and starts ----------------------------------

TEST(TestScriptAttach, TheOneShotPartsAreGivenOnceAndTheClockStartsOnce) {
  TestScript script;
  script.direct = TestDirect{"127.0.0.1", "Q0xFRg=="};
  script.demo = "login";
  script.detail = true;
  const Instant first = Instant{} + 5s;

  AttachTest parts = script.take_at_attach(first);
  EXPECT_EQ(parts.direct, (TestDirect{"127.0.0.1", "Q0xFRg=="}));
  EXPECT_EQ(parts.demo, "login");
  EXPECT_TRUE(parts.detail);
  EXPECT_EQ(script.start, first);

  // Taking empties the script's own fields, so a window attached later doesn't connect or open the
  // demo a second time.
  AttachTest again = script.take_at_attach(first + 60s);
  EXPECT_FALSE(again.direct);
  EXPECT_FALSE(again.demo);
  EXPECT_FALSE(again.detail);
  EXPECT_EQ(script.start, first) << "a later attach keeps the taps' time origin";
}

TEST(TestScriptAttach, TheDirectVariableStartsAConnectionToThatHost) {
  CleanEnv env;
  identity::testing::TempHome home;
  core::Key32 key;
  key.fill(0x33);
  // The job decodes this key, so it must be a full one in the handshake's own encoding. The same
  // bytes are expected back in host_key below.
  const std::string value = "127.0.0.1:47913 " + encode_key(key);
  ScopedEnv direct("VARNEL_APP_TEST_DIRECT", value.c_str());

  TestScript script = TestScript::from_env();
  AttachTest parts = script.take_at_attach(std::chrono::steady_clock::now());
  ASSERT_TRUE(parts.direct);
  EXPECT_EQ(test_direct_status(*parts.direct), "Essai : connexion directe à 127.0.0.1:47913…");

  auto [tx, rx] = core::channel<Done>();
  // The proxy is a default one since no event loop runs here. The test reads the result from the
  // channel itself.
  spawn(test_direct_job(*parts.direct), tx, client::LoopProxy());
  auto done = rx.recv();
  ASSERT_TRUE(done);
  auto* result = std::get_if<Done::Direct>(&done->value);
  ASSERT_NE(result, nullptr);
  ASSERT_TRUE(result->result) << result->result.error();
  // The name keeps the address as it was typed, port included, while addr holds it parsed.
  EXPECT_EQ(result->result->name, "127.0.0.1:47913");
  EXPECT_EQ(result->result->addr, core::SocketAddr::v4(127, 0, 0, 1, 47913));
  EXPECT_EQ(result->result->host_key, key);
  EXPECT_EQ(result->result->opts, default_opts());
}

}  // namespace
}  // namespace varnel::shell
