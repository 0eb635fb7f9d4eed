/*
 * Turns a host's summary and stored profile into what its card shows, without drawing or keeping
 * state. hw_chip_texts picks one graphics card, shortens its name through short_gpu and puts the
 * run chip last. The grid fixes the number of columns first, then shares out the width the gaps
 * leave. Row height comes from tall_card over the hosts given, so one profile with something to
 * show raises the whole row.
 */
#include "shell/host_rules.h"

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "shell/texts.h"

namespace varnel::shell {

namespace {

// A card's least width of 250 plus the 14 of kGridGap; the two must change together.
constexpr float kCardStride = 264;
constexpr float kTallRow = 232;
constexpr float kShortRow = 160;

// The code point at `at` of valid UTF-8 text, and its length in bytes.
std::pair<char32_t, size_t> code_point(std::string_view text, size_t at) {
  const auto b = uint8_t(text[at]);
  const size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut short by the end of the text yields the replacement character and a step of one
  // byte, so the read stays in bounds and the caller still advances.
  if (at + length > text.size()) return {U'\uFFFD', 1};
  char32_t c = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
  for (size_t i = 1; i < length; ++i) c = (c << 6) | (uint8_t(text[at + i]) & 0x3F);
  return {c, length};
}

// The words of a text split at runs of Unicode white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  size_t at = 0;
  while (at < text.size()) {
    const auto [c, length] = code_point(text, at);
    if (core::is_unicode_space(c)) {
      if (at > start) out.push_back(text.substr(start, at - start));
      // A second space in a row finds start equal to at, so no empty word is added.
      start = at + length;
    }
    at += length;
  }
  if (text.size() > start) out.push_back(text.substr(start));
  return out;
}

}  // namespace

CardState card_state(const server::HostSummary& host, bool woken) {
  // Tested before woken, so the progress state ends as soon as the host is reported online.
  if (host.online) return CardState::Online;
  if (woken) return CardState::Waking;
  if (host.wake && host.wake->available) return CardState::Wakeable;
  return CardState::Offline;
}

std::string short_gpu(std::string_view name) {
  // The views that words returns point into this copy, which must outlive the loop.
  const std::string lossy = core::is_valid_utf8(name) ? std::string(name) : core::utf8_lossy(name);
  std::string out;
  for (std::string_view word : words(lossy)) {
    if (word == "GPU" || word == "Laptop" || word == "Generation") continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::optional<ChipText> run_chip_text(std::string_view run_as) {
  if (run_as.empty()) return std::nullopt;
  if (run_as.starts_with("service")) return ChipText{"service", shell_ui::ChipKind::Accent};
  return ChipText{std::string(run_as), shell_ui::ChipKind::Neutral};
}

std::vector<ChipText> hw_chip_texts(const host_profile::HostProfile* profile) {
  if (profile == nullptr || !profile->hardware) return {{texts::kUnknownHardware, shell_ui::ChipKind::Neutral}};
  const host_profile::Hardware& hw = *profile->hardware;
  std::vector<ChipText> chips;
  if (!hw.gpus.empty()) {
    auto shown = std::ranges::find_if(hw.gpus, &host_profile::Gpu::streaming);
    if (shown == hw.gpus.end()) shown = hw.gpus.begin();
    chips.push_back({short_gpu(shown->name), shell_ui::ChipKind::Neutral});
    // Looks at every card, not just the one named in the chip before it.
    if (std::ranges::any_of(hw.gpus, &host_profile::Gpu::hevc444)) chips.push_back({"4:4:4", shell_ui::ChipKind::Ok});
  }
  if (auto run = run_chip_text(hw.run_as)) chips.push_back(std::move(*run));
  return chips;
}

HostGrid host_grid(float width) {
  // At 520 points, 534 / 264 gives 2 columns of (520 - 14) / 2 = 253; below 250 the max keeps one
  // narrower column.
  const int count = std::max(1, int(std::floor((width + kGridGap) / kCardStride)));
  return {count, (width - kGridGap * float(count - 1)) / float(count)};
}

bool tall_card(const host_profile::HostProfile* profile, uint64_t now) {
  return profile != nullptr && (profile->hardware || !host_profile::summary(*profile, now).empty());
}

float row_height(bool tall) { return tall ? kTallRow : kShortRow; }

float row_height(std::span<const std::optional<host_profile::HostProfile>> profiles, uint64_t now) {
  return row_height(std::ranges::any_of(profiles, [now](const std::optional<host_profile::HostProfile>& profile) {
    return tall_card(profile ? &*profile : nullptr, now);
  }));
}

}  // namespace varnel::shell
