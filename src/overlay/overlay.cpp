#include "overlay/overlay.h"

#include <imgui.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/gui_context.h"

namespace varnel::overlay {
namespace {

// The font atlas's texture id; draw commands carry it.
constexpr uint64_t kFontTexture = 1;
// Screens of this desktop have square corners.
constexpr double kScreenCornerRadius = 0.0;
// The share of a rounded corner's radius that its curve takes inward.
constexpr double kCornerInward = 0.29289323;

ImVec4 rgba(int r, int g, int b, int a = 255) { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f); }

void style_overlay() {
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowBorderSize = 1.0f;
  style.Colors[ImGuiCol_Border] = rgba(40, 52, 72);
  style.WindowRounding = 12.0f;
  style.Colors[ImGuiCol_WindowBg] = rgba(13, 17, 24, 240);
  style.Colors[ImGuiCol_TextSelectedBg] = rgba(61, 139, 255);
  style.ItemSpacing = ImVec2(8.0f, 6.0f);
  style.FramePadding = ImVec2(8.0f, 4.0f);
}

// "{w}x{h}" with both sides above 0.
std::optional<Resolution> fixed_size(std::string_view text) {
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  uint32_t w = 0;
  uint32_t h = 0;
  const auto a = std::from_chars(text.data(), text.data() + x, w);
  const auto b = std::from_chars(text.data() + x + 1, text.data() + text.size(), h);
  if (a.ec != std::errc{} || a.ptr != text.data() + x || b.ec != std::errc{} || b.ptr != text.data() + text.size() ||
      w == 0 || h == 0)
    return std::nullopt;
  return Resolution{ResolutionKind::Fixed, w, h};
}

}  // namespace

core::Result<Overlay> Overlay::create(Prefs prefs, float pixels_per_point, core::Receiver<macros::MacroList> macros) {
  Overlay overlay;
  overlay.prefs_ = prefs;
  overlay.macros_.results.emplace(std::move(macros));
  ImGuiContext* previous = ImGui::GetCurrentContext();
  overlay.gui_.reset(ImGui::CreateContext());
  if (!overlay.gui_) return core::fail("contexte d'interface impossible");
  ImGui::SetCurrentContext(overlay.gui_.get());
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplayFramebufferScale = ImVec2(pixels_per_point, pixels_per_point);
  style_overlay();
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(kFontTexture)));
  ImGui::SetCurrentContext(previous);
  if (!pixels || width <= 0 || height <= 0) return core::fail("police de l'interface impossible");
  platform::gpu::OverlayImage atlas;
  atlas.width = uint32_t(width);
  atlas.height = uint32_t(height);
  atlas.rgba.assign(pixels, pixels + size_t(width) * size_t(height) * 4);
  overlay.textures_.set.emplace_back(kFontTexture, std::move(atlas));
  return overlay;
}

void Overlay::DestroyGui::operator()(ImGuiContext* context) const {
  // Destroying a context that is not current leaves the current one as it was.
  ImGui::DestroyContext(context);
}

render::gpu::OverlayFrame Overlay::run(const PassInput& input) {
  platform::GuiContextScope scope(gui_.get());
  ImGuiIO& io = ImGui::GetIO();
  const float ppp = std::isfinite(input.pixels_per_point) && input.pixels_per_point > 0 ? input.pixels_per_point : 1.0f;
  io.DisplaySize = ImVec2(float(std::max(input.width_pt, 0.0)), float(std::max(input.height_pt, 0.0)));
  io.DisplayFramebufferScale = ImVec2(ppp, ppp);
  // The toolkit refuses a zero step; the first pass counts as one 60th.
  double dt = 1.0 / 60.0;
  if (last_pass_) dt = std::chrono::duration<double>(input.now - *last_pass_).count();
  io.DeltaTime = float(std::max(dt, 1e-4));
  last_pass_ = input.now;
  ImGui::NewFrame();
  ImGui::Render();
  ++passes_;
  // An empty pass asks for no later repaint.
  repaint_deadline_.reset();
  return render::gpu::OverlayFrame::copy_of(*ImGui::GetDrawData(), std::exchange(textures_, {}), ppp);
}

double Overlay::video_inset() const {
  switch (prefs_.inset) {
    case Inset::Auto:
      return std::ceil(kScreenCornerRadius * kCornerInward) + 1.0;
    case Inset::None:
      return 0.0;
    case Inset::Manual:
      return prefs_.inset_pt;
  }
  return 0.0;
}

void Overlay::restore(const host_profile::Choices& choices, bool screen_known, bool advanced, bool per_host) {
  StreamSelection s;
  const std::string& r = choices.resolution;
  if (r == "auto") {
    s.resolution = {ResolutionKind::Auto};
  } else if (r == "native") {
    s.resolution = {ResolutionKind::Native};
  } else if (r.empty() || r == "client") {
    // "This screen" can be offered only once the screen is known.
    s.resolution = {screen_known ? ResolutionKind::Client : ResolutionKind::Auto};
  } else {
    s.resolution = fixed_size(r).value_or(Resolution{ResolutionKind::Auto});
  }
  s.scale_pct = choices.scale == 0 ? 100 : choices.scale;
  s.fps = choices.fps;
  s.chroma444 = choices.chroma == "444";
  s.fps_first = choices.priority == "fps";
  s.advanced = advanced;
  s.per_host = per_host;
  selection_ = s;
}

bool Overlay::take_macro_lists() {
  // A list that arrives while a macro is recorded or edited waits for the end.
  if (!macros_.adopt()) return false;
  repaint_ = true;
  return true;
}

bool Overlay::in_hit_list(double x, double y) const {
  (void)x;
  (void)y;
  return false;
}

}  // namespace varnel::overlay
