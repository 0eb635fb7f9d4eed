// The host page ("Host"): the host's hardware as it reported it, and the
// technologies the stream uses. Read only.
#include <imgui.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "overlay/overlay.h"
#include "overlay/page_texts.h"
#include "overlay/widgets.h"

namespace varnel::overlay {
namespace {

namespace tx = texts::host;
namespace w = widgets;

constexpr render::Rgba kOn{80, 200, 120, 255};
constexpr render::Rgba kOffGrey{110, 110, 110, 255};
constexpr render::Rgba kBlue{61, 139, 255, 255};

// "{} Mo" below a gigabyte, else whole gigabytes to the nearest.
std::string memory(uint64_t mb) {
  if (mb < 1024) return fmt::format(tx::kMb, mb);
  // The division is done in floating point so that the format can round: 16303 MB is 15.92, shown
  // as 16, where an integer division would give 15.
  return fmt::format(tx::kGb, double(mb) / 1024.0);
}

// One technology badge: a mark and a name, green when on.
void tech(bool on, const char* name) {
  w::coloured(fmt::format("{} {}", on ? tx::kOn : tx::kOff, name), on ? kOn : kOffGrey);
}

void cell(const char* caption, const std::string& text) {
  w::grid_row(caption, false);
  w::label(text);
}

}  // namespace

// Without a hardware report only the title and a note are drawn; the early return skips the
// stream's technologies as well.
void Overlay::host_page(const Figures& f) {
  w::strong(fmt::format(tx::kTitle, f.host_name));
  if (!f.host_hardware) {
    w::dimmed(tx::kUnknown);
    return;
  }
  const auto& hw = *f.host_hardware;
  if (w::begin_grid("##materiel", ImVec2(6, 3))) {
    cell(tx::kCpu, fmt::format(tx::kCpuText, hw.cpu(), hw.cpu_threads()));
    cell(tx::kMemory, fmt::format(tx::kRam, memory(hw.ram_mb())));
    if (!hw.os().empty()) cell(tx::kSystem, hw.os());
    w::end_grid();
  }
  w::space(4);
  for (int i = 0; i < hw.gpus_size(); ++i) {
    const auto& gpu = hw.gpus(i);
    // Two cards of the same model would otherwise give their widgets the same IDs.
    ImGui::PushID(i);
    ImGui::Separator();
    w::strong(gpu.name());
    // A size of 0 is left out instead of being shown as a real amount.
    if (gpu.vram_mb() != 0) {
      ImGui::SameLine();
      w::dimmed(memory(gpu.vram_mb()));
    }
    if (gpu.streaming()) {
      ImGui::SameLine();
      w::coloured(tx::kStreaming, kBlue);
      w::hover(tx::kStreamingHover);
    }
    // The group turns the row of badges into a single item, so the hover text after EndGroup
    // covers all of them, not just the last.
    ImGui::BeginGroup();
    for (size_t k = 0; k < tx::kEncoders.size(); ++k) {
      if (k > 0) ImGui::SameLine();
      // The match is exact, case included: an encoder reported under another spelling shows as
      // off.
      const bool on = std::ranges::find(gpu.encoders(), std::string(tx::kEncoders[k])) != gpu.encoders().end();
      tech(on, tx::kEncoders[k]);
    }
    ImGui::SameLine();
    tech(gpu.hevc444(), tx::k444);
    ImGui::EndGroup();
    w::hover(tx::kCardHover);
    ImGui::PopID();
  }
  ImGui::Separator();
  w::strong(tx::kTechs);
  tech(!f.encoder.empty(), tx::kHwEncode);
  ImGui::SameLine();
  tech(f.decoder && f.decoder->hardware, tx::kHwDecode);
  ImGui::SameLine();
  tech(f.chroma444, tx::k444);
  if (!f.encoder.empty()) w::dimmed(fmt::format(tx::kEncoder, f.encoder));
  if (f.decoder) w::dimmed(fmt::format(tx::kDecoder, f.decoder->name));
  // The note appears only when 4:4:4 is available but unused and this device can't decode it; in
  // other cases the badge stands alone.
  if (!f.chroma444 && f.chroma444_available && !f.device_decodes_444) w::dimmed(tx::kNo444);
}

}  // namespace varnel::overlay
