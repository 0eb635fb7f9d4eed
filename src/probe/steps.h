// The plan of a bandwidth probe: the rates of its steps, in kbit/s, rising.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace varnel::probe {

// Where every plan starts that reaches that far.
inline constexpr uint32_t kFirstStepKbps = 10'000;

// Without a known rate (or with 0): 10, 25, 50, 100, 150, 200 and 300 Mbit/s.
// With a known rate r, the plan stops at c = r × 1.3 (a ceiling chosen by the
// user is worth probing a little beyond): 10 Mbit/s, the table's rates from
// 25 Mbit/s up to c, then c itself; below 10 Mbit/s the one step c. A c
// beyond what a u32 holds is taken as 4,294,967,295.
[[nodiscard]] std::vector<uint32_t> steps_for(std::optional<uint32_t> known_kbps);

}  // namespace varnel::probe
