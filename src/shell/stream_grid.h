// The grid of stream settings: eight drop-downs editing a
// `host_profile::Choices` record, for the device's preferences and for one
// host's own settings. What each drop-down offers is built apart from the
// drawing, from the record, the mode and what this device has.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/host_profile.h"

namespace varnel::shell {

// One entry of a drop-down: the value it stores and the text it shows.
template <class T>
struct Option {
  T value;
  std::string label;
  friend bool operator==(const Option&, const Option&) = default;
};

// What the option lists depend on besides the record.
struct GridDevice {
  // This screen's size in pixels; none when unknown.
  std::optional<std::pair<uint32_t, uint32_t>> screen;
  // An AV1 decoder opens here.
  bool av1 = false;
};

// The device as it is: the main screen and the AV1 answer of this run.
[[nodiscard]] GridDevice grid_device();

// The eight lists in the grid's order; in simple mode all but the first
// are empty.
struct GridOptions {
  std::vector<Option<std::string>> resolution;
  std::vector<Option<uint32_t>> scale;
  std::vector<Option<uint32_t>> fps;
  std::vector<Option<int32_t>> codec;
  std::vector<Option<std::string>> chroma;
  std::vector<Option<bool>> ten_bit;
  std::vector<Option<uint32_t>> max_mbps;
  std::vector<Option<std::string>> priority;
};

// The grid's writes before it draws: an empty resolution becomes "client",
// the older priority "resolution" becomes the empty text. The caller's
// comparison then stores them.
void normalize_choices(host_profile::Choices& choices);

// The option lists for `choices` (normalised) in simple or advanced mode.
// Only the resolution and the bit-rate ceiling offer a stored value that no
// entry has; any other such value shows an empty drop-down.
[[nodiscard]] GridOptions grid_options(const host_profile::Choices& choices, bool advanced, const GridDevice& device);

// The label a drop-down shows: that of the first option holding `value`,
// empty when none does.
template <class T>
[[nodiscard]] std::string selected_label(const std::vector<Option<T>>& options, const T& value) {
  for (const auto& option : options) {
    if (option.value == value) return option.label;
  }
  return {};
}

// Two columns from 380 points of available width, else one.
[[nodiscard]] int grid_columns(float available_width);

}  // namespace varnel::shell
