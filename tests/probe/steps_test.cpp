// The probe's plan of rates.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "probe/steps.h"

namespace varnel::probe {
namespace {

// Checks steps_for against a table of known rates and the full list of steps expected for each. A
// plan holds the table rates below a ceiling of 1.3 times the known rate, then the ceiling itself.
struct PlanCase {
  std::string name;
  std::optional<uint32_t> known_kbps;
  std::vector<uint32_t> steps;
};

// googletest finds this overload by argument lookup and shows the case's name in place of raw
// bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class StepsFor : public testing::TestWithParam<PlanCase> {};

TEST_P(StepsFor, GivesThePlan) { EXPECT_EQ(steps_for(GetParam().known_kbps), GetParam().steps); }

constexpr uint32_t kU32Max = 4'294'967'295;

INSTANTIATE_TEST_SUITE_P(
    Plans, StepsFor,
    testing::Values(
        PlanCase{"NoKnownRateGivesTheSevenSteps", std::nullopt, {10000, 25000, 50000, 100000, 150000, 200000, 300000}},
        PlanCase{"ZeroCountsAsUnknown", 0, {10000, 25000, 50000, 100000, 150000, 200000, 300000}},
        PlanCase{"TwentyMbitStopsAtThirtyPercentMore", 20'000, {10000, 25000, 26000}},
        PlanCase{"BelowTenMbitIsOneStep", 5'000, {6500}},
        PlanCase{"TwoHundredMbit", 200'000, {10000, 25000, 50000, 100000, 150000, 200000, 260000}},
        // c lands on a table value, which then is not repeated.
        PlanCase{"CeilingOnATableValueIsNotRepeated", 115'385, {10000, 25000, 50000, 100000, 150000}},
        PlanCase{"CeilingOfExactlyTenMbit", 7'693, {10000}},
        PlanCase{"CeilingJustBelowTenMbit", 7'692, {9999}},
        PlanCase{"CeilingJustAboveTenMbit", 7'700, {10000, 10010}},
        // 4,294,967,295 × 1.3 does not fit a u32: the plan stops at the u32's end.
        PlanCase{"UnboundedCeilingSaturates", kU32Max,
                 {10000, 25000, 50000, 100000, 150000, 200000, 300000, kU32Max}}),
    [](const testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

}  // namespace
}  // namespace varnel::probe
