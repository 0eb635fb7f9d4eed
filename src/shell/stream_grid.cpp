/*
 * Builds the entries of the stream settings' drop-downs from a stored record, the mode and the
 * device. Each entry pairs the value to store with its label, so a list must hold the stored value
 * for the drop-down to show anything. normalize_choices has to run before grid_options, which
 * would otherwise add a blank resolution entry for an empty one.
 */
#include "shell/stream_grid.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "session/choices.h"
#include "shell/texts.h"
#include "render/pace.h"

namespace varnel::shell {

namespace {

constexpr std::string_view kClient = "client";
constexpr std::string_view kNative = "native";
constexpr std::string_view kAuto = "auto";
constexpr std::string_view kOldPriority = "resolution";
constexpr std::array<std::pair<uint32_t, uint32_t>, 5> kSizes{
    {{3840, 2160}, {2560, 1440}, {1920, 1080}, {1600, 900}, {1280, 720}}};
constexpr std::array<uint32_t, 4> kScales{90, 75, 67, 50};
// The frame rate "Auto" names: the host's usual ceiling.
constexpr uint32_t kAutoFps = 60;
constexpr std::array<uint32_t, 6> kFrameRates{30, 60, 90, 120, 144, 240};
constexpr std::array<uint32_t, 7> kRates{10, 20, 30, 50, 100, 200, 300};
constexpr int32_t kAv1 = 3;
constexpr float kTwoColumnsFrom = 380;

template <class T>
bool offers(const std::vector<Option<T>>& options, const T& value) {
  return std::ranges::any_of(options, [&](const Option<T>& option) { return option.value == value; });
}

}  // namespace

GridDevice grid_device() {
  GridDevice device;
  if (auto display = pace::main_display()) device.screen = std::pair(display->width, display->height);
  device.av1 = client::decodes_av1();
  return device;
}

void normalize_choices(host_profile::Choices& choices) {
  if (choices.resolution.empty()) choices.resolution = kClient;
  // The empty text is what the first priority entry stores; the old word matches no entry and
  // would show an empty drop-down.
  if (choices.priority == kOldPriority) choices.priority.clear();
}

GridOptions grid_options(const host_profile::Choices& choices, bool advanced, const GridDevice& device) {
  GridOptions grid;
  auto& resolution = grid.resolution;
  resolution.push_back({std::string(kClient), device.screen ? fmt::format(texts::kThisScreenSized, device.screen->first,
                                                                           device.screen->second)
                                                             : std::string(texts::kThisScreen)});
  resolution.push_back({std::string(kNative), texts::kNativeSize});
  for (const auto& [width, height] : kSizes) {
    // The same text is stored and shown, such as "1920x1080", so another format here would no
    // longer match stored records.
    std::string size = fmt::format("{}x{}", width, height);
    resolution.push_back({size, size});
  }
  if (advanced || choices.resolution == kAuto) resolution.push_back({std::string(kAuto), texts::kAutoResolution});
  // Has to follow the fixed entries: a stored "1000x500" is added last, while "1280x720" is found
  // and not doubled.
  if (!offers(resolution, choices.resolution)) resolution.push_back({choices.resolution, choices.resolution});
  if (!advanced) return grid;

  grid.scale.push_back({0, texts::kFullScale});
  for (uint32_t scale : kScales) grid.scale.push_back({scale, fmt::format(texts::kScaled, scale)});

  // Auto stores 0 and names 60 only in its label, so it stays distinct from the explicit 60 below.
  grid.fps.push_back({0, fmt::format(texts::kAutoFps, kAutoFps)});
  for (uint32_t fps : kFrameRates) grid.fps.push_back({fps, fmt::format("{}", fps)});

  grid.codec = {{0, texts::kAuto}, {1, "H.264"}, {2, "H.265"}};
  // A stored AV1 choice keeps its entry even when this device has no decoder for it.
  if (device.av1 || choices.codec == kAv1) grid.codec.push_back({kAv1, "AV1"});

  grid.chroma = {{"", texts::kChromaBest}, {"444", "4:4:4"}, {"420", "4:2:0"}};
  grid.ten_bit = {{false, texts::kEightBits}, {true, texts::kTenBits}};

  grid.max_mbps.push_back({0, texts::kAutoRate});
  for (uint32_t rate : kRates) grid.max_mbps.push_back({rate, fmt::format(texts::kRate, rate)});
  // A stored 75 is appended after 300, not sorted in; a stored 0 matches the automatic entry.
  if (!offers(grid.max_mbps, choices.max_mbps)) {
    grid.max_mbps.push_back({choices.max_mbps, fmt::format(texts::kRate, choices.max_mbps)});
  }

  grid.priority = {{"", texts::kKeepResolution}, {"fps", texts::kKeepFrameRate}};
  return grid;
}

int grid_columns(float available_width) { return available_width >= kTwoColumnsFrom ? 2 : 1; }

}  // namespace varnel::shell
