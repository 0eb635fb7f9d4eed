// The stream page ("Flux"): what the stream is, and its settings. Stream
// changes leave as `Action::Config` requests carrying only the changed
// field; pacing, upscaling and volume act on this device at once.
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audio/volume.h"
#include "core/text.h"
#include "overlay/overlay.h"
#include "overlay/page_texts.h"
#include "overlay/paint.h"
#include "overlay/probe_view.h"
#include "overlay/widgets.h"
#include "render/pace.h"

namespace varnel::overlay {
namespace {

namespace tx = texts::stream;
namespace w = widgets;
namespace pc = proto::control;

// Counted from the moment the last result was built, not from the click that started the test.
constexpr auto kRetestSpacing = std::chrono::seconds(10);
constexpr uint32_t kFpsCeiling = 60;  // what "Auto" stands for
// The fixed sizes the resolution combo offers, in this order, after the entries that have no size
// of their own.
constexpr std::array<std::pair<uint32_t, uint32_t>, 5> kSizes = {
    {{3840, 2160}, {2560, 1440}, {1920, 1080}, {1600, 900}, {1280, 720}}};
// Percentages of the chosen resolution. 0 stands for no reduction and is listed as 100 %.
constexpr std::array<uint32_t, 5> kScales = {0, 90, 75, 67, 50};
// 0 is the automatic choice; `fps_text` labels it with the ceiling, and the request sends that
// ceiling in its place.
constexpr std::array<uint32_t, 7> kFpsChoices = {0, 30, 60, 90, 120, 144, 240};
constexpr render::Rgba kBlue{61, 139, 255, 255};

// Serves both as the combo's closed label and as the text of its entries, so the two cannot
// differ. The screen's size is quoted only once it is known.
std::string resolution_text(const Resolution& r, const std::optional<ScreenFigures>& screen) {
  switch (r.kind) {
    case ResolutionKind::Auto:
      return tx::kAuto;
    case ResolutionKind::Native:
      return tx::kNative;
    case ResolutionKind::Client:
      return screen ? fmt::format(tx::kThisScreen, screen->width, screen->height) : tx::kThisScreenUnknown;
    case ResolutionKind::Fixed:
      return fmt::format(tx::kSize2, r.width, r.height);
  }
  return {};
}

std::string fps_text(uint32_t fps) { return fps == 0 ? fmt::format(tx::kFpsAuto, kFpsCeiling) : fmt::format("{}", fps); }

// The request of a resolution choice, render scale applied.
pc::ConfigRequest resolution_request(const StreamSelection& s, const std::optional<ScreenFigures>& screen) {
  // Auto and Native both leave with a size of 0x0; the adaptive flag is what tells them apart.
  // Client without known screen figures also leaves as 0x0, not adaptive.
  pc::ConfigRequest request;
  uint32_t width = 0;
  uint32_t height = 0;
  bool adaptive = false;
  switch (s.resolution.kind) {
    case ResolutionKind::Auto:
      adaptive = true;
      break;
    case ResolutionKind::Native:
      break;
    case ResolutionKind::Client:
      if (screen) {
        width = screen->width;
        height = screen->height;
      }
      break;
    case ResolutionKind::Fixed:
      width = s.resolution.width;
      height = s.resolution.height;
      break;
  }
  // Scales of 0 and of 100 or more leave the size as it is, and so does a missing size, which has
  // nothing to take a percentage of.
  if (width != 0 && height != 0 && s.scale >= 1 && s.scale <= 99) {
    // The product is made in 64 bits so that it cannot overflow, then an odd result is raised to
    // the next even number. At 67 %, 1600x900 gives 1072 and 603, sent as 1072x604.
    auto scaled = [&](uint32_t side) {
      const uint64_t v = uint64_t(side) * s.scale / 100;
      return uint32_t(v + (v & 1));
    };
    const uint32_t sw = scaled(width);
    const uint32_t sh = scaled(height);
    // Both sides must pass, otherwise the scale is dropped altogether. 1920x1080 at 50 % becomes
    // 960x540, but 1280x720 at 50 % would be 640x360, under 480 lines, and stays at 1280x720.
    if (sw >= 640 && sh >= 480) {
      width = sw;
      height = sh;
    }
  }
  request.set_width(width);
  request.set_height(height);
  request.set_adaptive(adaptive);
  return request;
}

// Starts from an empty request and lets `fill` set the changed field, so the other fields stay
// unset. `fill` runs before the return, which is why callers can capture locals by reference.
Action config(const std::function<void(pc::ConfigRequest&)>& fill) {
  pc::ConfigRequest request;
  fill(request);
  return Action::Config{std::move(request)};
}

// The row's caption in the first column, its controls in the second.
void row(const char* caption) { w::grid_row(caption); }

// A loudspeaker, with waves while there is sound and crossed out without.
bool speaker(bool muted) {
  // The drawing is laid out in units of an eighth of the frame height, so it follows the font
  // size. The button is 11.2 units wide; the waves end at 8 units and the cross at 9, both within
  // it.
  const float h = ImGui::GetFrameHeight();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The invisible button takes the click and reserves the space; the shapes are then painted over
  // its rectangle through the draw list, which neither moves the cursor nor catches input.
  const bool clicked = ImGui::InvisibleButton("##volume", ImVec2(1.4f * h, h));
  const char* name = muted ? tx::kUnmute : tx::kMute;
  render::record(render::DrawKind::Button, name, paint::item_rect(), {200, 200, 200, 255}, render::DrawLayer::Middle);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImU32 c = ImGui::GetColorU32(ImGuiCol_Text);
  const float u = h / 8;
  const ImVec2 box[4] = {{at.x + u, at.y + 3 * u}, {at.x + 2.5f * u, at.y + 3 * u}, {at.x + 2.5f * u, at.y + 5 * u},
                         {at.x + u, at.y + 5 * u}};
  list->AddConvexPolyFilled(box, 4, c);
  const ImVec2 cone[4] = {{at.x + 2.5f * u, at.y + 3 * u}, {at.x + 4.5f * u, at.y + u},
                          {at.x + 4.5f * u, at.y + 7 * u}, {at.x + 2.5f * u, at.y + 5 * u}};
  list->AddConvexPolyFilled(cone, 4, c);
  const ImVec2 centre{at.x + 4.5f * u, at.y + 4 * u};
  if (muted) {
    list->AddLine({at.x + 6 * u, at.y + 2.5f * u}, {at.x + 9 * u, at.y + 5.5f * u}, c, 1.5f);
    list->AddLine({at.x + 9 * u, at.y + 2.5f * u}, {at.x + 6 * u, at.y + 5.5f * u}, c, 1.5f);
  } else {
    // Two open arcs around the cone's mouth, from -0.8 to 0.8 radians, so they face right.
    // Stroking clears the path, which keeps the second arc from being joined to the first.
    for (float r : {2.0f * u, 3.5f * u}) list->PathArcTo(centre, r, -0.8f, 0.8f), list->PathStroke(c, 0, 1.5f);
  }
  w::hover(name);
  return clicked;
}

}  // namespace

// The controls edit `sel` and `prefs` in place. Most rows keep the value from before their
// controls and compare it afterwards, so a request or a save goes out on a real change and not on
// each frame. Rows drawn later in the same frame already see the new value.
void Overlay::stream_page(const Figures& f, Actions& actions) {
  StreamSelection& s = sel;
  // 1. The host.
  w::strong(fmt::format(tx::kHost, f.host_name));
  if (!f.host_summary.empty()) w::label(f.host_summary);
  w::space(2);

  // 2. The bandwidth test and its re-run.
  const ProbeView none;
  // An empty view takes the place of a missing probe, so the code below needs no null check.
  // `none` must outlive `view`, which may refer to it.
  const ProbeView& view = f.probe ? *f.probe : none;
  bool can_retest = true;
  if (std::holds_alternative<ProbeView::Running>(view.state)) can_retest = false;
  if (const auto* result = std::get_if<ProbeView::Result>(&view.state)) {
    const auto ready = result->built + kRetestSpacing;
    // Nothing else may cause a redraw when the wait ends, so a repaint is booked for that moment
    // to enable the button. The remaining wall-clock time is carried over to the `Instant` clock:
    // a result built 4 s ago books a repaint 6 s from now.
    if (wall_now_ < ready) {
      can_retest = false;
      repaint_at(now_ + std::chrono::duration_cast<Instant::duration>(ready - wall_now_));
    }
  }
  ImGui::AlignTextToFramePadding();
  w::label(probe_text(view, wall_now_));
  w::flow(w::button_width(tx::kRetest));
  ImGui::BeginDisabled(!can_retest);
  const bool retest = paint::button(tx::kRetest, ImVec2(0, 0), render::DrawLayer::Middle);
  ImGui::EndDisabled();
  w::hover(can_retest ? tx::kRetestHover : tx::kRetestWait);
  if (retest && can_retest) actions.push_back(Action::Retest{});

  // 3-4. The stream and its reduction.
  if (f.codec)
    w::label(fmt::format(tx::kStream, f.video_width, f.video_height, f.stream_fps.value_or(0), *f.codec));
  // Lists the aspects that were reduced, then what set the limit and its rate. The division turns
  // kbit/s into Mbit/s: 12500 is passed on as 12.5, with one decimal asked for.
  if (f.reduction) {
    std::vector<std::string> aspects;
    if (f.reduction->size) aspects.emplace_back(tx::kSize);
    if (f.reduction->fps) aspects.emplace_back(tx::kFps);
    if (f.reduction->quality) aspects.emplace_back(tx::kQuality);
    const char* source = f.reduction->source == Reduction::Source::Chosen     ? tx::kByChosen
                         : f.reduction->source == Reduction::Source::Measured ? tx::kByMeasured
                                                                               : tx::kByHost;
    w::label(fmt::format(tx::kReduced, fmt::join(aspects, ", "), source,
                         core::french_decimal(f.reduction->kbps / 1000.0, 1)));
  }
  w::space(4);

  // When the grid does not open, the page stops here and `end_grid` must not be called.
  if (!w::begin_grid("##flux", ImVec2(6, 4))) return;
  // 1. The settings' level.
  row(tx::kSettings);
  {
    // Both values are kept from before the controls, so that switching level or ticking the box
    // sends one action carrying the two together.
    const bool advanced = s.advanced;
    const bool per_host = s.per_host;
    if (w::choice(tx::kSimple, !s.advanced)) s.advanced = false;
    w::hover(tx::kSimpleHover);
    w::flow(w::choice_width(tx::kAdvanced));
    if (w::choice(tx::kAdvanced, s.advanced)) s.advanced = true;
    if (s.advanced) {
      w::flow(w::checkbox_width(tx::kPerHost));
      w::checkbox(tx::kPerHost, &s.per_host);
      w::hover(tx::kPerHostHover);
    }
    if (s.advanced != advanced || s.per_host != per_host)
      actions.push_back(Action::SettingsLevel{s.advanced, s.per_host});
  }
  // 2. The resolution, remembered with the scale for the check after them.
  const Resolution resolution = s.resolution;
  // Needed next to `resolution` because either of them alters the size that is sent; a single
  // check after both rows makes one request.
  const uint32_t scale = s.scale;
  row(tx::kResolution);
  if (w::begin_combo("##resolution", resolution_text(s.resolution, f.screen))) {
    // This screen is offered only when its size is known. Auto belongs to the advanced level, but
    // it stays listed in the simple one while it is the current choice, so that the combo can
    // still mark it.
    std::vector<Resolution> entries;
    if (f.screen) entries.push_back({ResolutionKind::Client});
    entries.push_back({ResolutionKind::Native});
    if (s.advanced || s.resolution.kind == ResolutionKind::Auto) entries.push_back({ResolutionKind::Auto});
    for (auto [width, height] : kSizes) entries.push_back({ResolutionKind::Fixed, width, height});
    for (const Resolution& r : entries)
      if (w::entry(resolution_text(r, f.screen), r == s.resolution)) s.resolution = r;
    w::end_combo();
  }
  // 3. Pacing.
  row(tx::kDisplay);
  {
    // A copy of the pacing in force; the click leaves as an action and does not alter it here.
    bool paced = pace::paced();
    const std::string label = f.screen ? fmt::format(fmt::runtime(tx::kPacedAt), f.screen->hz) : tx::kPaced;
    if (w::checkbox(label.c_str(), &paced)) actions.push_back(Action::Paced{paced});
    w::hover(tx::kPacedHover);
  }
  // 4. The render scale.
  if (s.advanced) {
    row(tx::kRender);
    // A percentage needs a size to apply to, which Auto and Native do not have. The combo is then
    // disabled and reads 100 %, while `s.scale` keeps its value for a later fixed choice.
    const bool fixed = s.resolution.kind == ResolutionKind::Client || s.resolution.kind == ResolutionKind::Fixed;
    const std::string shown = fixed && s.scale != 0 && s.scale != 100 ? fmt::format(tx::kPercent, s.scale)
                                                                      : fmt::format(tx::kPercent, 100);
    ImGui::BeginDisabled(!fixed);
    if (w::begin_combo("##rendu", shown)) {
      for (uint32_t value : kScales)
        if (w::entry(fmt::format(tx::kPercent, value == 0 ? 100 : value), value == s.scale)) s.scale = value;
      w::end_combo();
    }
    ImGui::EndDisabled();
    w::hover(fixed ? tx::kRenderHover : tx::kRenderOff);
  }
  // 5. The resolution check.
  if (!(s.resolution == resolution) || s.scale != scale) {
    // The whole size is computed afresh from the selection, so picking another resolution applies
    // the current scale to it as well.
    pc::ConfigRequest request = resolution_request(s, f.screen);
    actions.push_back(Action::Config{std::move(request)});
  }
  if (s.advanced) {
    // 6. Upscaling.
    row(tx::kUpscale);
    // One side larger than the video is enough. A 1280x720 video placed at 1920x1080 counts as
    // enlarged; the same video placed at 1280x720 does not, and the filter choice is disabled.
    const bool enlarged = f.codec && f.placed_size &&
                          (f.placed_size->first > f.video_width || f.placed_size->second > f.video_height);
    const Upscale upscale = prefs.scaling;
    ImGui::BeginDisabled(!enlarged);
    struct Choice {
      Upscale value;
      const char* text;
      const char* hover;
    };
    bool first = true;
    for (const Choice c : {Choice{Upscale::Off, tx::kUpSimple, tx::kUpSimpleHover},
                           Choice{Upscale::Soft, tx::kUpSoft, tx::kUpSoftHover},
                           Choice{Upscale::Sharp, tx::kUpSharp, tx::kUpSharpHover}}) {
      if (!first) w::flow(w::choice_width(c.text));
      first = false;
      // The first choice reads "simple", just like the settings level above; the pushed ID keeps
      // the two controls apart.
      ImGui::PushID(c.text);
      if (w::choice(c.text, prefs.scaling == c.value)) prefs.scaling = c.value;
      ImGui::PopID();
      w::hover(c.hover);
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (enlarged) {
      // Drawn after the choices, so the FSR suffix already reflects a click made in this frame.
      w::label(fmt::format(tx::kEnlarged, f.video_width, f.video_height, f.placed_size->first,
                           f.placed_size->second, prefs.scaling != Upscale::Off ? texts::hud::kFsr : ""));
    } else {
      w::label(tx::kUseless);
    }
    if (prefs.scaling != upscale) save_prefs();

    // 7. The frame rate.
    row(tx::kFpsRow);
    {
      const uint32_t fps = s.fps;
      if (w::begin_combo("##images", fps_text(s.fps))) {
        for (uint32_t value : kFpsChoices)
          if (w::entry(fps_text(value), value == s.fps)) s.fps = value;
        w::end_combo();
      }
      if (s.fps != fps)
        actions.push_back(config([&](pc::ConfigRequest& r) { r.set_fps(s.fps == 0 ? kFpsCeiling : s.fps); }));
    }
    // 8. The bit-rate ceiling.
    row(tx::kBitrate);
    {
      // A stored ceiling of 0 means automatic. Unticking the box starts from 50 Mbit/s, and the
      // slider appears on the next frame because the click takes the first branch in this one.
      bool automatic = s.max_mbps == 0;
      if (w::checkbox(tx::kBitrateAuto, &automatic)) {
        s.max_mbps = automatic ? 0 : 50;
        actions.push_back(config([&](pc::ConfigRequest& r) { r.set_max_bitrate_kbps(s.max_mbps * 1000); }));
      } else if (!automatic) {
        w::flow(w::kSliderWidth);
        int mbps = int(std::clamp<uint32_t>(s.max_mbps, 2, 300));
        const bool changed = w::slider("##debit", tx::kBitrate, &mbps, 2, 300, "%d\u00A0Mbit/s");
        s.max_mbps = uint32_t(mbps);
        // Dragging alters the value on many frames, but the request waits for the release; a
        // change made without holding the slider leaves at once. These ImGui queries concern the
        // last item, so no other widget may come between them and the slider.
        if ((changed && !ImGui::IsItemActive()) || ImGui::IsItemDeactivatedAfterEdit())
          actions.push_back(config([&](pc::ConfigRequest& r) { r.set_max_bitrate_kbps(s.max_mbps * 1000); }));
      }
    }
    // 9. The codec.
    row(tx::kCodec);
    {
      const int32_t codec = s.codec;
      // Clamped only to index the label table; `s.codec` itself keeps its value.
      const size_t shown_codec = size_t(std::clamp(s.codec, 0, 3));
      if (w::begin_combo("##codec", tx::kCodecs[shown_codec])) {
        for (int32_t value = 0; value <= 3; ++value) {
          // AV1 is value 3. It is left out when this device cannot decode it, and the other values
          // keep their numbers.
          if (value == 3 && !f.decodes_av1) continue;
          if (w::entry(tx::kCodecs[size_t(value)], value == s.codec)) s.codec = value;
        }
        w::end_combo();
      }
      if (s.codec != codec)
        actions.push_back(config([&](pc::ConfigRequest& r) { r.set_codec(pc::Codec(s.codec)); }));
    }
    // 10. 4:4:4.
    row(tx::kColours);
    {
      // Both ends are needed: the host must offer 4:4:4 and this device must decode it. Otherwise
      // the box shows unticked, though `s.want_444` is left as it was.
      const bool enabled = f.chroma444_available && f.device_decodes_444;
      bool ticked = enabled && s.want_444;
      ImGui::BeginDisabled(!enabled);
      const bool clicked = w::checkbox(tx::k444Box, &ticked);
      ImGui::EndDisabled();
      w::hover(enabled ? tx::k444Hover : (f.chroma444_available ? tx::k444NoDecode : tx::k444NoHost));
      // Tells what the figures report, not what was asked: the box can be ticked before this mark
      // appears.
      if (f.chroma444) {
        ImGui::SameLine();
        w::coloured(tx::kActive, kBlue);
      }
      if (clicked && enabled) {
        s.want_444 = ticked;
        // Records that the value comes from a click on this box.
        s.chroma_chosen = true;
        actions.push_back(config([&](pc::ConfigRequest& r) { r.set_chroma444(ticked); }));
      }
    }
    // 11. 10 bits.
    row(tx::kDepth);
    {
      const bool enabled = f.decodes_10bit;
      // Without 10-bit decoding the box shows unticked, but the stored wish is not erased.
      bool ticked = enabled && s.ten_bit;
      ImGui::BeginDisabled(!enabled);
      const bool clicked = w::checkbox(tx::kTenBit, &ticked);
      ImGui::EndDisabled();
      w::hover(enabled ? tx::kTenBitHover : tx::kTenBitOff);
      if (clicked && enabled) {
        s.ten_bit = ticked;
        actions.push_back(config([&](pc::ConfigRequest& r) { r.set_ten_bit(ticked); }));
      }
    }
    // 12. What gives way when bandwidth is short.
    row(tx::kShort);
    {
      const bool fps_first = s.fps_first;
      if (w::choice(tx::kKeepSize, !s.fps_first)) s.fps_first = false;
      w::hover(tx::kKeepSizeHover);
      w::flow(w::choice_width(tx::kKeepFps));
      if (w::choice(tx::kKeepFps, s.fps_first)) s.fps_first = true;
      w::hover(tx::kKeepFpsHover);
      // The request's priority is 0 to keep the frame rate and 1 to keep the size.
      if (s.fps_first != fps_first)
        actions.push_back(config([&](pc::ConfigRequest& r) { r.set_priority(s.fps_first ? 0 : 1); }));
    }
    // 13. The host's encoder.
    if (!f.encoder.empty()) {
      row(tx::kEncoder);
      w::label(f.encoder);
      w::hover(tx::kEncoderHover);
    }
  }
  // 14. The volume; without sound on this device, why.
  row(tx::kVolume);
  // The optional holds the reason, shown on hover; its presence alone replaces both the speaker
  // and the slider.
  if (f.no_sound) {
    w::label(tx::kNoSound);
    w::hover(f.no_sound->c_str());
  } else {
    if (speaker(prefs.volume == 0)) {
      // The level from before muting is not kept: 35 goes to 0, and the next click brings 100.
      prefs.volume = prefs.volume > 0 ? 0 : 100;
      audio::set_stream_volume(prefs.volume);
      save_prefs();
    }
    w::flow(w::kSliderWidth);
    int volume = prefs.volume;
    const bool changed = w::slider("##volume-pct", tx::kVolume, &volume, 0, 100, "%d\u00A0%%");
    w::hover(tx::kVolumeHover);
    // The new level is applied on each change, so it is heard while dragging; writing the
    // preferences waits for the test below, which passes once the drag ends.
    if (changed) {
      prefs.volume = uint8_t(volume);
      audio::set_stream_volume(prefs.volume);
    }
    if ((changed && !ImGui::IsItemActive()) || ImGui::IsItemDeactivatedAfterEdit()) save_prefs();
  }
  w::end_grid();
}

}  // namespace varnel::overlay
