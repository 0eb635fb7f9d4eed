// The stream page ("Flux") alone: what each control asks of the stream.
#include <gtest/gtest.h>

#include "audio/volume.h"
#include "overlay/page_texts.h"
#include "overlay/probe_view.h"
#include "render/pace.h"
#include "page_rig.h"
#include "support/temp_home.h"

namespace varnel::overlay::test {
namespace {

using render::DrawKind;
namespace pc = proto::control;

// The one Config action of a list.
pc::ConfigRequest only_config(const Actions& actions) {
  EXPECT_EQ(actions.size(), 1u);
  // Checked again after the EXPECT, which does not stop the function: googletest's ASSERT macros
  // need a void return, and indexing an empty list must be avoided.
  if (actions.size() != 1 || !actions[0].is<Action::Config>()) {
    ADD_FAILURE() << "no single request";
    return {};
  }
  return actions[0].get_if<Action::Config>()->request;
}

// googletest builds a new fixture for each test, so each starts with a fresh home, in place before
// its first rig exists.
class StreamPage : public ::testing::Test {
 protected:
  test_support::TempHome home_{"varnel-stream-page"};
};

TEST_F(StreamPage, PickingAResolutionSendsOnlyItsSize) {
  struct Case {
    const char* entry;
    uint32_t width, height;
    bool adaptive;
  };
  // The native size is sent as 0 by 0, and picking a size turns `adaptive` off. The entry for this
  // screen takes its numbers from the figures set below.
  for (const Case c : {Case{"1920x1080", 1920, 1080, false}, Case{"Native du host", 0, 0, false},
                       Case{"Cet écran (2732x2048)", 2732, 2048, false}}) {
    PageRig rig(0);
    rig.figures.screen = ScreenFigures{2732, 2048, 120};
    // A closed box shows its current choice, so the text to click is the default one.
    ASSERT_TRUE(rig.click_button("Auto (selon le débit)"));
    ASSERT_TRUE(rig.click(DrawKind::Selectable, c.entry)) << c.entry;
    const auto request = only_config(rig.take());
    EXPECT_EQ(request.width(), c.width) << c.entry;
    EXPECT_EQ(request.height(), c.height) << c.entry;
    EXPECT_EQ(request.adaptive(), c.adaptive) << c.entry;
    // Tests presence and not values: a field sent with its default value would still be a setting
    // the user did not touch.
    EXPECT_FALSE(request.has_fps() || request.has_codec() || request.has_max_bitrate_kbps() ||
                 request.has_chroma444() || request.has_ten_bit() || request.has_priority() || request.has_display())
        << request.DebugString();
  }
}

TEST_F(StreamPage, ThePacingBoxNamesTheRateOfThisScreen) {
  struct Case {
    std::optional<ScreenFigures> screen;
    const char* label;
  };
  // With no screen known the label drops the rate altogether.
  for (const Case& c : {Case{ScreenFigures{1920, 1080, 60}, "calé sur l'écran (60\u00A0Hz)"},
                        Case{ScreenFigures{2560, 1440, 144}, "calé sur l'écran (144\u00A0Hz)"},
                        Case{std::nullopt, "calé sur l'écran"}}) {
    PageRig rig(0);
    rig.figures.screen = c.screen;
    rig.pass();
    rig.pass();
    EXPECT_TRUE(rig.recorder().find(DrawKind::Button, c.label)) << c.label;
  }
}

TEST_F(StreamPage, ThePacingBoxAsksTheStreamAndWritesNothingItself) {
  // The pacing is shared state outside the rig, so its value is read first and the test holds
  // whichever way it starts.
  const bool paced = pace::paced();
  PageRig rig(0);
  ASSERT_TRUE(rig.click_button("calé sur l'écran"));
  const auto actions = rig.take();
  ASSERT_EQ(actions.size(), 1u);
  const auto* asked = actions[0].get_if<Action::Paced>();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->on, !paced);
  // The page may only queue the request; a value changed here would mean it was written while
  // drawing.
  EXPECT_EQ(pace::paced(), paced) << "the page set the pacing during its draw";
}

TEST_F(StreamPage, AutoIsListedAtTheSimpleLevelOnlyWhileChosen) {
  PageRig rig(0);
  // Anything but Auto, so the simple level has no reason to list it.
  rig.overlay().sel.resolution = {ResolutionKind::Native};
  ASSERT_TRUE(rig.click_button("Native du host"));
  rig.pass();
  // Shows that the list is open, without which the absence checked next would prove nothing.
  EXPECT_TRUE(rig.recorder().find(DrawKind::Selectable, "1280x720"));
  EXPECT_FALSE(rig.recorder().find(DrawKind::Selectable, "Auto (selon le débit)"));
  // The level changes while the list stays open, and the entry must join it without a new click.
  rig.overlay().sel.advanced = true;
  rig.pass();
  rig.pass();
  EXPECT_TRUE(rig.recorder().find(DrawKind::Selectable, "Auto (selon le débit)")) << "listed at the advanced level";
}

TEST_F(StreamPage, ARenderScaleSendsTheScaledSizeWhenItIsLargeEnough) {
  struct Case {
    uint32_t width, height;
    const char* scale;
    uint32_t sent_w, sent_h;
  };
  // 67 % of 1920x1080 is 1286.4 by 723.6, sent as 1286x724. Half of 1280x720 would be 640x360,
  // which is too small, so the full size goes out; half of 1920x1080, 960x540, is accepted.
  for (const Case c : {Case{1920, 1080, "67\u00A0%", 1286, 724}, Case{1280, 720, "50\u00A0%", 1280, 720},
                       Case{1920, 1080, "50\u00A0%", 960, 540}}) {
    PageRig rig(0);
    rig.overlay().sel.advanced = true;
    rig.overlay().sel.resolution = {ResolutionKind::Fixed, c.width, c.height};
    ASSERT_TRUE(rig.click_button("100\u00A0%"));
    ASSERT_TRUE(rig.click(DrawKind::Selectable, c.scale));
    const auto request = only_config(rig.take());
    EXPECT_EQ(request.width(), c.sent_w) << c.scale;
    EXPECT_EQ(request.height(), c.sent_h) << c.scale;
  }
}

TEST_F(StreamPage, TheBitRateCeilingSendsAtOnceFromTheBoxAndAtTheEndOfADrag) {
  PageRig rig(0);
  rig.overlay().sel.advanced = true;
  // Leaving auto gives a ceiling of 50 Mbit/s, sent at once as 50 x 1000 kbit/s.
  ASSERT_TRUE(rig.click_button("auto"));
  EXPECT_EQ(only_config(rig.take()).max_bitrate_kbps(), 50'000u);
  EXPECT_EQ(rig.overlay().sel.max_mbps, 50u);
  // The slider exists only once the box is off auto, so it needs a pass before it can be found.
  rig.pass();
  const auto slider = rig.recorder().find(DrawKind::Button, "Débit max");
  ASSERT_TRUE(slider);
  // The grab's travel: 2 points of padding and half a 10-point grab each side.
  const float start = slider->rect.x0 + 7;
  const float travel = slider->rect.width() - 14;
  // Maps the range of 2 to 300 Mbit/s onto the travel: 2 is at the start, 300 at the end, and 120
  // at 118 / 298, about 40 % of the way.
  auto at = [&](int mbps) { return std::pair{start + travel * float(mbps - 2) / 298, slider->rect.cy()}; };
  rig.drag(at(50), at(120), [&] {
    // Looks at the queue without emptying it; the value already follows the pointer while the
    // request waits for the release.
    EXPECT_TRUE(rig.actions.empty()) << "nothing while the finger is down";
    EXPECT_NEAR(rig.overlay().sel.max_mbps, 120, 2);
  });
  const auto request = only_config(rig.take());
  // Exact against the value the overlay holds; only the distance to 120 is given some slack, for
  // the position of the pointer.
  EXPECT_EQ(request.max_bitrate_kbps(), rig.overlay().sel.max_mbps * 1000);
  EXPECT_NEAR(request.max_bitrate_kbps(), 120'000, 2'000);
}

TEST_F(StreamPage, TheAutomaticFrameRateSendsSixty) {
  PageRig rig(0);
  rig.overlay().sel.advanced = true;
  rig.overlay().sel.fps = 120;
  ASSERT_TRUE(rig.click_button("120"));
  ASSERT_TRUE(rig.click(DrawKind::Selectable, "Auto (60 au plus)"));
  // The request carries a real rate, 60, while the selection keeps 0, which stands for automatic.
  EXPECT_EQ(only_config(rig.take()).fps(), 60u);
  EXPECT_EQ(rig.overlay().sel.fps, 0u);
}

TEST_F(StreamPage, CodecsAndDepthFollowWhatThisDeviceDecodes) {
  for (bool av1 : {false, true}) {
    PageRig rig(0);
    rig.overlay().sel.advanced = true;
    rig.figures.decodes_av1 = av1;
    ASSERT_TRUE(rig.click_button("Auto"));
    rig.pass();
    size_t entries = 0;
    for (const auto& d : rig.recorder().all(DrawKind::Selectable)) entries += d.layer == render::DrawLayer::Popup;
    // The choice of AV1 appears only when this device decodes it, one entry more than without.
    EXPECT_EQ(entries, av1 ? 4u : 3u);
  }
  PageRig rig(0);
  rig.overlay().sel.advanced = true;
  // The wish is set although 10-bit decoding is off by default, which separates what is chosen
  // from what the box may show.
  rig.overlay().sel.ten_bit = true;
  rig.pass();
  auto box = rig.recorder().find(DrawKind::Button, texts::stream::kTenBit);
  ASSERT_TRUE(box);
  EXPECT_FALSE(box->active) << "unticked while it cannot be decoded";
  EXPECT_LT(box->colour.a, 200) << "greyed";
  ASSERT_TRUE(rig.click_button(texts::stream::kTenBit));
  EXPECT_TRUE(rig.take().empty());
  // The wish was kept while the box was greyed, so the tick comes back without a click, and the
  // next click turns it off.
  rig.figures.decodes_10bit = true;
  rig.pass();
  box = rig.recorder().find(DrawKind::Button, texts::stream::kTenBit);
  EXPECT_TRUE(box->active);
  ASSERT_TRUE(rig.click_button(texts::stream::kTenBit));
  EXPECT_FALSE(only_config(rig.take()).ten_bit());
}

TEST_F(StreamPage, FourFourFourIsOfferedOnlyWhenBothEndsCanDoIt) {
  // Never on this platform: this road is set up by hand.
  PageRig rig(0);
  rig.overlay().sel.advanced = true;
  rig.figures.chroma444_available = true;
  rig.figures.device_decodes_444 = true;
  rig.overlay().sel.want_444 = true;
  ASSERT_TRUE(rig.click_button(texts::stream::k444Box));
  const auto request = only_config(rig.take());
  // An unset field also reads as false, so its presence has to be established before its value
  // means anything.
  ASSERT_TRUE(request.has_chroma444());
  EXPECT_FALSE(request.chroma444());
  EXPECT_TRUE(rig.overlay().sel.chroma_chosen);
  // With the host still able, losing the device's side is enough to make the box inert.
  rig.figures.device_decodes_444 = false;
  ASSERT_TRUE(rig.click_button(texts::stream::k444Box));
  EXPECT_TRUE(rig.take().empty());
}

TEST_F(StreamPage, MutingAndUnmuting) {
  Prefs prefs;
  prefs.volume = 35;
  PageRig rig(0, prefs);
  ASSERT_TRUE(rig.click_button(texts::stream::kMute));
  EXPECT_EQ(rig.overlay().prefs.volume, 0);
  // The volume is held twice, in the prefs and in the audio output, and both must follow the
  // click.
  EXPECT_EQ(audio::stream_volume(), 0);
  ASSERT_TRUE(rig.click_button(texts::stream::kUnmute));
  EXPECT_EQ(rig.overlay().prefs.volume, 100) << "not back to 35";
  EXPECT_EQ(audio::stream_volume(), 100);
  EXPECT_EQ(load_prefs().volume, 100) << "saved";
}

TEST_F(StreamPage, TheReductionLine) {
  struct Case {
    Reduction reduction;
    const char* text;
  };
  // After the source and the rate in kbit/s come three flags, for size, frame rate and quality,
  // which pick the words in brackets. The rate is shown with one decimal: 31'260 becomes 31,3.
  for (const Case& c : {Case{{Reduction::Source::Host, 12'500, true, true, false},
                             "Réduit (taille, fréquence) : plafond du host 12,5\u00A0Mbit/s"},
                        Case{{Reduction::Source::Chosen, 8'000, false, false, true},
                             "Réduit (qualité) : plafond choisi 8,0\u00A0Mbit/s"},
                        Case{{Reduction::Source::Measured, 31'260, true, false, false},
                             "Réduit (taille) : débit mesuré 31,3\u00A0Mbit/s"}}) {
    PageRig rig(0);
    rig.figures.reduction = c.reduction;
    rig.pass();
    EXPECT_TRUE(rig.recorder().find(DrawKind::Text, c.text)) << c.text;
  }
}

TEST_F(StreamPage, RelancerWaitsTenSecondsAfterAResultAndEnablesItselfThen) {
  PageRig rig(0);
  ProbeView view{ProbeView::Result{25'400, rig.clock.wall_now()}};
  // The rig holds a pointer, so the later assignments to `view` reach the page without setting the
  // figure again.
  rig.figures.probe = &view;
  const auto first = rig.pass();
  ASSERT_TRUE(rig.recorder().find(DrawKind::Text, "Débit mesuré : 25\u00A0Mbit/s"));
  ASSERT_TRUE(first.repaint_at);
  EXPECT_LE(*first.repaint_at, rig.clock.now() + 4s) << "asked again at least every 4 s";
  ASSERT_TRUE(rig.click_button(texts::stream::kRetest));
  EXPECT_TRUE(rig.take().empty()) << "greyed";
  // Passes only when the overlay asks for them.
  for (int i = 0; i < 10 && rig.clock.wall_now() < std::get<ProbeView::Result>(view.state).built + 10s; ++i) {
    const auto wish = rig.pass().repaint_at;
    if (!wish) break;
    rig.clock.advance(*wish - rig.clock.now() - 16ms);
  }
  // Fails if the overlay stopped asking for passes too early, in which case the button would stay
  // greyed until something else caused a repaint.
  EXPECT_GE(rig.clock.wall_now(), std::get<ProbeView::Result>(view.state).built + 10s);
  ASSERT_TRUE(rig.click_button(texts::stream::kRetest));
  const auto actions = rig.take();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_TRUE(actions[0].is<Action::Retest>());

  view = ProbeView{ProbeView::Running{}};
  ASSERT_TRUE(rig.click_button(texts::stream::kRetest));
  EXPECT_TRUE(rig.take().empty()) << "not while a test runs";
  // A remembered result starts no wait, even one stamped with the present time.
  view = ProbeView{ProbeView::Cached{1'000'000, 48'000, rig.clock.wall_now()}};
  ASSERT_TRUE(rig.click_button(texts::stream::kRetest));
  EXPECT_EQ(rig.take().size(), 1u) << "at once from a remembered result";
}

TEST_F(StreamPage, TheLevelRowAsksForTheLevelOnce) {
  PageRig rig(0);
  ASSERT_TRUE(rig.click(DrawKind::Selectable, "avancé"));
  auto actions = rig.take();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_TRUE(actions[0].get_if<Action::SettingsLevel>()->advanced);
  EXPECT_FALSE(actions[0].get_if<Action::SettingsLevel>()->per_host);
  ASSERT_TRUE(rig.click_button(texts::stream::kPerHost));
  actions = rig.take();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_TRUE(actions[0].get_if<Action::SettingsLevel>()->per_host);
  // The level is already advanced from the first click, so this one must queue nothing.
  ASSERT_TRUE(rig.click(DrawKind::Selectable, "avancé"));
  EXPECT_TRUE(rig.take().empty()) << "the selected choice changes nothing";
}

}  // namespace
}  // namespace varnel::overlay::test
