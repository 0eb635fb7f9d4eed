// The overlay as the stream uses it: a GUI pass in a context of its own, the
// macro lists of the synchronisation, and the client-screen request that
// follows the resolution choice.
#include "overlay/overlay.h"

#include <imgui.h>

#include <gtest/gtest.h>

#include "stream/stream.h"

namespace varnel::overlay {
namespace {

// Keeps the sending end next to the overlay that owns the receiving end, so a test can send macro
// lists after the overlay is built.
struct Built {
  Overlay overlay;
  core::Sender<macros::FileList> lists;
};

// The receiver moves into the overlay and the sender goes back to the caller. The 2.0f is the
// scale that the first test reads back as pixels_per_point.
Built build(Prefs prefs = {}) {
  auto [tx, rx] = core::channel<macros::FileList>();
  auto overlay = Overlay::create(prefs, 2.0f, std::move(rx));
  EXPECT_TRUE(overlay) << overlay.error().one_line();
  return {std::move(*overlay), std::move(tx)};
}

TEST(Overlay, PassesInItsOwnContextAndHandsTheFontAtlasOverOnce) {
  ImGuiContext* other = ImGui::CreateContext();
  // Set explicitly because CreateContext leaves an already current context in place. The later
  // checks compare against this one.
  ImGui::SetCurrentContext(other);
  {
    // The inner block makes the overlay die before the context check that follows it, so that
    // check covers destruction too.
    auto [overlay, lists] = build();
    EXPECT_EQ(ImGui::GetCurrentContext(), other) << "building changed the current context";
    // Both instants are taken once and reused, so the second pass sees no time go by.
    const auto start = std::chrono::steady_clock::now();
    const auto wall = std::chrono::system_clock::now();
    Figures figures;
    figures.width_pt = 640;
    figures.height_pt = 360;
    figures.pixels_per_point = 2;
    auto first = overlay.run(figures, start, wall);
    EXPECT_EQ(ImGui::GetCurrentContext(), other) << "a pass changed the current context";
    // Fatal, because front() on the next line needs an element.
    ASSERT_EQ(first.frame.textures.set.size(), 1u);
    const auto& atlas = first.frame.textures.set.front().second;
    // Four bytes per pixel; the size_t cast widens the product before it is multiplied out.
    EXPECT_EQ(atlas.rgba.size(), size_t(atlas.width) * atlas.height * 4);
    EXPECT_GT(atlas.width, 0u);
    EXPECT_FLOAT_EQ(first.frame.pixels_per_point, 2.0f);
    EXPECT_TRUE(first.actions.empty());
    EXPECT_FALSE(overlay.menu_open);

    auto second = overlay.run(figures, start, wall);  // the same instant twice
    // The atlas went out with the first pass, so this one has no texture changes to pass on.
    EXPECT_TRUE(second.frame.textures.empty());
    EXPECT_EQ(overlay.passes(), 2u);
    // A moved overlay keeps its context; the moved-from one holds none.
    Overlay moved = std::move(overlay);
    (void)moved.run(figures, start + std::chrono::milliseconds(16), wall);
    // Two passes before the move and one after: the count travels with the overlay.
    EXPECT_EQ(moved.passes(), 3u);
  }
  EXPECT_EQ(ImGui::GetCurrentContext(), other) << "releasing the overlay changed the current context";
  ImGui::DestroyContext(other);
}

TEST(Overlay, KeepsTheNewestMacroListAndAsksToBeRedrawn) {
  auto [overlay, lists] = build();
  // Cleared by hand so that a later true can only come from take_macro_lists.
  overlay.redraw = false;
  EXPECT_FALSE(overlay.take_macro_lists()) << "nothing sent yet";
  EXPECT_FALSE(overlay.redraw);
  ASSERT_TRUE(lists.send(macros::file_list(macros::MacroList(1), macros::next_seq())));
  // The lists differ in length, 1 and 3, so the size alone tells which one the overlay kept.
  ASSERT_TRUE(lists.send(macros::file_list(macros::MacroList(3), macros::next_seq())));
  // A single call uses up both queued lists, which is why the next call returns false.
  EXPECT_TRUE(overlay.take_macro_lists());
  EXPECT_EQ(overlay.macro_list().size(), 3u);
  EXPECT_TRUE(overlay.redraw);
  overlay.redraw = false;
  EXPECT_FALSE(overlay.take_macro_lists()) << "the same list twice";
  EXPECT_FALSE(overlay.redraw);
}

TEST(ClientScreenRequest, FollowsTheResolutionChoiceAndTheRenderScale) {
  const pace::Display screen{2388, 1668, 120};
  // Returns an optional so the result fits Case directly. Only the Fixed rows pass w and h; for
  // the others they stay 0.
  auto selection = [](ResolutionKind kind, uint32_t scale, uint32_t w = 0, uint32_t h = 0) {
    StreamSelection s;
    s.resolution = {kind, w, h};
    s.scale = scale;
    return std::optional(s);
  };
  // An empty size or adaptive means the request must leave that field unset, which is not the same
  // as a size of 0 by 0.
  struct Case {
    const char* what;
    std::optional<StreamSelection> selection;
    std::optional<std::pair<uint32_t, uint32_t>> size;
    std::optional<bool> adaptive;
  };
  // Client at 50 % gives 2388 / 2 = 1194 by 1668 / 2 = 834. At 25 % it would be 597 by 417, and
  // the full screen size is expected instead. Fixed 2001 by 1999 at 33 % gives 660.33 by 659.67,
  // and both sides must come out as 660. A scale of 0 leaves 1280 by 720 as it is.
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
    const auto request = client::client_screen_request(screen, c.selection);
    // The client's own screen is reported unscaled in every case, whatever stream size is asked
    // for.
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
    // Compares presence first, so the value is read only where the case expects one.
    ASSERT_EQ(request.has_adaptive(), c.adaptive.has_value()) << c.what;
    if (c.adaptive) {
      EXPECT_EQ(request.adaptive(), *c.adaptive) << c.what;
    }
  }
}

}  // namespace
}  // namespace varnel::overlay
