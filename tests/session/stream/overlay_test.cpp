// The overlay as the stream uses it: a GUI pass in a context of its own,
// the stream page's selection put back from the session's choices, the
// macro lists of the synchronisation, and the client-screen request that
// follows the resolution choice.
#include "overlay/overlay.h"

#include <imgui.h>

#include <gtest/gtest.h>

#include "session/stream.h"

namespace varnel::overlay {
namespace {

// The sending end is kept beside the overlay so that a test can push macro lists after the overlay
// has been built.
struct Built {
  Overlay overlay;
  core::Sender<macros::MacroList> lists;
};

Built build(Prefs prefs = {}) {
  auto [tx, rx] = core::channel<macros::MacroList>();
  auto overlay = Overlay::create(prefs, 2.0f, std::move(rx));
  // EXPECT and not ASSERT, because the fatal form returns without a value and so cannot be used in
  // a function that returns one.
  EXPECT_TRUE(overlay) << overlay.error().one_line();
  return {std::move(*overlay), std::move(tx)};
}

TEST(Overlay, PassesInItsOwnContextAndHandsTheFontAtlasOverOnce) {
  // A foreign context is made current first, so that building, passing or destroying the overlay
  // shows up if it leaves a different one behind.
  ImGuiContext* other = ImGui::CreateContext();
  ImGui::SetCurrentContext(other);
  {
    // The inner block destroys the overlay before the last check of the current context, which
    // puts its release under test too.
    auto [overlay, lists] = build();
    EXPECT_EQ(ImGui::GetCurrentContext(), other) << "building changed the current context";
    const auto start = std::chrono::steady_clock::now();
    auto first = overlay.run({640, 360, 2.0f, start});
    EXPECT_EQ(ImGui::GetCurrentContext(), other) << "a pass changed the current context";
    ASSERT_EQ(first.textures.set.size(), 1u);
    const auto& atlas = first.textures.set.front().second;
    // Four bytes per pixel. The cast comes first so that the product is computed in size_t.
    EXPECT_EQ(atlas.rgba.size(), size_t(atlas.width) * atlas.height * 4);
    EXPECT_GT(atlas.width, 0u);
    EXPECT_FLOAT_EQ(first.pixels_per_point, 2.0f);
    // The empty pass draws nothing and asks for no later repaint.
    for (const auto& list : first.lists) EXPECT_EQ(list->IdxBuffer.Size, 0);
    EXPECT_FALSE(overlay.repaint_deadline());
    EXPECT_FALSE(overlay.menu_open());

    // Dear ImGui expects a positive time step after its first frame, so a repeated instant must
    // not reach it as a step of zero. The font atlas went out with the first pass and must not be
    // sent again.
    auto second = overlay.run({640, 360, 2.0f, start});  // the same instant twice
    EXPECT_TRUE(second.textures.empty());
    EXPECT_EQ(overlay.passes(), 2u);
    // A moved overlay keeps its context; the moved-from one holds none.
    Overlay moved = std::move(overlay);
    (void)moved.run({10, 10, 1.0f, start + std::chrono::milliseconds(16)});
    // Two passes before the move and one after it: the count travels with the overlay.
    EXPECT_EQ(moved.passes(), 3u);
  }
  EXPECT_EQ(ImGui::GetCurrentContext(), other) << "releasing the overlay changed the current context";
  ImGui::DestroyContext(other);
}

// An empty resolution is read as "client". That choice needs a known screen and falls back to Auto
// without one. A size with a missing or zero side, such as "1920x" or "0x720", also becomes Auto.
TEST(Overlay, PutsTheStreamPageBackFromTheSessionsChoices) {
  struct Case {
    const char* resolution;
    bool screen_known;
    Resolution want;
  };
  const Case cases[] = {
      {"auto", true, {ResolutionKind::Auto}},
      {"native", true, {ResolutionKind::Native}},
      {"client", true, {ResolutionKind::Client}},
      {"", true, {ResolutionKind::Client}},
      {"client", false, {ResolutionKind::Auto}},
      {"1920x1080", false, {ResolutionKind::Fixed, 1920, 1080}},
      {"1920x", true, {ResolutionKind::Auto}},
      {"0x720", true, {ResolutionKind::Auto}},
  };
  // One overlay serves all the cases, so restore must replace the earlier selection completely and
  // not merge into it.
  auto [overlay, lists] = build();
  for (const auto& c : cases) {
    host_profile::Choices choices;
    choices.resolution = c.resolution;
    overlay.restore(choices, c.screen_known, false, false);
    EXPECT_EQ(overlay.selection().resolution, c.want) << c.resolution << " known " << c.screen_known;
  }
  host_profile::Choices choices;
  choices.scale = 50;
  choices.fps = 120;
  choices.chroma = "444";
  choices.priority = "fps";
  overlay.restore(choices, true, true, true);
  // The resolution was left empty and the screen is known, hence Client.
  const StreamSelection want{{ResolutionKind::Client}, 50, 120, true, true, true, true};
  EXPECT_EQ(overlay.selection(), want);
  // The scale was 50 just before. Restoring choices without one must give 100, not keep the old
  // value.
  overlay.restore({}, true, false, false);
  EXPECT_EQ(overlay.selection().scale_pct, 100u) << "no render scale is full size";
}

// One call empties the queue and keeps the last list, so after sizes 1 and 3 the overlay holds
// three macros. A new list also raises the repaint request, which take_repaint reads and clears.
TEST(Overlay, KeepsTheNewestMacroListAndAsksToBeRedrawn) {
  auto [overlay, lists] = build();
  EXPECT_FALSE(overlay.take_macro_lists()) << "nothing sent yet";
  EXPECT_FALSE(overlay.repaint_requested());
  ASSERT_TRUE(lists.send(macros::MacroList(1)));
  ASSERT_TRUE(lists.send(macros::MacroList(3)));
  EXPECT_TRUE(overlay.take_macro_lists());
  EXPECT_EQ(overlay.macro_list().size(), 3u);
  EXPECT_TRUE(overlay.take_repaint());
  EXPECT_FALSE(overlay.take_macro_lists()) << "the same list twice";
  EXPECT_FALSE(overlay.repaint_requested());
}

// The margin depends on the inset mode: Auto gives 1 here, None gives 0, and Manual returns
// inset_pt as it stands.
TEST(Overlay, InsetsTheVideoAsItsPreferencesSay) {
  Prefs prefs;
  EXPECT_DOUBLE_EQ(build(prefs).overlay.video_inset(), 1.0) << "square screen corners, automatic margin";
  prefs.inset = Inset::None;
  EXPECT_DOUBLE_EQ(build(prefs).overlay.video_inset(), 0.0);
  prefs.inset = Inset::Manual;
  prefs.inset_pt = 30;
  EXPECT_DOUBLE_EQ(build(prefs).overlay.video_inset(), 30.0);
}

TEST(ClientScreenRequest, FollowsTheResolutionChoiceAndTheRenderScale) {
  const pace::Display screen{2388, 1668, 120};
  // Returns an optional so that these cases can share a table with the one that has no selection.
  auto selection = [](ResolutionKind kind, uint32_t scale, uint32_t w = 0, uint32_t h = 0) {
    StreamSelection s;
    s.resolution = {kind, w, h};
    s.scale_pct = scale;
    return std::optional(s);
  };
  // An empty size or adaptive means that the request must leave the field unset, which is not the
  // same as sending 0 or false.
  struct Case {
    const char* what;
    std::optional<StreamSelection> selection;
    std::optional<std::pair<uint32_t, uint32_t>> size;
    std::optional<bool> adaptive;
  };
  // Auto and Native both send 0 by 0 and differ in adaptive; Native ignores its scale of 50. Half
  // of 2388x1668 is 1194x834, but a quarter, 597x417, is refused and the full size is sent. For
  // the odd sides, 33% of 2001 is 660.33 and of 1999 is 659.67, and both must end at 660. A scale
  // of 0 leaves 1280x720 unreduced.
  const Case cases[] = {
      {"no overlay: the screen only", std::nullopt, std::nullopt, std::nullopt},
      {"auto", selection(ResolutionKind::Auto, 100), std::pair{0u, 0u}, true},
      {"native", selection(ResolutionKind::Native, 50), std::pair{0u, 0u}, false},
      {"client", selection(ResolutionKind::Client, 100), std::pair{2388u, 1668u}, false},
      {"client at half", selection(ResolutionKind::Client, 50), std::pair{1194u, 834u}, false},
      {"client at a quarter is too small", selection(ResolutionKind::Client, 25), std::pair{2388u, 1668u}, false},
      {"odd sides rounded up to even", selection(ResolutionKind::Fixed, 33, 2001, 1999), std::pair{660u, 660u},
       false},
      {"fixed", selection(ResolutionKind::Fixed, 0, 1280, 720), std::pair{1280u, 720u}, false},
  };
  for (const auto& c : cases) {
    // The client's own screen is described in each case, whatever the selection asks for.
    const auto request = client::client_screen_request(screen, c.selection);
    EXPECT_EQ(request.client().width(), 2388u) << c.what;
    EXPECT_EQ(request.client().height(), 1668u) << c.what;
    EXPECT_EQ(request.client().refresh_hz(), 120u) << c.what;
    EXPECT_FALSE(request.client().hdr()) << c.what;
    EXPECT_FALSE(request.has_fps() || request.has_display() || request.has_codec()) << c.what;
    if (c.size) {
      EXPECT_EQ(request.width(), c.size->first) << c.what;
      EXPECT_EQ(request.height(), c.size->second) << c.what;
    } else {
      EXPECT_FALSE(request.has_width() || request.has_height()) << c.what;
    }
    // Presence is compared before the value, since reading adaptive() alone could not tell an
    // unset field from false. ASSERT stops the test there if the two disagree.
    ASSERT_EQ(request.has_adaptive(), c.adaptive.has_value()) << c.what;
    if (c.adaptive) {
      EXPECT_EQ(request.adaptive(), *c.adaptive) << c.what;
    }
  }
}

}  // namespace
}  // namespace varnel::overlay
