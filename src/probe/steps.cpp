/*
 * Builds the rising rates of a probe plan from a fixed table, capped by a ceiling when a rate is
 * known.
 */
#include "probe/steps.h"

#include <algorithm>
#include <array>
#include <limits>

namespace varnel::probe {

namespace {

constexpr std::array<uint32_t, 7> kTableKbps = {10'000, 25'000, 50'000, 100'000, 150'000, 200'000, 300'000};

}  // namespace

std::vector<uint32_t> steps_for(std::optional<uint32_t> known_kbps) {
  if (!known_kbps || *known_kbps == 0) return {kTableKbps.begin(), kTableKbps.end()};
  // r × 1.3 truncated, in integers: the same value without rounding doubts.
  const uint64_t wide = uint64_t{*known_kbps} * 13 / 10;
  const auto ceiling = static_cast<uint32_t>(std::min<uint64_t>(wide, std::numeric_limits<uint32_t>::max()));
  if (ceiling < kFirstStepKbps) return {ceiling};
  std::vector<uint32_t> steps = {kFirstStepKbps};
  for (uint32_t rate : kTableKbps) {
    // A known 40,000 has the ceiling 52,000 and gives 10,000, 25,000, 50,000, 52,000.
    if (rate > kFirstStepKbps && rate <= ceiling) steps.push_back(rate);
  }
  // Avoids a repeated step: a known 7,693 has the ceiling 10,000, already in the list.
  if (steps.back() != ceiling) steps.push_back(ceiling);
  return steps;
}

}  // namespace varnel::probe
