// The debug page ("Debug"): faults to inject and trials to run, then the
// stream's live figures and its fifteen counters.
#include <imgui.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/text.h"
#include "overlay/overlay.h"
#include "overlay/page_texts.h"
#include "overlay/paint.h"
#include "overlay/widgets.h"

namespace varnel::overlay {
namespace {

namespace tx = texts::debug;
namespace w = widgets;

constexpr render::Rgba kOrange{230, 160, 60, 255};

// An absent value gives the no-sample text, so that it can't be mistaken for a measured 0.
std::string ms(const std::optional<double>& value) {
  return value ? fmt::format(tx::kMs, core::french_decimal(*value, 1)) : std::string(tx::kNoSample);
}

// Lost and dropped packets over what the host sent.
std::string loss_rate(const Counters& c) {
  const uint64_t received = c[0];
  const uint64_t lost = c[1];
  const uint64_t dropped = c[2];
  // With nothing received or lost the division below would be by 0, so the zero text returns
  // first. Dropped packets count in the numerator alone: 980 received, 20 lost and 5 dropped give
  // 25 * 100 / 1000 = 2.5.
  if (received + lost == 0) return tx::kZero;
  return fmt::format(tx::kRate, core::french_decimal(double(lost + dropped) * 100.0 / double(received + lost), 1));
}

}  // namespace

// Takes the stream's values from `f` and asks for changes through `actions`; partial decoding is
// the one setting here that is also kept in the preferences. Without stats the page ends after the
// settings.
void Overlay::debug_page(const Figures& f, Actions& actions) {
  w::strong(tx::kSettings);
  if (w::begin_grid("##reglages", ImVec2(6, 4))) {
    // The stream sets the simulation from the action, after the frame.
    bool changed = false;
    w::grid_row(tx::kLoss);
    // The slider edits a local copy clamped to its own range, so a reported 70 shows as 50. The
    // range also keeps the cast to the action's 8-bit field below from losing anything.
    int loss = std::clamp<int>(f.loss_pct, 0, 50);
    changed |= w::slider("##perte", tx::kLoss, &loss, 0, 50, "%d\u00A0%%");
    w::hover(tx::kLossHover);

    w::grid_row(tx::kBurst);
    int burst = std::clamp<int>(f.burst_len, 1, 30);
    // `|=` calls the slider even when the loss has already changed; a short-circuiting `||` would
    // leave it undrawn for that frame.
    changed |= w::slider("##rafales", tx::kBurst, &burst, 1, 30, "%d paquets");
    w::hover(tx::kBurstHover);

    w::grid_row(tx::kLost);
    // The box writes the preference itself, so it is saved at once; loss and burst travel only in
    // the action.
    if (w::checkbox(tx::kPartial, &prefs.decode_partial)) {
      save_prefs();
      changed = true;
    }
    w::hover(tx::kPartialHover);
    // One action carries all three values, so moving one control sends the other two again as this
    // frame shows them.
    if (changed) actions.push_back(Action::LossSim{uint8_t(loss), uint8_t(burst), prefs.decode_partial});

    w::grid_row(tx::kKeyframe);
    if (paint::button(tx::kAsk, ImVec2(0, 0), render::DrawLayer::Middle)) actions.push_back(Action::Keyframe{});

    w::grid_row(tx::kTrials);
    if (paint::button(tx::kRunTrials, ImVec2(0, 0), render::DrawLayer::Middle)) actions.push_back(Action::Bench{});
    w::hover(tx::kTrialsHover);
    w::end_grid();
  }
  w::space(8);
  ImGui::Separator();

  // This return also leaves out the display summary and the counters, which come after it.
  if (!f.stats) {
    w::dimmed(tx::kNoStats);
    return;
  }
  const StatsFigures& s = *f.stats;
  w::strong(tx::kStream);
  if (w::begin_grid("##flux-debug", ImVec2(6, 3))) {
    if (f.codec) {
      w::grid_row(tx::kFormat);
      w::label(fmt::format(tx::kFormatText, f.video_width, f.video_height, f.stream_fps.value_or(0), *f.codec));
    }
    if (!f.encoder.empty()) {
      w::grid_row(tx::kEncoder);
      w::label(f.encoder);
    }
    if (f.decoder) {
      w::grid_row(tx::kDecoder);
      w::label(f.decoder->name + (f.decoder->hardware ? "" : tx::kSoftware));
    }
    w::grid_row(tx::kFigures);
    w::label(fmt::format(tx::kFiguresText, s.fps, core::french_decimal(s.mbps, 1), core::french_decimal(s.rtt_ms, 1),
                         ms(s.latency_ms), ms(s.decode_ms)));
    w::grid_row(tx::kState);
    if (s.waiting_keyframe) {
      w::coloured(tx::kWaiting, kOrange);
    } else {
      w::label(tx::kNormal);
    }
    w::end_grid();
  }

  if (f.display_summary) {
    w::space(8);
    w::strong(tx::kDisplay);
    std::string_view rest = *f.display_summary;
    constexpr std::string_view kCut = " · ";
    // Draws one label per part: "A · B" gives "A", then "B". With no separator left, `at` is npos,
    // substr takes the whole rest and the loop ends after drawing it. The cut is skipped by its
    // size in bytes, since the dot takes more than one.
    while (true) {
      const auto at = rest.find(kCut);
      w::label(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + kCut.size());
    }
  }

  w::space(8);
  // Pushed before BeginTable and popped outside its block, so the pair stays balanced when the
  // table isn't drawn. EndTable, by contrast, may only follow a BeginTable that returned true.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6, 2));
  if (ImGui::BeginTable("##compteurs", 3, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_RowBg)) {
    // The labels take what the counts leave and wrap in it.
    ImGui::TableSetupColumn("##compteur", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("##seconde", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("##total", ImGuiTableColumnFlags_WidthFixed);
    // A count and its heading stand on one line: their columns take their
    // width from them, which a wrapped text would leave a letter wide.
    auto whole = [](auto draw) {
      // A negative wrap position turns wrapping off until the matching pop.
      ImGui::PushTextWrapPos(-1.0f);
      draw();
      ImGui::PopTextWrapPos();
    };
    ImGui::TableNextRow();
    // The heading row's first cell stays empty; the next call moves on to the first column of
    // counts.
    ImGui::TableNextColumn();
    ImGui::TableNextColumn();
    whole([] { w::strong(tx::kSecond); });
    ImGui::TableNextColumn();
    whole([] { w::strong(tx::kTotal); });
    // The same index reads the captions and both count arrays, so their orders must match and
    // neither array may be shorter than the captions.
    for (size_t i = 0; i < tx::kCounters.size(); ++i) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      w::label(tx::kCounters[i][0]);
      if (tx::kCounters[i][1]) w::hover(tx::kCounters[i][1]);
      ImGui::TableNextColumn();
      whole([&] { w::label(fmt::format("{}", s.last[i])); });
      ImGui::TableNextColumn();
      whole([&] { w::label(fmt::format("{}", s.totals[i])); });
    }
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    w::label(tx::kLossRate);
    ImGui::TableNextColumn();
    whole([&] { w::label(loss_rate(s.last)); });
    ImGui::TableNextColumn();
    whole([&] { w::label(loss_rate(s.totals)); });
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

}  // namespace varnel::overlay
