// The GUI's fonts: the families found and said, the ones missing warned of
// with text still drawn, every glyph of the overlay's texts baked.
#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include "overlay/fonts.h"
#include "platform/gui_context.h"
#include "support/log_capture.h"

namespace varnel::overlay {
namespace {

// A context of its own with the fonts installed and the atlas built.
struct FontContext {
  // The scope covers only the constructor, so a test that calls font() or ImGui afterwards opens
  // one of its own on this context.
  explicit FontContext(const FontFiles& files = system_font_files(), float ppp = 1.0f) {
    context = ImGui::CreateContext();
    platform::GuiContextScope scope(context);
    // No layout file left in the working directory.
    ImGui::GetIO().IniFilename = nullptr;
    // Has to come before the texture is asked for: that call builds the atlas from the fonts added
    // so far.
    fonts(ppp, files);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    built = pixels != nullptr && w > 0 && h > 0;
  }
  ~FontContext() { ImGui::DestroyContext(context); }
  ImGuiContext* context = nullptr;
  bool built = false;
};

// The code points of a UTF-8 text.
std::vector<ImWchar> code_points(const std::string& text) {
  std::vector<ImWchar> out;
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    unsigned int c = 0;
    // The call returns how many bytes the character took, which carries the loop to the next one.
    p += ImTextCharFromUtf8(&c, p, end);
    out.push_back(ImWchar(c));
  }
  return out;
}

// Resumes one byte after each match, so overlapping matches count as well: "aa" is found twice in
// "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Fonts, TheNamedFamiliesAreSaidOnceEachAndEveryTextGlyphIsBaked) {
  // The capture has to exist before the context, whose constructor loads the fonts and logs about
  // them.
  test_support::LogCapture log("overlay");
  FontContext ctx;
  ASSERT_TRUE(ctx.built);
  const std::string said = log.text();
  EXPECT_EQ(count(said, "info police chargée"), 3u) << said;
  EXPECT_NE(said.find("famille=symboles"), std::string::npos) << said;
  EXPECT_NE(said.find("famille=gras"), std::string::npos) << said;
  EXPECT_NE(said.find("famille=menlo"), std::string::npos) << said;
  EXPECT_EQ(said.find("police absente"), std::string::npos) << said;

  platform::GuiContextScope scope(ctx.context);
  for (float size : kFontSizes) {
    ImFont* f = font(Family::Proportional, size);
    ASSERT_NE(f, nullptr) << size;
    EXPECT_FLOAT_EQ(f->FontSize, size);
    // The lookup without fallback returns null for a glyph that was not baked. The ordinary one
    // would hand back the replacement glyph and hide the gap.
    for (const auto& text : overlay_texts())
      for (ImWchar c : code_points(text))
        EXPECT_NE(f->FindGlyphNoFallback(c), nullptr) << "U+" << std::hex << int(c) << " at " << size << " in " << text;
    EXPECT_NE(font(Family::Mono, size), nullptr);
    EXPECT_NE(font(Family::Symbols, size), nullptr);
  }
  // A size that is not baked takes the next one up, so 16 and 17 share a font. Above the largest,
  // 28, there is nothing further to take, so 40 gets that one.
  EXPECT_EQ(font(Family::Proportional, 16), font(Family::Proportional, 17)) << "the next size up";
  EXPECT_EQ(font(Family::Proportional, 40), font(Family::Proportional, 28)) << "the largest for bigger sizes";
}

TEST(Fonts, AreBakedForThePixelsPerPointAndDrawnInPoints) {
  FontContext ctx(system_font_files(), 2.0f);
  platform::GuiContextScope scope(ctx.context);
  ImFont* f = font(Family::Proportional, 15);
  ASSERT_NE(f, nullptr);
  // Two pixels per point bake the 15 point font at 30 pixels, and the scale of 0.5 brings it back
  // to 15 points when drawn.
  EXPECT_FLOAT_EQ(f->FontSize, 30);
  EXPECT_FLOAT_EQ(f->Scale, 0.5f);
}

TEST(Fonts, MissingFilesAreWarnedOfAndTextStillDraws) {
  test_support::LogCapture log("overlay");
  FontContext ctx(
      FontFiles{{"/nonexistent/a.ttf"}, {"/nonexistent/b.ttf"}, {"/nonexistent/c.ttf"}, {"/nonexistent/d.ttf"}});
  ASSERT_TRUE(ctx.built);
  const std::string said = log.text();
  // Four paths are given but three warnings expected, the same number as the loading lines in the
  // first test.
  EXPECT_EQ(count(said, "warning police absente"), 3u) << said;
  EXPECT_EQ(said.find("police chargée"), std::string::npos) << said;
  platform::GuiContextScope scope(ctx.context);
  // Null is a normal answer when no file could be loaded, so callers of font() have to allow for
  // it.
  EXPECT_EQ(font(Family::Proportional, 15), nullptr);
  // The toolkit's own font draws.
  ImGuiIO& io = ImGui::GetIO();
  // No platform layer feeds this context, so the test gives the screen size and the time step that
  // a frame needs.
  io.DisplaySize = ImVec2(200, 100);
  io.DeltaTime = 1.0f / 60;
  for (int pass = 0; pass < 2; ++pass) {  // a new window is measured first
    ImGui::NewFrame();
    ImGui::Begin("t");
    ImGui::TextUnformatted("Écrans");
    ImGui::End();
    ImGui::Render();
  }
  EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 0);
}

}  // namespace
}  // namespace varnel::overlay
