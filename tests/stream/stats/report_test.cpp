/*
 * Feeds made-up counter readings and measurement windows to the report composer and compares the
 * console lines, the host's summary, the snapshot and the HUD figures with exact values. A report
 * takes the difference of two readings for its events and rates, and averages the windows for its
 * times. Two tables drive the text checks, and a random loop then checks ranges where exact values
 * can't be foreseen. `StatsClock` is tested for keeping the previous reading and the totals
 * between reports. The last tests drain process-wide records, so they first set what they expect
 * to read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "session/net.h"
#include "stream/stats.h"
#include "audio/output.h"
#include "stream/stats/stats_fixture.h"

namespace varnel::client::stats_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ---------------------------------------------------------------------------
// Console lines from a pair of readings.

struct LinesCase {
  // Names the row in a failure message, through the stream operator below.
  const char* name;
  // The time between the two readings; rates are divided by it, but by no less than one second.
  double elapsed_s;
  // A counter missing from a reading's list stands at 0, so a row names just the counters it is
  // about.
  NetReading before;
  NetReading now;
  StatsInputs inputs;
  // The complete console output, in order. An extra line fails as surely as a wrong one.
  std::vector<std::string> lines;
};

// Without this, GoogleTest would print the structure's raw bytes when a row fails.
std::ostream& operator<<(std::ostream& os, const LinesCase& c) { return os << c.name; }

// Windows left out stay empty, and the client line then shows "-" where their figures would be.
StatsInputs presenting(uint32_t frames, MsWindow latency = {}, MsWindow decode = {}) {
  StatsInputs in;
  in.presented = frames;
  in.latency = latency;
  in.decode = decode;
  return in;
}

// Takes the inputs by value and returns them, so that it can wrap `presenting` inside a table row.
StatsInputs with_audio(StatsInputs in, AudioReading audio) {
  in.audio = audio;
  return in;
}

StatsInputs with_pacing(StatsInputs in, PacingCase pacing) {
  in.pacing = pacing.reading();
  return in;
}

// In the first row 1,250,000 new bytes in one second make 10.0 Mbit/s, 12,345 µs read as 12.3 ms,
// and 6 − 4 gives 2 lost frames. Over 1.25 s, 75 frames become 60 per second; over 0.5 s, 60
// frames stay 60 and not 120. A counter that went back counts as no events. In the audio row 4
// buffered packets are 40 ms, and 960 and 1024 samples both read as 10 ms, as fractions are cut.
const std::vector<LinesCase> kLinesCases = {
    {"a steady second",
     1.0,
     net_at(1'000'000, 0, {{C::RxPackets, 5000}, {C::LostPackets, 10}, {C::FramesLost, 4}, {C::Salvaged, 1},
                           {C::RebuiltShards, 20}}),
     net_at(2'250'000, 12'345, {{C::RxPackets, 5997}, {C::LostPackets, 13}, {C::FramesLost, 6}, {C::Salvaged, 2},
                                {C::RebuiltShards, 27}}),
     presenting(60, samples({30, 35, 40}), samples({2, 4})),
     {"client : 60 img/s · 10.0 Mbit/s · latence capture→écran 35.0 (30.0–40.0) ms · décodage 3.0 (2.0–4.0) ms · "
      "RTT 12.3 ms · images perdues 2 (dont décodées en partie 1) · fragments réparés 7"}},
    {"a second and a quarter gives rates per second",
     1.25,
     net_at(0),
     net_at(2'500'000),
     presenting(75),
     {"client : 60 img/s · 16.0 Mbit/s · latence capture→écran - ms · décodage - ms · RTT 0.0 ms · "
      "images perdues 0 (dont décodées en partie 0) · fragments réparés 0"}},
    {"less than a second counts as one",
     0.5,
     net_at(0),
     net_at(1'000'000),
     presenting(60),
     {"client : 60 img/s · 8.0 Mbit/s · latence capture→écran - ms · décodage - ms · RTT 0.0 ms · "
      "images perdues 0 (dont décodées en partie 0) · fragments réparés 0"}},
    {"counters that went back count no events",
     1.0,
     net_at(5'000'000, 0, {{C::FramesLost, 9}, {C::Salvaged, 5}, {C::RebuiltShards, 50}}),
     net_at(1'000, 40'000, {{C::FramesLost, 1}, {C::Salvaged, 0}, {C::RebuiltShards, 3}}),
     presenting(30),
     {"client : 30 img/s · 0.0 Mbit/s · latence capture→écran - ms · décodage - ms · RTT 40.0 ms · "
      "images perdues 0 (dont décodées en partie 0) · fragments réparés 0"}},
    {"audio played: its line comes after the client line",
     1.0,
     net_at(0),
     net_at(0),
     with_audio(presenting(0), audio_second({.received = 100, .played = 98, .concealed = 2, .repaired = 1, .late = 3,
                                             .skipped = 4, .rebuffers = 5},
                                            4, 3, 960, 1024)),
     {"client : 0 img/s · 0.0 Mbit/s · latence capture→écran - ms · décodage - ms · RTT 0.0 ms · "
      "images perdues 0 (dont décodées en partie 0) · fragments réparés 0",
      "audio : reçues 100 · jouées 98 · tampon 40 ms (cible 30 ms) · masquées 2 · réparées 1 · en retard 3 · "
      "sautées 4 · silence en sortie 10 ms (rafales de 10 ms)"}},
    {"audio only concealed still prints",
     1.0,
     net_at(0),
     net_at(0),
     with_audio(presenting(0), audio_second({.concealed = 100}, 0, 2)),
     {"client : 0 img/s · 0.0 Mbit/s · latence capture→écran - ms · décodage - ms · RTT 0.0 ms · "
      "images perdues 0 (dont décodées en partie 0) · fragments réparés 0",
      "audio : reçues 0 · jouées 0 · tampon 0 ms (cible 20 ms) · masquées 100 · réparées 0 · en retard 0 · "
      "sautées 0 · silence en sortie 0 ms (rafales de 0 ms)"}},
    {"audio received but neither played nor concealed prints no audio line",
     1.0,
     net_at(0),
     net_at(0),
     with_audio(presenting(0), audio_second({.received = 50, .late = 50}, 0, 2, 96'000, 960)),
     {"client : 0 img/s · 0.0 Mbit/s · latence capture→écran - ms · décodage - ms · RTT 0.0 ms · "
      "images perdues 0 (dont décodées en partie 0) · fragments réparés 0"}},
    {"the pacing line comes first",
     1.0,
     net_at(0),
     net_at(0),
     with_pacing(presenting(60), PacingCase{.paced = false, .max_fps = 60, .ticks = 1, .per_tick = {1, 0, 0}}),
     {"affichage : à l'arrivée · écran 10000 Hz (max 60) · 0 présentées/s pour 0 arrivées/s · battements : "
      "1 sans image neuve, 0 à 1, 0 à 2+ · présentation 0.0 ms (max 0.0) · écart présentations p50 0.0 p95 0.0 "
      "max 0.0 ms · écart arrivées p95 0.0 max 0.0 ms",
      "client : 60 img/s · 0.0 Mbit/s · latence capture→écran - ms · décodage - ms · RTT 0.0 ms · "
      "images perdues 0 (dont décodées en partie 0) · fragments réparés 0"}},
};

class ConsoleLines : public ::testing::TestWithParam<LinesCase> {};

// Comparing the whole list also fixes the order, pacing then client then audio, and proves that a
// line is absent when a row expects none.
TEST_P(ConsoleLines, AreExactly) {
  const LinesCase& c = GetParam();
  const StatsReport report = report_over(c.elapsed_s, c.before, c.now, c.inputs);
  EXPECT_EQ(report.lines, c.lines);
}

// Rows are numbered by their place in the table, so a row put in the middle changes the test names
// after it.
INSTANTIATE_TEST_SUITE_P(Readings, ConsoleLines, ::testing::ValuesIn(kLinesCases));

// ---------------------------------------------------------------------------
// The display-pacing summary.

struct PacingLineCase {
  const char* name;
  double elapsed_s;
  PacingCase pacing;
  // Describes the screen link. It shows in the line when the second had no tick.
  StallFacts stall;
  // Without a value, the second must give no pacing line at all.
  std::optional<std::string> line;
  // The frame rate at which the screen link is to be made again, or no value when it is to be left
  // alone.
  std::optional<uint32_t> remake_link_fps;
};

std::ostream& operator<<(std::ostream& os, const PacingLineCase& c) { return os << c.name; }

// The screen rate comes from the mean refresh interval: 8 ms gives 125 Hz, and 16 and 17 ms give
// 1000 / 16.5, rounded to 61. Percentiles sort first: for the gaps 1 to 10, p50 is 6 and p95 is
// 10. Over two seconds 119 frames are 59.5, shown as 60. A maximum rate of 0 is raised to 1. With
// neither tick, presented nor arrived frame there is no line, even if frames were replaced.
const std::vector<PacingLineCase> kPacingCases = {
    {"paced at the screen, percentiles of unsorted gaps",
     1.0,
     PacingCase{.paced = true,
                .max_fps = 120,
                .ticks = 120,
                .per_tick = {60, 58, 2},
                .presented = 60,
                .arrived = 61,
                .refresh_ms = {8, 8, 8, 8},
                .durations_ms = {3, 1, 2},
                .present_gaps_ms = {7, 3, 10, 1, 9, 4, 2, 8, 5, 6},
                .arrival_gaps_ms = {21, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
     main_thread_with_link(1, false, 1, 0.008),
     "calé sur l'écran · écran 125 Hz (max 120) · 60 présentées/s pour 61 arrivées/s · battements : 60 sans image "
     "neuve, 58 à 1, 2 à 2+ · présentation 2.0 ms (max 3.0) · écart présentations p50 6.0 p95 10.0 max 10.0 ms · "
     "écart arrivées p95 20.0 max 21.0 ms",
     std::nullopt},
    {"rates are rounded halves away from zero over two seconds",
     2.0,
     PacingCase{.paced = false, .max_fps = 60, .ticks = 120, .per_tick = {0, 120, 0}, .presented = 119,
                .arrived = 121, .refresh_ms = {16, 17}},
     main_thread_with_link(1, false, 1, 0.016),
     "à l'arrivée · écran 61 Hz (max 60) · 60 présentées/s pour 61 arrivées/s · battements : 0 sans image neuve, "
     "120 à 1, 0 à 2+ · présentation 0.0 ms (max 0.0) · écart présentations p50 0.0 p95 0.0 max 0.0 ms · "
     "écart arrivées p95 0.0 max 0.0 ms",
     std::nullopt},
    {"a refresh interval under 0.1 ms counts as 0.1",
     1.0,
     PacingCase{.paced = true, .max_fps = 60, .ticks = 2, .per_tick = {2, 0, 0}, .refresh_ms = {0.01f}},
     main_thread_with_link(1, false, 1, 0.016),
     "calé sur l'écran · écran 10000 Hz (max 60) · 0 présentées/s pour 0 arrivées/s · battements : 2 sans image "
     "neuve, 0 à 1, 0 à 2+ · présentation 0.0 ms (max 0.0) · écart présentations p50 0.0 p95 0.0 max 0.0 ms · "
     "écart arrivées p95 0.0 max 0.0 ms",
     std::nullopt},
    {"replaced frames without fallback",
     1.0,
     PacingCase{.paced = true, .max_fps = 60, .ticks = 60, .per_tick = {0, 60, 0}, .presented = 60,
                .arrived = 63, .replaced = 3, .refresh_ms = {16, 16.5}},
     main_thread_with_link(1, false, 1, 0.016),
     "calé sur l'écran · écran 62 Hz (max 60) · 60 présentées/s pour 63 arrivées/s · battements : 0 sans image "
     "neuve, 60 à 1, 0 à 2+ · présentation 0.0 ms (max 0.0) · écart présentations p50 0.0 p95 0.0 max 0.0 ms · "
     "écart arrivées p95 0.0 max 0.0 ms · 3 écrasée(s) avant le battement",
     std::nullopt},
    {"fallback presentations without replaced frames show both counts",
     1.0,
     PacingCase{.paced = true, .max_fps = 60, .ticks = 58, .per_tick = {0, 58, 0}, .presented = 60,
                .arrived = 60, .fallback = 2, .refresh_ms = {16, 16.5}},
     main_thread_with_link(1, false, 1, 0.016),
     "calé sur l'écran · écran 62 Hz (max 60) · 60 présentées/s pour 60 arrivées/s · battements : 0 sans image "
     "neuve, 58 à 1, 0 à 2+ · présentation 0.0 ms (max 0.0) · écart présentations p50 0.0 p95 0.0 max 0.0 ms · "
     "écart arrivées p95 0.0 max 0.0 ms · 0 écrasée(s) avant le battement · 2 présentée(s) en secours",
     std::nullopt},
    {"ticks stopped on the main thread: the link is described and made again",
     1.0,
     PacingCase{.paced = true, .max_fps = 120, .presented = 30, .arrived = 31},
     main_thread_with_link(3, false, 12.5, 1.0 / 120),
     "calé sur l'écran · AUCUN battement de l'écran (max 120 Hz ; lien 3 · pause false · horodatage 12.500 · "
     "durée 8.3 ms · appli active · fenêtre principale SDL, recréé) · 30 présentées/s pour 31 arrivées/s",
     120u},
    {"ticks stopped, paused link, unfocused window, fallback presentations",
     1.0,
     PacingCase{.paced = false, .max_fps = 60, .presented = 10, .arrived = 24, .fallback = 10},
     main_thread_with_link(4, true, 0.25, 1.0 / 60, AppState::Inactive),
     "à l'arrivée · AUCUN battement de l'écran (max 60 Hz ; lien 4 · pause true · horodatage 0.250 · durée 16.7 ms · "
     "appli INACTIVE · fenêtre principale SDL, recréé) · 10 présentées/s pour 24 arrivées/s · "
     "10 présentée(s) en secours",
     60u},
    {"ticks stopped with no link, no window and no known rate",
     1.0,
     PacingCase{.paced = true, .max_fps = 0, .arrived = 5},
     main_thread_without_link(AppState::Background, std::nullopt),
     "calé sur l'écran · AUCUN battement de l'écran (max 1 Hz ; aucun lien · appli arrière-plan · fenêtre principale "
     "aucune, recréé) · 0 présentées/s pour 5 arrivées/s",
     1u},
    {"an application state of another kind",
     1.0,
     PacingCase{.paced = true, .max_fps = 60, .presented = 1},
     main_thread_without_link(AppState::Other, std::string("SDL")),
     "calé sur l'écran · AUCUN battement de l'écran (max 60 Hz ; aucun lien · appli ? · fenêtre principale SDL, "
     "recréé) · 1 présentées/s pour 0 arrivées/s",
     60u},
    {"ticks stopped away from the main thread: nothing is made again",
     1.0,
     PacingCase{.paced = false, .max_fps = 60, .presented = 0, .arrived = 24, .fallback = 2},
     off_main_thread(),
     "à l'arrivée · AUCUN battement de l'écran (max 60 Hz ; relevé hors du fil principal, recréé) · "
     "0 présentées/s pour 24 arrivées/s · 2 présentée(s) en secours",
     std::nullopt},
    {"no tick and no frame: no line",
     1.0,
     PacingCase{.paced = true, .max_fps = 60, .replaced = 4},
     main_thread_with_link(1, false, 1, 0.016),
     std::nullopt,
     std::nullopt},
};

class PacingLine : public ::testing::TestWithParam<PacingLineCase> {};

// Checks one second in four forms: the plain line, the Debug page's copy, the request for a new
// link and the console line. Both network readings are zero, so the differences between rows come
// from the pacing and the stall facts.
TEST_P(PacingLine, ReadsAsExpected) {
  const PacingLineCase& c = GetParam();
  StatsInputs in;
  in.pacing = c.pacing.reading();
  in.stall = c.stall;
  const StatsReport report = report_over(c.elapsed_s, net_at(0), net_at(0), in);
  EXPECT_EQ(report.pacing, c.line);
  // The Debug page's copy, as a French reader reads it: each decimal point
  // between two digits a comma, and each figure held to its unit by a
  // no-break space, so that no wrap parts them.
  std::optional<std::string> french = c.line;
  if (french) {
    // The bounds leave out the first and last characters, so that both neighbours exist. The casts
    // are needed because the text holds UTF-8 bytes, which may be negative as `char`, and
    // `isdigit` is undefined for those.
    for (size_t i = 1; i + 1 < french->size(); ++i)
      if ((*french)[i] == '.' && std::isdigit(static_cast<unsigned char>((*french)[i - 1])) &&
          std::isdigit(static_cast<unsigned char>((*french)[i + 1])))
        (*french)[i] = ',';
    // Only the unit's leading space is replaced, and only after a digit: "8,3 ms" changes, a "-
    // ms" would not. The replacement is longer than one byte but holds no plain space, so
    // searching on from `at + 1` can't find the same place twice.
    for (const char* unit : {" Hz", " ms"}) {
      for (size_t at = french->find(unit); at != std::string::npos; at = french->find(unit, at + 1))
        if (at > 0 && std::isdigit(static_cast<unsigned char>((*french)[at - 1]))) french->replace(at, 1, "\u00A0");
    }
  }
  // When the row expects no line both sides are empty, so the page's copy must be absent too.
  EXPECT_EQ(report.pacing_shown, french);
  EXPECT_EQ(report.remake_link_fps, c.remake_link_fps);
  // The client line is printed in either case, so a second without pacing still has exactly one
  // line.
  if (c.line)
    EXPECT_EQ(report.lines.front(), "affichage : " + *c.line);
  else
    EXPECT_EQ(report.lines.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Seconds, PacingLine, ::testing::ValuesIn(kPacingCases));

// ---------------------------------------------------------------------------
// The summary and the receiver report sent to the host.

class ForTheHost : public ::testing::Test {
 protected:
  // 997 packets received and 3 lost, 2 frames lost, 60 presented.
  StatsReport lossy_second(StatsInputs in) {
    // Overwrites the caller's frame count, so a test can set the other inputs but not this one.
    in.presented = 60;
    // `LostPackets` is missing from the earlier reading and so rises from 0 to 3. The loss is 3 /
    // (997 + 3) = 0.003, and the bytes give 10.0 Mbit/s.
    return report_over(1.0, net_at(0, 0, {{C::RxPackets, 100}, {C::FramesLost, 5}}),
                       net_at(1'250'000, 12'345, {{C::RxPackets, 1097}, {C::LostPackets, 3}, {C::FramesLost, 7}}), in);
  }
};

// The same measurements appear as numbers in the fields and as text in the summary, with different
// rounding: a decode time of 4.2567 ms is 4256 µs in the field and 4.3 ms in the text. Jitter and
// render time are expected as 0.
TEST_F(ForTheHost, TheReceiverReportCarriesTheSecondsFigures) {
  StatsInputs in;
  in.latency = samples({30, 40});
  in.decode = samples({4.2567});
  const StatsReport report = lossy_second(in);
  const auto& r = report.receiver;
  EXPECT_FLOAT_EQ(r.loss(), 0.003f);
  EXPECT_EQ(r.jitter_us(), 0u);
  EXPECT_EQ(r.frames_decoded(), 60u);
  EXPECT_EQ(r.frames_dropped(), 2u);
  EXPECT_EQ(r.decode_us(), 4256u);  // truncated, not rounded
  EXPECT_EQ(r.render_us(), 0u);
  EXPECT_EQ(r.summary(),
            "60 img/s présentées · 10.0 Mbit/s · latence capture→écran 35.0 (30.0–40.0) ms · décodage 4.3 (4.3–4.3) ms "
            "· RTT 12.3 ms · paquets perdus 3 sur 1000 · images perdues 2");
  EXPECT_EQ(report.summary, r.summary());
}

// With nothing received and nothing lost, the loss would be 0 / 0. It must come out as 0 and not
// as NaN.
TEST_F(ForTheHost, ASecondWithoutPacketsOrDecodeSamplesReportsNoLoss) {
  const StatsReport report = report_over(1.0, net_at(0), net_at(0), presenting(0));
  EXPECT_EQ(report.receiver.loss(), 0.0f);
  EXPECT_EQ(report.receiver.decode_us(), 0u);
  EXPECT_EQ(report.receiver.frames_decoded(), 0u);
}

// The parts are joined in a fixed order: trial, client figures, pacing, missing focus. The first
// and the last are absent from a normal second, which is why the other summary tests don't show
// them.
TEST_F(ForTheHost, TheSummaryCarriesTheTrialThePacingLineAndTheMissingFocus) {
  StatsInputs in;
  in.trial_label = "essai 2/5 : 20 Mbit/s";
  in.focused = false;
  in.pacing = PacingCase{.paced = true, .max_fps = 60, .presented = 60}.reading();
  // The pacing input has no ticks, so the summary takes the stalled form of the line and needs
  // these facts.
  in.stall = off_main_thread();
  const StatsReport report = lossy_second(in);
  EXPECT_EQ(report.summary,
            "essai 2/5 : 20 Mbit/s · 60 img/s présentées · 10.0 Mbit/s · latence capture→écran - ms · décodage - ms · "
            "RTT 12.3 ms · paquets perdus 3 sur 1000 · images perdues 2 · affichage : calé sur l'écran · AUCUN "
            "battement de l'écran (max 60 Hz ; relevé hors du fil principal, recréé) · 60 présentées/s pour 0 "
            "arrivées/s · SANS FOCUS (entrées coupées)");
  // The trial and the focus note are meant for the host's summary and must stay out of the
  // console.
  for (const auto& line : report.lines) EXPECT_THAT(line, Not(HasSubstr("SANS FOCUS")));
  for (const auto& line : report.lines) EXPECT_THAT(line, Not(HasSubstr("essai")));
}

// 1e12 ms are 1e15 µs, far beyond a 32-bit field. Converting such a double directly is undefined
// in C++, so the value has to stop at the field's maximum.
TEST_F(ForTheHost, AnHourLongDecodeAverageStaysInItsField) {
  StatsInputs in;
  in.decode = samples({1e12});
  EXPECT_EQ(lossy_second(in).receiver.decode_us(), std::numeric_limits<uint32_t>::max());
}

// Sends the report through the real encoder and decoder. The summary is compared as a whole
// because it holds accents, dashes and dots of several bytes, which must come back unchanged.
TEST_F(ForTheHost, TheEncodedReportReadsBackWhole) {
  StatsInputs in;
  in.decode = samples({2.5});
  in.pacing = PacingCase{.paced = true, .max_fps = 60, .ticks = 60, .per_tick = {0, 60, 0}, .presented = 60,
                         .arrived = 60, .refresh_ms = {16}}
                  .reading();
  const StatsReport report = lossy_second(in);
  proto::control::ControlMessage message;
  *message.mutable_receiver_report() = report.receiver;
  auto back = proto::control::decode(proto::control::encode(message));
  // Stops here on a decoding error, since the checks below read the decoded message.
  ASSERT_TRUE(back) << back.error().one_line();
  ASSERT_TRUE(back->has_receiver_report());
  EXPECT_EQ(back->receiver_report().summary(), report.summary);
  EXPECT_EQ(back->receiver_report().decode_us(), 2500u);
  EXPECT_FLOAT_EQ(back->receiver_report().loss(), 0.003f);
}

// ---------------------------------------------------------------------------
// The session's statistics object and the HUD.

TEST(Snapshot, HoldsRoundedFiguresAndTheLostFrameTotal) {
  // The figures are rounded for display: 119 frames in 2 s are 59.5, stored as 60.0; the mean
  // latency of 35.06 becomes 35.1; 10.048 Mbit/s becomes 10.0; and 12.351 ms becomes 12.4.
  StatsInputs in = presenting(119, samples({35.0, 35.12}));
  const StatsReport report = report_over(2.0, net_at(0, 0, {{C::FramesLost, 40}}),
                                         net_at(2'512'000, 12'351, {{C::FramesLost, 42}}), in);
  // The lost frames are the counter's latest value, 42, and not the 2 of this report. Comparing
  // the dumped text works because the JSON library keeps an object's keys in alphabetical order by
  // default.
  EXPECT_EQ(report.snapshot.dump(),
            R"({"fps":60.0,"latency_ms":35.1,"lost_frames":42,"mbps":10.0,"rtt_ms":12.4})");
}

// The library writes a non-finite number as null in any case, but `is_null` asks about the stored
// value, so the composer has to put a real null there itself.
TEST(Snapshot, WithoutLatencySamplesOrWithANonFiniteOneLatencyIsNull) {
  EXPECT_TRUE(report_over(1.0, net_at(0), net_at(0), presenting(1)).snapshot["latency_ms"].is_null());
  const StatsReport infinite =
      report_over(1.0, net_at(0), net_at(0), presenting(1, samples({std::numeric_limits<double>::infinity()})));
  EXPECT_TRUE(infinite.snapshot["latency_ms"].is_null());
}

// The HUD holds both the events since the last reading and the totals. Key frames rise from 3 to
// 5, so `last` is 2 and `totals` is 10 + 2 = 12; decode errors go from 1 to 2.
TEST(Hud, CarriesTheSecondAndTheRunningTotals) {
  EventCounts before_totals{};
  before_totals[size_t(C::Keyframes)] = 10;
  before_totals[size_t(C::DecodeErrors)] = 1;
  StatsInputs in = presenting(90, samples({20}), {});
  in.waiting_keyframe = true;
  // Calls the composer directly because the earlier totals have to be passed in. Over 1.5 s the 90
  // frames are 60 per second.
  const StatsReport report = compose_report(net_at(0, 0, {{C::Keyframes, 3}}),
                                            net_at(0, 2'500, {{C::Keyframes, 5}, {C::DecodeErrors, 1}}),
                                            before_totals, in, 1.5);
  const HudFigures& hud = report.hud;
  EXPECT_DOUBLE_EQ(hud.fps, 60.0);
  EXPECT_DOUBLE_EQ(hud.rtt_ms, 2.5);
  EXPECT_EQ(hud.latency_ms, 20.0);
  // An empty window gives no value and not 0, so that missing samples can't be taken for instant
  // decoding.
  EXPECT_EQ(hud.decode_ms, std::nullopt);
  EXPECT_TRUE(hud.waiting_keyframe);
  EXPECT_EQ(count_of(hud.last, C::Keyframes), 2u);
  EXPECT_EQ(count_of(hud.totals, C::Keyframes), 12u);
  EXPECT_EQ(count_of(hud.totals, C::DecodeErrors), 2u);
}

// Each counter gets a different value, so two that were swapped would show. The list's order is
// the order in which `C` indexes the counts, and its length is checked as well: a new counter has
// to be added here too.
TEST(ReadNet, TakesEachCounterIntoItsPlace) {
  NetCounters counters;
  counters.rx_bytes = 1;
  counters.rx_packets = 2;
  counters.lost_packets = 3;
  counters.sim_dropped = 4;
  counters.rebuilt_shards = 5;
  counters.nacked_shards = 6;
  counters.frames = 7;
  counters.multi_part_frames = 8;
  counters.keyframes = 9;
  counters.recovery_points = 10;
  counters.frames_lost = 11;
  counters.salvaged = 12;
  counters.partial_refused = 13;
  counters.loss_reports = 14;
  counters.keyframe_requests = 15;
  counters.decode_errors = 16;
  counters.tx_packets = 99;  // not one of the fifteen
  const NetReading r = read_net(counters, 777);
  EXPECT_EQ(r.rx_bytes, 1u);
  // The round-trip time is no counter; it is passed beside them and must come through unchanged.
  EXPECT_EQ(r.rtt_us, 777u);
  EXPECT_THAT(r.counts, ElementsAre(2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16));
}

// ---------------------------------------------------------------------------
// When reports fall due and what they carry over.

TEST(StatsClock, TwoCallsFourHundredMillisecondsApartGiveOneReportAtMost) {
  const StatsInstant start{};
  StatsClock clock(start);
  EXPECT_FALSE(clock.due(start + 400ms));
  EXPECT_TRUE(clock.due(start + 1000ms));
  (void)clock.take(start + 1000ms, net_at(0), presenting(60));
  EXPECT_FALSE(clock.due(start + 1400ms));
  EXPECT_TRUE(clock.due(start + 2000ms));
}

TEST(StatsClock, RatesUseTheTimeSinceTheLastReport) {
  const StatsInstant start{};
  // The starting reading is given because the counters are already at 1,000,000 bytes; otherwise
  // those would count as traffic of the first report.
  StatsClock clock(start, net_at(1'000'000));
  const StatsReport first = clock.take(start + 1250ms, net_at(3'500'000), presenting(75));
  EXPECT_DOUBLE_EQ(first.hud.fps, 60.0);
  EXPECT_DOUBLE_EQ(first.hud.mbps, 16.0);
  // The second report covers 2 s and 2,000,000 bytes since the first, so 8.0 Mbit/s and 50 frames
  // per second. Measured from the clock's start, both would come out wrong.
  const StatsReport second = clock.take(start + 3250ms, net_at(5'500'000), presenting(100));
  EXPECT_DOUBLE_EQ(second.hud.fps, 50.0);
  EXPECT_DOUBLE_EQ(second.hud.mbps, 8.0);
}

// A counter that falls gives no events, yet its new value becomes the base for the next report.
// Frames go 60, 5, 65: the reset adds 0, then 65 − 5 adds 60, which makes 120. The 5 frames at the
// reset stay uncounted.
TEST(StatsClock, TotalsKeepGrowingThroughACounterReset) {
  const StatsInstant start{};
  StatsClock clock(start);
  (void)clock.take(start + 1s, net_at(0, 0, {{C::Frames, 60}, {C::FramesLost, 2}}), presenting(60));
  // The counters start again from 0 (a new network side).
  const StatsReport reset = clock.take(start + 2s, net_at(0, 0, {{C::Frames, 5}}), presenting(60));
  EXPECT_EQ(count_of(reset.hud.last, C::Frames), 0u);
  EXPECT_EQ(count_of(reset.hud.totals, C::Frames), 60u);
  const StatsReport after = clock.take(start + 3s, net_at(0, 0, {{C::Frames, 65}, {C::FramesLost, 1}}), presenting(60));
  EXPECT_EQ(count_of(after.hud.last, C::Frames), 60u);
  EXPECT_EQ(count_of(after.hud.totals, C::Frames), 120u);
  EXPECT_EQ(count_of(after.hud.totals, C::FramesLost), 3u);
  // The clock's own totals must match those of its last report, as they are the start of the next
  // sum.
  EXPECT_EQ(clock.totals(), after.hud.totals);
}

// ---------------------------------------------------------------------------
// Whatever the readings, the figures stay figures.

TEST(Robustness, RandomReadingsNeverGiveNegativeOrNonsenseFigures) {
  // A fixed seed repeats the same rounds from run to run. The distribution's results depend on the
  // standard library, so a round number from a failure message fits that build.
  std::mt19937_64 rng(0x5747A75);
  // Both ends are included: `any(3)` has four results and `any(1)` serves as a coin toss.
  const auto any = [&](uint64_t top) { return std::uniform_int_distribution<uint64_t>(0, top)(rng); };
  // Mixes zeros, small values, values at the very top of the range and arbitrary ones. The top
  // ones would make a careless sum or byte-to-bit product wrap round.
  const auto big = [&]() -> uint64_t {
    switch (any(3)) {
      case 0:
        return 0;
      case 1:
        return any(1000);
      case 2:
        return std::numeric_limits<uint64_t>::max() - any(10);
      default:
        return rng();
    }
  };
  // Besides ordinary times this gives infinity and NaN, which spread through means and make
  // comparisons false.
  const auto ms = [&]() -> double {
    const double choices[] = {0.0, 1e-9, 3.5, 1e300, std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
    return choices[any(5)];
  };
  // The same for the pacing lists, whose values are `float`: 3e38 is close to that type's limit,
  // so adding two of them in `float` overflows.
  const auto fms = [&]() -> float {
    const float choices[] = {0.0f, 1e-9f, 3.5f, 3e38f, std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN()};
    return choices[any(5)];
  };
  // A minus sign before a digit: a negative figure.
  const auto has_negative = [](const std::string& text) {
    // A lone "-" stands for a missing figure and is allowed. The bound `i + 1` keeps the look
    // ahead inside the text and copes with an empty one.
    for (size_t i = 0; i + 1 < text.size(); ++i)
      if (text[i] == '-' && text[i + 1] >= '0' && text[i + 1] <= '9') return true;
    return false;
  };
  EventCounts totals{};
  for (int round = 0; round < 500; ++round) {
    // The two readings are drawn independently, so counters run backwards in many rounds.
    NetReading before = net_at(big(), big());
    NetReading now = net_at(big(), big());
    for (auto& c : before.counts) c = big();
    for (auto& c : now.counts) c = big();
    StatsInputs in;
    in.presented = uint32_t(big());
    // Zero to three samples, so the empty window is covered too.
    for (uint64_t i = any(3); i > 0; --i) in.latency.add(ms());
    for (uint64_t i = any(3); i > 0; --i) in.decode.add(ms());
    PacingCase p;
    p.paced = any(1);
    p.max_fps = uint32_t(big());
    // A small range on purpose: zero must come up often enough to reach the stalled form of the
    // pacing line as well as the normal one.
    p.ticks = uint32_t(any(2));
    // These counts need not add up to `ticks`, so the composer can't rely on their agreeing.
    p.per_tick = {uint32_t(big()), uint32_t(big()), uint32_t(big())};
    p.presented = uint32_t(big());
    p.arrived = uint32_t(big());
    p.replaced = uint32_t(big());
    p.fallback = uint32_t(big());
    for (auto* list : {&p.refresh_ms, &p.durations_ms, &p.present_gaps_ms, &p.arrival_gaps_ms})
      for (uint64_t i = any(4); i > 0; --i) list->push_back(fms());
    in.pacing = p.reading();
    in.stall = any(1) ? main_thread_with_link(uint32_t(big()), any(1), ms(), ms(), AppState(any(3)))
                      : off_main_thread();
    // Half the rounds have no audio reading at all, which is a different input from a reading full
    // of zeros.
    if (any(1))
      in.audio = audio_second({uint32_t(big()), uint32_t(big()), uint32_t(big()), uint32_t(big()), uint32_t(big()),
                               uint32_t(big()), uint32_t(big())},
                              big(), big(), big(), big());
    in.focused = any(1);
    // Zero, negative and NaN times would give infinite, negative or meaningless rates if used as
    // divisors.
    const double elapsed_choices[] = {0.0, -1.0, 1.0, 1.7, 1e9, std::numeric_limits<double>::quiet_NaN()};
    const StatsReport report = compose_report(before, now, totals, in, elapsed_choices[any(5)]);

    const auto& r = report.receiver;
    // A comparison with NaN is false, so this pair of bounds also fails on a loss that is no
    // number.
    ASSERT_GE(r.loss(), 0.0f) << "round " << round;
    ASSERT_LE(r.loss(), 1.0f) << "round " << round;
    ASSERT_TRUE(std::isfinite(report.hud.fps) && report.hud.fps >= 0) << "round " << round;
    ASSERT_TRUE(std::isfinite(report.hud.mbps) && report.hud.mbps >= 0) << "round " << round;
    for (size_t i = 0; i < kEventCounters; ++i) {
      // The events of one report are the counter's rise or 0, so they can't exceed its latest
      // value. A wrapped subtraction would.
      ASSERT_LE(report.hud.last[i], now.counts[i]) << "round " << round << " counter " << i;
      // The totals may not shrink, even when a huge rise is added to a total near the top of the
      // range, so the sum must not wrap.
      ASSERT_GE(report.hud.totals[i], totals[i]) << "round " << round << " counter " << i;
    }
    // The client line's figures come from counters and rates only.
    const std::string& client_line = report.lines[report.pacing ? 1 : 0];
    // Looks no further than the word "latence": the figures after it draw on the sample windows,
    // while those before it come from counts and rates.
    ASSERT_FALSE(has_negative(client_line.substr(0, client_line.find("latence")))) << client_line;
    ASSERT_EQ(report.snapshot.dump().find("nan"), std::string::npos) << report.snapshot.dump();
    // Carrying the totals over in some rounds and clearing them in others tests both large and
    // zero starting values.
    totals = any(1) ? report.hud.totals : EventCounts{};
  }
}

}  // namespace
}  // namespace varnel::client::stats_test

namespace varnel::client::stats_test {
namespace {

// ---------------------------------------------------------------------------
// Taking a report's windows from the pacing record and the audio path.

TEST(Windows, TakingThePacingRecordEmptiesItAndKeepsTheScreenRate) {
  // The pacing record is shared by the whole process, so the test fills in the fields it checks
  // and doesn't assume an empty start.
  pace::with_state([](pace::State& s) {
    s.hz = 90;
    s.ticks = 88;
    s.presented = 45;
    s.present_ms = {11.0f, 12.0f};
  });
  pace::set_paced(true);
  // Taking hands over the period's counts and times and leaves them empty for the next report,
  // while the screen rate and the paced setting describe a state and remain.
  const PacingReading first = take_pacing();
  EXPECT_EQ(first.max_fps, 90u);
  EXPECT_TRUE(first.paced);
  EXPECT_EQ(first.period.ticks, 88u);
  EXPECT_EQ(first.period.presented, 45u);
  EXPECT_EQ(first.period.present_ms, (std::vector<float>{11.0f, 12.0f}));
  pace::set_paced(false);
  // Nothing was recorded in between, so zero ticks prove the reset. The rate of 90 must survive
  // it, and `paced` follows the new setting.
  const PacingReading second = take_pacing();
  EXPECT_EQ(second.max_fps, 90u);
  EXPECT_FALSE(second.paced);
  EXPECT_EQ(second.period.ticks, 0u);
  EXPECT_TRUE(second.period.present_ms.empty());
}

// The silence is taken and set back to 0, and so is the burst, so neither is reported twice. The
// counters belong to the process, not to `jitter`.
TEST(Windows, TakingTheAudioCountersResetsThem) {
  audio::jitter::SharedJitterBuffer jitter;
  audio::output::process_counters().short_samples = 960;
  audio::output::process_counters().burst = 2048;
  const AudioReading first = take_audio(jitter);
  EXPECT_EQ(first.silence_samples, 960u);
  EXPECT_EQ(first.burst_samples, 2048u);
  // The target is read from the buffer itself and is a current setting, so taking a reading has
  // nothing to reset there.
  EXPECT_EQ(first.target, jitter.buffer.target());
  const AudioReading second = take_audio(jitter);
  EXPECT_EQ(second.silence_samples, 0u);
  EXPECT_EQ(second.burst_samples, 0u);
}

}  // namespace
}  // namespace varnel::client::stats_test
