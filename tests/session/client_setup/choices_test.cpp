// The stream request and the session's choices: the picture size asked
// for, the configuration request, the resolution ladder, the ClientHello,
// and the decoder answers that limit them.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "session/choices.h"
#include "store/host_profile.h"
#include "store/identity/identity_fixture.h"
#include "transport/handshake.h"

namespace varnel::client {
namespace {

using host_profile::Choices;

// A decoder whose answers a test sets, counting how often each is asked.
struct FakeAbilities final : DecodeAbilities {
  bool hevc444 = false;
  bool av1 = false;
  bool ten_bit = false;
  int asked_444 = 0;
  int asked_av1 = 0;
  int asked_10bit = 0;
  // The comma operator bumps the counter first and then yields the answer, so a call is counted
  // whichever way it is answered.
  bool decodes_444() override { return ++asked_444, hevc444; }
  bool decodes_av1() override { return ++asked_av1, av1; }
  bool decodes_10bit() override { return ++asked_10bit, ten_bit; }
};

// Fields other than the resolution and the scale keep their Choices defaults.
Choices with_resolution(std::string resolution, uint32_t scale = 0) {
  Choices c;
  c.resolution = std::move(resolution);
  c.scale = scale;
  return c;
}

std::string size_text(std::optional<Size> s) { return s ? fmt::format("{}x{}", s->width, s->height) : "none"; }

// An empty text acts as "client", and both give no size when the client's is unknown. "auto" and
// "native" give none even when it is known. Each number must fit 32 bits: 4294967295 is taken,
// 4294967296 is not. A leading plus is accepted; a minus, an empty side or a third part is
// refused.
TEST(RequestedSize, FollowsTheResolutionTextAndTheScale) {
  const std::optional<Size> client = Size{2532, 1170};
  struct Case {
    const char* resolution;
    uint32_t scale;
    std::optional<Size> client;
    const char* want;
  };
  // Scaling takes the percentage of each side, drops the fraction and raises an odd result to the
  // next even number: 1170 at 50 gives 585, then 586; 1921 at 51 gives 979.71, then 979, then 980.
  // Scales of 0 and 100 leave the size alone, and a result that is too small gives way to the
  // unscaled size.
  const Case cases[] = {
      {"auto", 50, client, "none"},
      {"native", 0, client, "none"},
      {"client", 0, client, "2532x1170"},
      {"", 0, client, "2532x1170"},
      {"client", 0, std::nullopt, "none"},
      {"", 0, std::nullopt, "none"},
      {"client", 50, client, "1266x586"},
      {"1920x1080", 50, client, "960x540"},
      {"1920x1080", 30, client, "1920x1080"},  // 576x324 would be too small
      {"1920x1080", 0, client, "1920x1080"},
      {"1920x1080", 100, client, "1920x1080"},
      {"1921x1081", 51, client, "980x552"},  // rounded down, then up to even
      {" 1920 x 1080 ", 0, client, "1920x1080"},
      {"+1920x+1080", 0, client, "1920x1080"},
      {"1280x720x3", 0, client, "none"},
      {"1920×1080", 0, client, "none"},
      {"x1080", 0, client, "none"},
      {"1920x", 0, client, "none"},
      {"+x1080", 0, client, "none"},
      {"-1920x1080", 0, client, "none"},
      {"4294967296x1080", 0, client, "none"},
      {"4294967295x1", 0, client, "4294967295x1"},
      {"0x1080", 50, client, "0x1080"},  // sizes of 0 are not scaled
      {"0x0", 0, client, "0x0"},
      {"Native", 0, client, "none"},  // not a size either
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("'{}' scale {}", c.resolution, c.scale));
    EXPECT_EQ(size_text(requested_size(with_resolution(c.resolution, c.scale), c.client)), c.want);
  }
}

TEST(FullRequest, AsksForEveryChoiceAtOnce) {
  FakeAbilities dev;
  dev.hevc444 = true;
  dev.ten_bit = true;
  Choices c = with_resolution("auto");
  c.fps = 0;
  c.codec = 2;
  // This is 5,000,000,000 kbit/s, above the 32-bit limit, so the request must carry 4,294,967,295
  // and not a wrapped value.
  c.max_mbps = 5'000'000;
  c.chroma = "";
  c.ten_bit = true;
  c.priority = "fps";
  // A client size is known, yet "auto" must still ask for 0 by 0 and turn adaptive on.
  const auto req = full_request(c, Size{1920, 1080}, dev);
  EXPECT_EQ(req.width(), 0u);
  EXPECT_EQ(req.height(), 0u);
  EXPECT_EQ(req.fps(), 60u);
  EXPECT_EQ(req.codec(), proto::control::H265);
  EXPECT_EQ(req.max_bitrate_kbps(), 4'294'967'295u);
  EXPECT_TRUE(req.adaptive());
  EXPECT_TRUE(req.chroma444());
  EXPECT_TRUE(req.ten_bit());
  EXPECT_EQ(req.priority(), 0u);
  EXPECT_FALSE(req.has_display());
  EXPECT_FALSE(req.has_client());
}

// A query is skipped when the choice already settles the field: chroma "420" rules out 4:4:4 and a
// false ten_bit rules out 10-bit, so those counts stay 0. Otherwise the device is asked once and
// its answer decides; the empty chroma text behaves like "auto" in this.
TEST(FullRequest, TakesTheCapabilityAnswersOnlyWhenTheyMatter) {
  struct Case {
    const char* chroma;
    bool ten_bit;
    bool dev_444, dev_10bit;
    bool want_444, want_10bit;
    int asked_444, asked_10bit;
  };
  const Case cases[] = {
      {"420", false, true, true, false, false, 0, 0},  // nothing asked
      {"444", false, true, true, true, false, 1, 0},
      {"", false, false, true, false, false, 1, 0},
      {"auto", true, true, false, true, false, 1, 1},
      {"420", true, false, true, false, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("chroma '{}' ten_bit {}", c.chroma, c.ten_bit));
    FakeAbilities dev;
    dev.hevc444 = c.dev_444;
    dev.ten_bit = c.dev_10bit;
    Choices ch;
    ch.chroma = c.chroma;
    ch.ten_bit = c.ten_bit;
    const auto req = full_request(ch, std::nullopt, dev);
    EXPECT_EQ(req.chroma444(), c.want_444);
    EXPECT_EQ(req.ten_bit(), c.want_10bit);
    EXPECT_EQ(dev.asked_444, c.asked_444);
    EXPECT_EQ(dev.asked_10bit, c.asked_10bit);
    EXPECT_EQ(dev.asked_av1, 0);
  }
}

TEST(FullRequest, ClientWithoutAKnownSizeAsksForZeroByZero) {
  FakeAbilities dev;
  Choices c;
  c.fps = 120;
  c.max_mbps = 25;
  c.priority = "resolution";
  const auto req = full_request(c, std::nullopt, dev);
  // The width is present in the message with the value 0, which is distinct from a field left out.
  EXPECT_TRUE(req.has_width());
  EXPECT_EQ(req.width(), 0u);
  EXPECT_EQ(req.height(), 0u);
  EXPECT_EQ(req.fps(), 120u);
  EXPECT_EQ(req.codec(), proto::control::Unspecified);
  EXPECT_EQ(req.max_bitrate_kbps(), 25'000u);
  EXPECT_FALSE(req.adaptive());
  EXPECT_EQ(req.priority(), 1u);
}

// Steps are written in the order they are stored, so the expected texts also check that the ladder
// isn't sorted or merged.
std::string steps_text(const std::vector<proto::control::LadderStep>& steps) {
  std::string out;
  for (const auto& s : steps) out += fmt::format("({}, {})", s.min_kbps(), s.height());
  return out;
}

TEST(ParseLadder, ReadsMbpsAndHeightPairs) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"0.5:360p, 2.5:720, ,8:1080p", "(500, 360)(2500, 720)(8000, 1080)"},
      {"40:2160,20:1440,0:1080", "(40000, 2160)(20000, 1440)(0, 1080)"},
      {"", ""},
      {" , ,", ""},
      {"1:720pp", "(1000, 720)"},
      {"+2 : +480", "(2000, 480)"},
      {"-3:720", "(0, 720)"},
      {"nan:720", "(0, 720)"},
      {"1e300:720", "(4294967295, 720)"},
      {"1e400:720", "(4294967295, 720)"},
      {"4294967.2955:720", "(4294967295, 720)"},
      {"0.0015:720", "(1, 720)"},
      {"1:4294967295", "(1000, 4294967295)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_ladder(c.text);
    ASSERT_TRUE(got) << got.error().one_line();
    EXPECT_EQ(steps_text(*got), c.want);
  }
}

// A comma separates pieces, so a decimal comma breaks a step apart: "2,5:720" becomes "2" and
// "5:720", and the first has no colon. A piece without a colon is quoted, trimmed, in the message;
// an unreadable number gives the general one. A height above 32 bits is an error, unlike a rate,
// which is held at the limit.
TEST(ParseLadder, TheFirstBadPieceFailsTheWholeText) {
  struct Case {
    const char* text;
    std::string error;
  };
  const std::string invalid = "argument invalide";
  const std::string too_big = "valeur hors limites";
  const Case cases[] = {
      {"3", "palier « 3 » : Mbit/s:hauteur attendu"},
      {" 3 , 5:720", "palier « 3 » : Mbit/s:hauteur attendu"},
      {"2,5:720", "palier « 2 » : Mbit/s:hauteur attendu"},
      {"5:720,bad", "palier « bad » : Mbit/s:hauteur attendu"},
      {"deux:720", invalid},
      {"2,5:720p", "palier « 2 » : Mbit/s:hauteur attendu"},
      {":720", invalid},
      {"1:p", invalid},
      {"1:", invalid},
      {"1:-720", invalid},
      {"1:2:3", invalid},
      {"1:4294967296", too_big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_ladder(c.text);
    ASSERT_FALSE(got) << steps_text(*got);
    EXPECT_EQ(got.error().one_line(), c.error);
  }
}

TEST(ParseLadder, RandomTextsNeverCrash) {
  // Digits, signs, separators, exponents and the letters of "nan" reach deep into both parsers;
  // the last three bytes are not valid UTF-8 when they stand alone.
  const std::string alphabet = "0123456789.:,p +-eEnaix\t\xc2\xa0\xff";
  // The fixed seed gives the same texts in every run, so a failure can be repeated.
  std::mt19937 rng(4203);
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 24, ' ');
    for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
    (void)parse_ladder(text);
    (void)requested_size(with_resolution(text, rng() % 120), Size{1920, 1080});
  }
}

// ---- ClientHello

std::string profiles_of(const proto::control::DecoderCaps& caps) {
  return fmt::format("{}", fmt::join(caps.profiles(), ","));
}

// H.264 (1) and H.265 (2) are listed whatever the device answers; AV1 (3) appears when it can be
// decoded. H.265 names "main" only together with main444 or main10 and otherwise has an empty
// list, while AV1 names main10 alone. The order of decoders and of profiles is compared too.
TEST(Hello, ListsDecodersAndProfilesByWhatTheDeviceDecodes) {
  struct Case {
    bool av1, hevc444, ten_bit;
    std::vector<std::string> decoders;  // "codec:profiles"
  };
  const Case cases[] = {
      {false, false, false, {"1:", "2:"}},
      {false, false, true, {"1:", "2:main,main10"}},
      {false, true, false, {"1:", "2:main,main444"}},
      {false, true, true, {"1:", "2:main,main444,main10"}},
      {true, false, false, {"1:", "2:", "3:"}},
      {true, false, true, {"1:", "2:main,main10", "3:main10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("av1 {} 444 {} 10-bit {}", c.av1, c.hevc444, c.ten_bit));
    FakeAbilities dev;
    dev.av1 = c.av1;
    dev.hevc444 = c.hevc444;
    dev.ten_bit = c.ten_bit;
    const auto h = hello(shell::StreamOpts{}, Choices{}, false, 0, std::nullopt, dev).client_hello();
    std::vector<std::string> got;
    for (const auto& d : h.decoders()) {
      got.push_back(fmt::format("{}:{}", static_cast<int>(d.codec()), profiles_of(d)));
      EXPECT_EQ(d.max_level(), 0u);
      EXPECT_EQ(d.max_width(), 0u);
      EXPECT_EQ(d.max_height(), 0u);
      EXPECT_EQ(d.max_fps(), 0u);
      EXPECT_FALSE(d.validated_4k120());
    }
    EXPECT_EQ(got, c.decoders);
    EXPECT_TRUE(h.video_parts());
  }
}

// The display is the size that "client" refers to, so 2532 by 1170 at scale 50 is requested as
// 1266 by 586. The other limits match full_request: 0 fps becomes 60, and the bit-rate is held at
// the 32-bit maximum.
TEST(Hello, CarriesTheChoicesTheScreenAndTheMeasurement) {
  FakeAbilities dev;
  dev.hevc444 = true;
  dev.ten_bit = true;
  Choices c = with_resolution("client", 50);
  c.fps = 0;
  c.codec = 2;
  c.max_mbps = 5'000'000;
  c.priority = "fps";
  c.chroma = "auto";
  c.ten_bit = true;
  shell::StreamOpts opts;
  opts.ladder = "0.5:360p, 2.5:720";
  // The flag before the figure says whether a measurement exists; with true, the 18'500 is sent
  // on.
  const auto h = hello(opts, c, true, 18'500, pace::Display{2532, 1170, 120}, dev).client_hello();
  ASSERT_TRUE(h.has_display());
  EXPECT_EQ(h.display().width(), 2532u);
  EXPECT_EQ(h.display().height(), 1170u);
  EXPECT_EQ(h.display().refresh_hz(), 120u);
  EXPECT_FALSE(h.display().hdr());
  EXPECT_EQ(h.requested_width(), 1266u);
  EXPECT_EQ(h.requested_height(), 586u);
  EXPECT_EQ(h.requested_fps(), 60u);
  EXPECT_EQ(h.requested_codec(), proto::control::H265);
  EXPECT_EQ(h.max_bitrate_kbps(), 4'294'967'295u);
  EXPECT_EQ(h.priority(), 0u);
  EXPECT_EQ(h.measured_kbps(), 18'500u);
  EXPECT_FALSE(h.adaptive());
  EXPECT_EQ(steps_text({h.ladder().begin(), h.ladder().end()}), "(500, 360)(2500, 720)");
  EXPECT_TRUE(h.chroma444());
  EXPECT_TRUE(h.ten_bit());
}

// Nothing here makes hello fail: an unsupported codec, an absent display and an unreadable ladder
// each leave their field neutral, and the rest of the message is filled in as usual. ten_bit is
// chosen, but the device's answer overrides it.
TEST(Hello, FallsBackWhereTheDeviceOrTheInputsCannotFollow) {
  FakeAbilities dev;  // no AV1, no 4:4:4, no 10-bit
  Choices c = with_resolution("auto");
  c.codec = 3;
  c.fps = 144;
  c.ten_bit = true;
  shell::StreamOpts opts;
  opts.ladder = "2,5:720";  // does not parse: no ladder
  const auto h = hello(opts, c, false, 9'999, std::nullopt, dev).client_hello();
  EXPECT_FALSE(h.has_display());
  EXPECT_EQ(h.requested_width(), 0u);
  EXPECT_EQ(h.requested_height(), 0u);
  EXPECT_EQ(h.requested_fps(), 144u);
  EXPECT_EQ(h.requested_codec(), proto::control::Unspecified) << "AV1 without an AV1 decoder is left to the host";
  EXPECT_EQ(h.decoders_size(), 2);
  EXPECT_EQ(h.measured_kbps(), 0u) << "no measurement";
  EXPECT_TRUE(h.adaptive());
  EXPECT_EQ(h.ladder_size(), 0);
  EXPECT_FALSE(h.chroma444());
  EXPECT_FALSE(h.ten_bit());
  EXPECT_EQ(h.priority(), 1u);
}

TEST(Hello, OnlyTheText420TurnsChromaOff) {
  for (const char* chroma : {"", "auto", "444", "420"}) {
    SCOPED_TRACE(chroma);
    FakeAbilities dev;
    dev.hevc444 = true;
    Choices c;
    c.chroma = chroma;
    EXPECT_EQ(hello({}, c, false, 0, std::nullopt, dev).client_hello().chroma444(), std::string_view(chroma) != "420");
  }
}

// ---- The decoder back-end's answers

struct FakeBackend final : platform::VideoDecoderBackend {
  // H.264 works unless a test says otherwise. can_decode reads these flags at each call, so they
  // may be set after construction.
  bool h264 = true, h265 = false, av1 = false;
  bool can_decode(platform::VideoCodec codec) override {
    switch (codec) {
      case platform::VideoCodec::H264: return h264;
      case platform::VideoCodec::H265: return h265;
      case platform::VideoCodec::Av1: return av1;
    }
    return false;
  }
  platform::DecoderIdentity identity(platform::VideoCodec) override { return {"fake", false}; }
  std::string_view call_name(platform::VideoCall) const override { return "fake"; }
  std::string_view status_name() const override { return "code"; }
  std::expected<std::shared_ptr<const platform::VideoFormat>, platform::VideoCallFailure> make_format(
      platform::VideoCodec, std::span<const core::Bytes>, uint32_t, uint32_t) override {
    // Building a format or opening a session fails here, so this back-end serves only for
    // questions about what can be decoded.
    return std::unexpected(platform::VideoCallFailure{platform::VideoCall::FormatDescription, -1});
  }
  std::expected<std::unique_ptr<platform::VideoDecodeSession>, int32_t> open_session(
      const platform::VideoFormat&) override {
    return std::unexpected(-1);
  }
};

// The 10-bit answer follows H.265 alone: a back-end with AV1 but no H.265 still answers no.
TEST(DecoderAnswers, ComeFromWhatTheBackEndDecodes) {
  struct Case {
    bool h265, av1;
    bool want_10bit, want_av1;
  };
  const Case cases[] = {
      {false, false, false, false},
      {true, false, true, false},
      {false, true, false, true},
      {true, true, true, true},
  };
  for (const Case& c : cases) {
    FakeBackend backend;
    backend.h265 = c.h265;
    backend.av1 = c.av1;
    EXPECT_EQ(decodes_10bit_on(backend), c.want_10bit);
    EXPECT_EQ(decodes_av1_on(backend), c.want_av1);
  }
}

// The real answers depend on the machine, so the second call is compared with the first and not
// with a fixed value. 4:4:4 is the exception: it must be false everywhere.
TEST(DecoderAnswers, AreKeptForTheProcessAndNeverClaim444) {
  EXPECT_FALSE(decodes_444());
  const bool av1 = decodes_av1();
  const bool ten_bit = decodes_10bit();
  EXPECT_EQ(decodes_av1(), av1);
  EXPECT_EQ(decodes_10bit(), ten_bit);
  EXPECT_FALSE(device_abilities().decodes_444());
  EXPECT_EQ(device_abilities().decodes_av1(), av1);
}

// ---- The session's choices

class SessionChoices : public ::testing::Test {
 protected:
  // Must stay ahead of dir, whose initialiser calls home.root(); members are initialised in
  // declaration order.
  identity::testing::TempHome home;
  std::filesystem::path dir = home.root() / "data";
  core::Key32 host_key = [] {
    core::Key32 k;
    k.fill(0x42);
    return k;
  }();

  void save_prefs(bool advanced, Choices choices) {
    host_profile::Prefs prefs;
    prefs.advanced = advanced;
    prefs.choices = std::move(choices);
    std::filesystem::create_directories(dir);
    prefs.save(dir);
  }
  // own has three states, and session_choices treats no value like false.
  void save_host(std::optional<bool> own, Choices choices) {
    std::filesystem::create_directories(dir);
    host_profile::update(dir, transport::handshake::encode_key(host_key), [&](host_profile::HostProfile& p) {
      p.own = own;
      p.choices = choices;
    });
  }
  // Differs from host_choices() in each field set there, so a choice taken from the wrong source
  // shows up.
  Choices device_choices() {
    Choices c;
    c.resolution = "1920x1080";
    c.fps = 60;
    c.codec = 1;
    c.max_mbps = 30;
    c.chroma = "444";
    c.scale = 75;
    c.ten_bit = true;
    c.priority = "fps";
    return c;
  }
  // Bit-rate, scale, 10-bit and priority stay at their defaults. A result equal to this therefore
  // shows that the host's set replaces the device's as a whole, with no field filled in from the
  // preferences.
  Choices host_choices() {
    Choices c;
    c.resolution = "native";
    c.fps = 120;
    c.codec = 2;
    c.chroma = "420";
    return c;
  }
};

// The host's choices count when advanced mode is on and own is true. In simple mode own is
// ignored, and the resolution alone gets through from the preferences: the stored scale of 75, for
// one, falls back to its default.
TEST_F(SessionChoices, StartFromThePreferencesOrTheHostsOwnInAdvancedMode) {
  struct Case {
    const char* name;
    bool advanced;
    std::optional<bool> own;
    const char* from;  // "device", "device resolution", "host"
  };
  const Case cases[] = {
      {"simple mode: only the resolution", false, true, "device resolution"},
      {"advanced, host without own", true, std::nullopt, "device"},
      {"advanced, own false", true, false, "device"},
      {"advanced, own true", true, true, "host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    save_prefs(c.advanced, device_choices());
    save_host(c.own, host_choices());
    Choices want;
    if (std::string_view(c.from) == "host") {
      want = host_choices();
    } else if (std::string_view(c.from) == "device") {
      want = device_choices();
    } else {
      want.resolution = device_choices().resolution;
    }
    EXPECT_EQ(session_choices(dir, shell::StreamOpts{}, host_key), want);
  }
}

TEST_F(SessionChoices, MissingFilesGiveTheDefaults) {
  EXPECT_EQ(session_choices(dir, shell::StreamOpts{}, host_key), Choices{});
}

// No host profile is saved, so the preferences are the base. An option that is given replaces its
// field, and one left out keeps the stored value, as ten_bit does here. The resolution text is
// trimmed and put in lower case.
TEST_F(SessionChoices, GivenOptionsReplaceTheirChoices) {
  save_prefs(true, device_choices());
  shell::StreamOpts opts;
  opts.resolution = "  NATIVE ";
  opts.fps = 90;
  opts.codec = shell::CodecChoice::Av1;
  opts.max_mbps = 12;
  opts.priority = shell::PriorityArg::Resolution;
  opts.chroma444 = true;
  opts.no_chroma444 = true;  // the latter wins
  Choices want = device_choices();
  want.resolution = "native";
  want.scale = 0;  // a given resolution clears the scale
  want.fps = 90;
  want.codec = 3;
  want.max_mbps = 12;
  want.priority = "resolution";
  want.chroma = "420";
  EXPECT_EQ(session_choices(dir, opts, host_key), want);

  shell::StreamOpts codecs;
  for (auto [choice, number] : {std::pair{shell::CodecChoice::Auto, 1}, {shell::CodecChoice::H264, 1},
                                {shell::CodecChoice::H265, 2}, {shell::CodecChoice::Av1, 3}}) {
    codecs.codec = choice;
    EXPECT_EQ(session_choices(dir, codecs, host_key).codec, number) << shell::name_of(choice);
  }
  shell::StreamOpts chroma;
  chroma.chroma444 = true;
  // The stored chroma is now "420", so "444" can come only from the option.
  save_prefs(true, host_choices());
  EXPECT_EQ(session_choices(dir, chroma, host_key).chroma, "444");
}

TEST_F(SessionChoices, TheDataDirectoryFormReadsTheSameFiles) {
  // The plain form reads the data directory under HOME.
  auto data = identity::data_dir();
  ASSERT_TRUE(data);
  // Points save_prefs at the directory that the plain form will read.
  dir = *data;
  save_prefs(true, device_choices());
  EXPECT_EQ(session_choices(shell::StreamOpts{}, host_key), device_choices());
}

}  // namespace
}  // namespace varnel::client
