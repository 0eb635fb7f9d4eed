// The statistics HUD and the bandwidth-test bubble as the recorder sees
// them, and the bandwidth-test view's text.
#include <imgui.h>

#include <gtest/gtest.h>

#include "overlay/page_texts.h"
#include "overlay/probe_view.h"
#include "store/host_profile.h"
#include "overlay_rig.h"

namespace varnel::overlay::test {
namespace {

using render::DrawKind;
using render::DrawLayer;

// The HUD's panels (bubbles or the bar) of the last pass.
std::vector<render::Drawn> panels(OverlayRig& rig) {
  // The fills come out in the order they were recorded, which the column test relies on when it
  // measures the gap from one bubble to the next. An empty result is how the tests tell that no
  // HUD was drawn; a fully transparent background still counts as a panel.
  std::vector<render::Drawn> out;
  for (const auto& d : rig.recorder().all(DrawKind::Fill))
    if (d.text == "hud") out.push_back(d);
  return out;
}

// A rig whose stream is known, with statistics, and the HUD up to full.
OverlayRig& streaming(OverlayRig& rig) {
  rig.figures.codec = "H.265";
  rig.figures.video_width = 1920;
  rig.figures.video_height = 1080;
  // These values have more decimals than the HUD shows, so the text tests see the rounding too:
  // 59.6 becomes 60, 24.56 becomes 24,6 and 8.04 becomes 8,0. A test that needs another stream
  // overwrites the figures after this call.
  rig.figures.stats = StatsFigures{.latency_ms = 21.4, .decode_ms = 3.25, .fps = 59.6, .mbps = 24.56, .rtt_ms = 8.04,
                                   .lost = 3};
  return rig;
}

// Walks one rig through the life of the default mode, so the steps depend on each other and on the
// clock: a pass moves it by 16 ms unless told otherwise, before it draws. A pass added early on
// shifts the later moments.
TEST(Hud, OnConnectShowsSixSecondsThenFadesAndComesBackOnTheDisplayPage) {
  OverlayRig rig;
  streaming(rig);
  const auto first = rig.pass();
  ASSERT_TRUE(rig.overlay().hud_until);
  EXPECT_EQ(*rig.overlay().hud_until, rig.clock.now() + 6s);
  ASSERT_TRUE(first.repaint_at);
  EXPECT_EQ(*first.repaint_at, rig.clock.now()) << "the fade asks for the next pass";
  // Thirty passes of 16 ms make 0.48 s, longer than the 0.35 s fade and still well inside the
  // six-second window.
  for (int i = 0; i < 30; ++i) rig.pass();
  ASSERT_FALSE(panels(rig).empty());
  // The panel's alpha is 235 at most and a transparency of 45 leaves 0.55 of it: 129.25, rounded
  // to 129. The fade out below is measured against that same 129.
  EXPECT_EQ(panels(rig).front().colour.a, uint8_t(std::lround(235 * 0.55))) << "faded in, transparency 45";
  const auto waiting = rig.pass().repaint_at;
  // This pass comes 0.496 s after the first, so the window still has about 5.5 s to run and the 4
  // s cap decides the answer.
  EXPECT_EQ(waiting, rig.clock.now() + 4s) << "the window's end, asked again from 4 s ahead at most";
  // The window's end: the fade out takes 0.35 s.
  while (rig.clock.now() < *rig.overlay().hud_until) rig.pass(std::nullopt, false, 100ms);
  // The loop went on in steps of 100 ms from 0.496 s, so its last pass fell at 6.096 s, the first
  // one past the window's end. The HUD must be partly faded there, neither full nor gone.
  ASSERT_FALSE(panels(rig).empty());
  const auto fading = panels(rig).front().colour.a;
  EXPECT_LT(fading, 129);
  EXPECT_GT(fading, 0);
  // Two more steps bring the fade to about 0.3 s of its 0.35 s and a third one goes past its end,
  // so the panels have to vanish between the two checks below.
  rig.pass(std::nullopt, false, 100ms);
  rig.pass(std::nullopt, false, 100ms);
  EXPECT_FALSE(panels(rig).empty()) << "0.3 s into the fade";
  rig.pass(std::nullopt, false, 100ms);
  EXPECT_TRUE(panels(rig).empty());
  EXPECT_FALSE(rig.pass().repaint_at) << "nothing left to animate";

  // The menu open on "Affichage" brings it back; another page takes it away.
  rig.overlay().menu_open = true;
  rig.overlay().page = 1;
  // The six seconds are long over, so it is the menu's page that brings the HUD back. The passes
  // outlast the fade in and, once the page changes, the fade out.
  for (int i = 0; i < 30; ++i) rig.pass();
  EXPECT_FALSE(panels(rig).empty());
  rig.overlay().page = 0;
  for (int i = 0; i < 30; ++i) rig.pass();
  EXPECT_TRUE(panels(rig).empty());

  // A new configuration opens a new window.
  rig.figures.codec.reset();
  // The pass without a codec is where hud_started drops. The next pass that sees a codec then sets
  // hud_until afresh, six seconds from its own time.
  rig.pass();
  EXPECT_FALSE(rig.overlay().hud_started);
  rig.figures.codec = "H.264";
  rig.pass();
  EXPECT_EQ(*rig.overlay().hud_until, rig.clock.now() + 6s);
}

TEST(Hud, EdgeCasesOfItsLook) {
  struct Case {
    const char* what;
    HudPrefs hud;
    Dock dock = Dock::Nothing;
    KeyRow key_row = KeyRow::Never;
    bool drawn = true;
  };
  HudPrefs off;
  off.mode = HudMode::Off;
  HudPrefs none;
  // The items are a bit mask. With no bit set there is nothing to show, and even mode Always must
  // not leave an empty panel behind.
  none.items = 0;
  none.mode = HudMode::Always;
  HudPrefs always;
  always.mode = HudMode::Always;
  for (const Case& c : {Case{"mode Off, even in the first 6 s", off, Dock::Nothing, KeyRow::Never, false},
                        Case{"no item", none, Dock::Nothing, KeyRow::Never, false},
                        Case{"mode Always", always}}) {
    Prefs prefs;
    prefs.hud = c.hud;
    prefs.key_row = c.key_row;
    OverlayRig rig(prefs);
    streaming(rig);
    // At 0.48 s the connection window is still open, so mode Off is tested at a moment when the
    // default mode would be showing.
    for (int i = 0; i < 30; ++i) rig.pass();
    EXPECT_EQ(!panels(rig).empty(), c.drawn) << c.what;
  }
}

// The HUD's panels for these preferences once faded in.
std::vector<render::Drawn> drawn_with(HudPrefs hud, Dock dock = Dock::Nothing, KeyRow key_row = KeyRow::Never) {
  // A fresh rig for each call lets two looks be compared without the clock or the fade of one
  // reaching the other. Preferences left in the default mode work here because the passes stop at
  // 0.48 s, after the fade in and before the window ends. The key row defaults to Never so that it
  // does not push a bottom corner up.
  Prefs prefs;
  prefs.hud = hud;
  prefs.key_row = key_row;
  OverlayRig rig(prefs);
  streaming(rig);
  rig.overlay().dock = dock;
  for (int i = 0; i < 30; ++i) rig.pass();
  return panels(rig);
}

// Whole rectangles are compared, not just a font size: a HUD asked for at 40 must stand exactly
// where one at 28 stands, and one at 0 where one at 8 does.
TEST(Hud, SizesOutsideEightToTwentyEightAreDrawnClamped) {
  for (auto [wild, bound] : {std::pair{40, 28}, {4, 8}, {255, 28}, {0, 8}}) {
    HudPrefs a;
    a.size = uint8_t(wild);
    HudPrefs b;
    b.size = uint8_t(bound);
    const auto got = drawn_with(a);
    const auto want = drawn_with(b);
    // The default items give five bubbles. Both counts are asserted before the loop, which reads
    // one list with the index of the other.
    ASSERT_EQ(got.size(), 5u);
    ASSERT_EQ(want.size(), 5u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rect, want[i].rect) << wild;
  }
}

// The height h of a line is worked out from the column bar, then reused for the row and the
// bubbles, so the three looks must agree on one font. The column has to come first for that
// reason.
TEST(Hud, BarsAndBubblesFollowTheirMetrics) {
  HudPrefs column;
  column.style = HudStyle::Bar;
  column.layout = HudLayout::Column;
  column.size = 20;
  const auto col = drawn_with(column);
  ASSERT_EQ(col.size(), 1u) << "one panel";
  // 2p + n h + (n - 1) gap, p = 10, gap = 9; h is the font's line at 20.
  const float h = (col[0].rect.height() - 20 - 4 * 9) / 5;
  // A column bar 171 points high, for example, would give h = (171 - 20 - 36) / 5 = 23. The range
  // only catches an absurd line height and leaves the font's exact value out of the test.
  EXPECT_GT(h, 18);
  EXPECT_LT(h, 26);
  EXPECT_FLOAT_EQ(col[0].rect.x0, 12);
  EXPECT_FLOAT_EQ(col[0].rect.y1, 768 - 12) << "bottom left, nothing at the bottom";

  HudPrefs row = column;
  row.layout = HudLayout::Row;
  const auto bar = drawn_with(row);
  ASSERT_EQ(bar.size(), 1u);
  // A row holds a single line whatever the number of items, so only the padding above and below,
  // 10 points each, adds to h.
  EXPECT_FLOAT_EQ(bar[0].rect.height(), h + 20);

  HudPrefs bubbles;
  bubbles.size = 20;
  bubbles.layout = HudLayout::Column;
  bubbles.corner = HudCorner::TopRight;
  const auto pills = drawn_with(bubbles);
  ASSERT_EQ(pills.size(), 5u);
  for (size_t i = 0; i < pills.size(); ++i) {
    EXPECT_FLOAT_EQ(pills[i].rect.x1, 1024 - 12) << "right edges flush at a right corner";
    // Each bubble carries its own padding, hence h + 20 apiece, where the column bar has that
    // padding once around all its lines.
    EXPECT_FLOAT_EQ(pills[i].rect.height(), h + 20);
    if (i > 0) {
      EXPECT_FLOAT_EQ(pills[i].rect.y0 - pills[i - 1].rect.y1, 9) << "round(0.45 S) apart";
    }
  }
  EXPECT_FLOAT_EQ(pills[0].rect.y0, 12);
}

// How far in from the panel's left edge its straight top edge starts, from
// the painted vertices: the antialiased fringe of the top edge runs half a
// point above it, and the corner's arc ends where that line begins.
float top_left_radius(const RunOutput& out, const render::Drawn& panel) {
  // The search starts from the right edge and keeps the leftmost match. If no vertex lies on the
  // line, the result is the panel's whole width, far too large to pass for a radius.
  float first = panel.rect.x1;
  for (const auto& list : out.frame.lists)
    for (const ImDrawVert& v : list->VtxBuffer)
      if (std::fabs(v.pos.y - (panel.rect.y0 - 0.5f)) < 0.05f && v.pos.x >= panel.rect.x0 - 1 &&
          v.pos.x <= panel.rect.x1)
        first = std::min(first, v.pos.x);
  return first - panel.rect.x0;
}

TEST(Hud, TheBarIsRoundedByItsSizeInAColumnAndByHalfItsHeightInARow) {
  struct Case {
    HudLayout layout;
    uint32_t items;
    uint8_t size;
  };
  // As bits, 31 asks for five items, 3 for two and 7 for three. The two columns share a size but
  // not a height, so a radius taken from the height would fail on at least one of them.
  for (const Case c : {Case{HudLayout::Column, 31, 20}, Case{HudLayout::Column, 3, 20}, Case{HudLayout::Row, 7, 28}}) {
    Prefs prefs;
    prefs.hud = HudPrefs{.mode = HudMode::Always, .items = c.items, .transparency = 0, .size = c.size,
                         .layout = c.layout, .style = HudStyle::Bar};
    prefs.key_row = KeyRow::Never;
    OverlayRig rig(prefs);
    streaming(rig);
    RunOutput out;
    // The last output is kept because the radius is read from its vertices while the panel's
    // rectangle comes from the recorder: both must describe the same pass.
    for (int i = 0; i < 30; ++i) out = rig.pass();
    const auto bar = panels(rig);
    ASSERT_EQ(bar.size(), 1u);
    const float radius = top_left_radius(out, bar[0]);
    if (c.layout == HudLayout::Column) {
      EXPECT_NEAR(radius, 18, 0.75) << "0.9 S whatever the number of items: " << c.items;
    } else {
      // The toolkit itself keeps a point short of half the height.
      EXPECT_NEAR(radius, std::floor(bar[0].rect.height() / 2), 2.5);
      // At size 28 the column's rule would give 25.2, so a radius of 26.2 or less would mean that
      // the row had taken it.
      EXPECT_GT(radius, 0.9f * 28 + 1) << "not the column's radius";
    }
  }
}

TEST(Hud, FullTransparencyHidesTheBackgroundAndKeepsTheTextAtSeventyThreePercent) {
  Prefs prefs;
  prefs.hud.transparency = 100;
  prefs.hud.color = HudColor::White;
  OverlayRig rig(prefs);
  streaming(rig);
  for (int i = 0; i < 30; ++i) rig.pass();
  const auto pills = panels(rig);
  ASSERT_FALSE(pills.empty());
  EXPECT_EQ(pills[0].colour, (render::Rgba{0, 0, 0, 0}));
  const auto text = rig.recorder().find(DrawKind::Text, "60\u00A0img/s");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->layer, DrawLayer::Background);
  // The alpha is 255 × 0.73 = 186.15, hence 186, and the colour channels are scaled by the same
  // factor: 174 stands for a red of about 238.
  EXPECT_EQ(text->colour, (render::Rgba{174, 177, 181, 186})) << "white × 0.73";
}

TEST(Hud, ABottomCornerMovesUpWhenTheBottomIsTaken) {
  struct Case {
    HudCorner corner;
    Dock dock;
    KeyRow key_row;
    bool top;
    bool right;
  };
  // The docked pad and KeyRow::Always each take the bottom, while KeyRow::Physical leaves it free
  // in this rig. The HUD changes its height but keeps its side, so bottom right becomes top right.
  // A HUD already in a top corner stays put.
  for (const Case c : {Case{HudCorner::BottomRight, Dock::Pad, KeyRow::Never, true, true},
                       Case{HudCorner::BottomRight, Dock::Nothing, KeyRow::Never, false, true},
                       Case{HudCorner::BottomLeft, Dock::Nothing, KeyRow::Always, true, false},
                       Case{HudCorner::BottomLeft, Dock::Nothing, KeyRow::Physical, false, false},
                       Case{HudCorner::TopLeft, Dock::Pad, KeyRow::Never, true, false}}) {
    HudPrefs hud;
    hud.corner = c.corner;
    hud.style = HudStyle::Bar;
    const auto bar = drawn_with(hud, c.dock, c.key_row);
    ASSERT_EQ(bar.size(), 1u);
    // A top corner sets the panel's upper edge exactly on the 12-point margin, so plain equality
    // tells top from bottom.
    EXPECT_EQ(bar[0].rect.y0 == 12, c.top) << int(c.corner) << " " << int(c.dock) << " " << int(c.key_row);
    EXPECT_EQ(bar[0].rect.x1 == 1024 - 12, c.right) << int(c.corner);
  }
}

TEST(Hud, ItemTextsAndTheFsrSuffix) {
  struct Case {
    Upscale scaling;
    std::optional<std::pair<uint32_t, uint32_t>> placed;
    const char* resolution;
  };
  // The suffix needs both an upscaling mode and a picture placed larger than the video, as in
  // 1280×720 shown at 2560×1440. Each of the other cases takes one condition away: scaling off, no
  // known placement, or a placement of the video's own size.
  for (const Case& c : {Case{Upscale::Soft, std::pair{2560u, 1440u}, "1280×720 · FSR"},
                        Case{Upscale::Off, std::pair{2560u, 1440u}, "1280×720"},
                        Case{Upscale::Sharp, std::nullopt, "1280×720"},
                        Case{Upscale::Soft, std::pair{1280u, 720u}, "1280×720"}}) {
    Prefs prefs;
    prefs.scaling = c.scaling;
    prefs.hud.items = 0xFF;
    prefs.hud.mode = HudMode::Always;
    OverlayRig rig(prefs);
    streaming(rig);
    rig.figures.video_width = 1280;
    rig.figures.video_height = 720;
    rig.figures.placed_size = c.placed;
    rig.figures.chroma444 = true;
    rig.pass();
    EXPECT_TRUE(rig.recorder().find(DrawKind::Text, c.resolution)) << c.resolution;
    // The decode time of 3.25 is an exact tie and is expected as 3,2, not 3,3.
    for (const char* text : {"60\u00A0img/s", "24,6\u00A0Mbit/s", "latence 21\u00A0ms", "RTT 8,0\u00A0ms", "décodage 3,2\u00A0ms",
                             "H.265 4:4:4", "pertes 3"})
      EXPECT_TRUE(rig.recorder().find(DrawKind::Text, text)) << text;
  }
  // Nothing known yet: dashes.
  Prefs prefs;
  prefs.hud.items = 0xFF;
  prefs.hud.mode = HudMode::Always;
  OverlayRig rig(prefs);
  rig.figures.stats = StatsFigures{};
  rig.pass();
  size_t dashes = 0;
  // Only a text that is a dash and nothing else counts. The statistics exist here but hold their
  // defaults, and the four remaining items must not come out as dashes.
  for (const auto& d : rig.recorder().all(DrawKind::Text)) dashes += d.text == "–";
  EXPECT_EQ(dashes, 4u) << "resolution, latency, decode time and codec";
}

// ---- The bandwidth-test view and its bubble.

TEST(ProbeViewText, EveryForm) {
  // Any moment will do as long as it is later than the largest age subtracted from it, since now_s
  // is unsigned.
  const WallTime now = WallTime{} + std::chrono::hours(1000);
  // The same moment, as the host's profile keeps a measurement's time.
  const uint64_t now_s = 1000 * 3600;
  using V = ProbeView;
  struct Case {
    V view;
    const char* text;
  };
  // The cases sit on either side of each rounding step: 25'400 gives 25 and 25'500 gives 26, 149 s
  // gives 2 min and 150 s gives 3, and 5400 s, an hour and a half, gives 2 h. A result dated 5 s
  // ahead of now reads as fresh, without an age.
  const Case cases[] = {
      {V{V::None{}}, "pas de test"},
      {V{V::Running{}}, "Test de débit…"},
      {V{V::Running{{{10'000, true}, {25'900, false}}}}, "Test de débit… 10 ✓ · 25 ✗"},
      {V{V::Result{std::nullopt, now}}, "Test de débit sans réponse : débit fixé par le host"},
      {V{V::Cached{now_s - 600, std::nullopt, now}}, "Test de débit sans réponse : débit fixé par le host"},
      {V{V::Result{25'400, now}}, "Débit mesuré : 25\u00A0Mbit/s"},
      {V{V::Result{25'500, now - 89s}}, "Débit mesuré : 26\u00A0Mbit/s"},
      {V{V::Result{25'400, now - 90s}}, "Débit mesuré : 25\u00A0Mbit/s (il y a 2\u00A0min)"},
      {V{V::Result{25'400, now - 149s}}, "Débit mesuré : 25\u00A0Mbit/s (il y a 2\u00A0min)"},
      {V{V::Result{25'400, now - 150s}}, "Débit mesuré : 25\u00A0Mbit/s (il y a 3\u00A0min)"},
      {V{V::Result{25'400, now - 370s}}, "Débit mesuré : 25\u00A0Mbit/s (il y a 6\u00A0min)"},
      {V{V::Result{25'400, now - 5400s}}, "Débit mesuré : 25\u00A0Mbit/s (il y a 2\u00A0h)"},
      {V{V::Result{25'400, now + 5s}}, "Débit mesuré : 25\u00A0Mbit/s"},
      // The host's line tells the same ages: "à l'instant" under 90 s, then
      // the nearest minute.
      {V{V::Cached{now_s - 30, 48'000, now}}, "Débit : 48\u00A0Mbit/s (mesuré à l'instant, test sauté)"},
      {V{V::Cached{now_s, 48'000, now}}, "Débit : 48\u00A0Mbit/s (mesuré à l'instant, test sauté)"},
      {V{V::Cached{now_s - 61, 48'000, now - 1s}}, "Débit : 48\u00A0Mbit/s (mesuré à l'instant, test sauté)"},
      {V{V::Cached{now_s - 90, 48'000, now}}, "Débit : 48\u00A0Mbit/s (mesuré il y a 2\u00A0min, test sauté)"},
      {V{V::Cached{now_s - 370, 48'000, now - 10s}}, "Débit : 48\u00A0Mbit/s (mesuré il y a 6\u00A0min, test sauté)"},
      {V{V::Cached{now_s - 899, 48'000, now}}, "Débit : 48\u00A0Mbit/s (mesuré il y a 15\u00A0min, test sauté)"},
  };
  for (const Case& c : cases) EXPECT_EQ(probe_text(c.view, now), c.text);
  // Each age is the one the host's profile gives the same measurement.
  for (const uint64_t age : {0, 89, 90, 149, 150, 370, 899, 5400}) {
    const std::string told = host_profile::describe_age(now_s - age, now_s);
    const std::string remembered = probe_text(V{V::Cached{now_s - age, 48'000, now}}, now);
    // The comma after the age makes the match cover the whole of it, so a longer wording that
    // merely starts the same way would fail.
    EXPECT_NE(remembered.find("mesuré " + told + ","), std::string::npos) << remembered << " / " << told;
  }
}

TEST(ProbeBubble, ShowsWhileRunningAndSixSecondsAfterTheResult) {
  OverlayRig rig;
  ProbeView view{ProbeView::Running{{{10'000, true}}}};
  // The figures hold a pointer, so assigning to view below is enough to change what the next pass
  // shows.
  rig.figures.probe = &view;
  const auto running = rig.pass();
  const auto bubble = rig.recorder().find(DrawKind::Fill, "##debit");
  ASSERT_TRUE(bubble);
  EXPECT_EQ(bubble->layer, DrawLayer::Foreground);
  EXPECT_FLOAT_EQ(bubble->rect.y0, 12);
  EXPECT_FLOAT_EQ(bubble->rect.cx(), 512);
  EXPECT_TRUE(rig.recorder().find(DrawKind::Text, "Test de débit… 10 ✓"));
  EXPECT_EQ(running.repaint_at, rig.clock.now() + 1s) << "a running test refreshes every second";

  // A result two seconds old on the network side's wall clock.
  view = ProbeView{ProbeView::Result{25'400, rig.clock.wall_now() - 2s}};
  const auto measured = rig.pass();
  EXPECT_TRUE(rig.recorder().find(DrawKind::Text, "Débit mesuré : 25\u00A0Mbit/s"));
  EXPECT_EQ(measured.repaint_at, rig.clock.now() + 4s - 16ms) << "the pass itself took a step";
  // The result is now 2.016 + 3.9 = 5.916 s old, just short of six seconds. The next 100 ms take
  // it to 6.016 s, and the bubble goes at once, without a fade.
  rig.pass(std::nullopt, false, 3900ms);
  EXPECT_TRUE(rig.recorder().find(DrawKind::Fill, "##debit"));
  rig.pass(std::nullopt, false, 100ms);
  EXPECT_FALSE(rig.recorder().find(DrawKind::Fill, "##debit"));

  view = ProbeView{};
  rig.pass();
  EXPECT_FALSE(rig.recorder().find(DrawKind::Fill, "##debit")) << "no test, no bubble";
}

}  // namespace
}  // namespace varnel::overlay::test
