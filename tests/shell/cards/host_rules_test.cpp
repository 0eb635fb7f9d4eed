// The server section's rules: the card table, the chips a host's hardware
// gives, the GPU names, and the grid's arithmetic.
#include "shell/host_rules.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/shell.h"

namespace varnel::shell {
namespace {

using shell_ui::ChipKind;

// The id is the same default one for each host, which is fine because card_state is given whether
// the host is being woken instead of looking it up.
server::HostSummary host(bool online, std::optional<server::WakeStatus> wake = std::nullopt) {
  return {.id = core::Uuid(), .name = "PC", .owner = "moi", .online = online, .wake = std::move(wake)};
}

// The order of the rules is what counts: online wins over a wake in progress, a wake in progress
// wins over whether waking is available, and that decides between the last two states.
TEST(CardState, FollowsTheTableInItsOrder) {
  const server::WakeStatus able{.available = true};
  // Here wol is set while available is not, and the host still counts as offline: available alone
  // decides.
  const server::WakeStatus unable{.available = false, .wol = true};
  struct Case {
    const char* what;
    server::HostSummary host;
    // True while a wake of this host is running.
    bool woken;
    CardState want;
  };
  const std::vector<Case> cases = {
      {"online", host(true), false, CardState::Online},
      {"an online host still being woken", host(true, able), true, CardState::Online},
      {"offline and being woken", host(false), true, CardState::Waking},
      {"offline, being woken, wake unavailable", host(false, unable), true, CardState::Waking},
      {"offline with wake available", host(false, able), false, CardState::Wakeable},
      {"offline with wake not available", host(false, unable), false, CardState::Offline},
      {"offline without wake information", host(false), false, CardState::Offline},
  };
  for (const Case& c : cases) EXPECT_EQ(card_state(c.host, c.woken), c.want) << c.what;
}

// The text is split at white space, whole words equal to Laptop, GPU or Generation are dropped,
// and the rest is joined again. "NVIDIA RTX 2000 Ada Generation Laptop GPU" loses its last three
// words; "GPUs" and "gpu" stay, since they are not equal to a dropped word. A name made up of
// dropped words gives an empty text.
TEST(ShortGpu, DropsTheThreeWordsByTheirCaseAndJoinsWithSingleSpaces) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NVIDIA GeForce RTX 4070 Laptop GPU", "NVIDIA GeForce RTX 4070"},
      {"NVIDIA RTX 2000 Ada Generation Laptop GPU", "NVIDIA RTX 2000 Ada"},
      {"NVIDIA RTX PRO 500 Blackwell Generation Laptop GPU", "NVIDIA RTX PRO 500 Blackwell"},
      {"laptop gpu", "laptop gpu"},
      {"  AMD\t Radeon\n780M  ", "AMD Radeon 780M"},
      // No-break and ideographic spaces separate words too.
      {"Intel\u00A0Arc\u3000GPU", "Intel Arc"},
      {"GPUs Laptops", "GPUs Laptops"},
      {"GPU Laptop Generation", ""},
      {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(short_gpu(name), want) << name;
}

// "service (SYSTEM)" is cut to "service" and accented because its first seven bytes match.
// "servic" has six and "Service" differs in case, so both are shown whole in the neutral style.
TEST(RunChip, ServiceByItsFirstSevenBytesOtherTextsWholeNothingWhenEmpty) {
  EXPECT_EQ(run_chip_text("service (SYSTEM)"), (ChipText{"service", ChipKind::Accent}));
  EXPECT_EQ(run_chip_text("service"), (ChipText{"service", ChipKind::Accent}));
  EXPECT_EQ(run_chip_text("servic"), (ChipText{"servic", ChipKind::Neutral}));
  EXPECT_EQ(run_chip_text("Service"), (ChipText{"Service", ChipKind::Neutral}));
  EXPECT_EQ(run_chip_text("user"), (ChipText{"user", ChipKind::Neutral}));
  EXPECT_EQ(run_chip_text(""), std::nullopt);
}

host_profile::Gpu gpu(std::string name, bool streaming, bool hevc444) {
  host_profile::Gpu g;
  g.name = std::move(name);
  g.streaming = streaming;
  g.hevc444 = hevc444;
  return g;
}

// The hardware is set even when both arguments are empty. That is not the same as a profile
// without hardware: the first gives no chip at all, the second the chip for unknown hardware.
host_profile::HostProfile with_hardware(std::vector<host_profile::Gpu> gpus, std::string run_as) {
  host_profile::HostProfile profile;
  profile.hardware = host_profile::Hardware{.gpus = std::move(gpus), .run_as = std::move(run_as)};
  return profile;
}

// The chips come in a fixed order: GPU, 4:4:4, run text. The GPU shown is the one marked as
// streaming, or else the first, while the 4:4:4 chip appears when another GPU than the shown one
// has it.
TEST(HardwareChips, ShowTheStreamingGpuTheHevc444ChipAndTheRunChip) {
  const ChipText unknown{"matériel inconnu", ChipKind::Neutral};
  const host_profile::HostProfile bare;
  struct Case {
    const char* what;
    std::optional<host_profile::HostProfile> profile;
    std::vector<ChipText> want;
  };
  const std::vector<Case> cases = {
      {"no profile", std::nullopt, {unknown}},
      {"a profile without hardware", bare, {unknown}},
      {"hardware without GPU", with_hardware({}, "service (SYSTEM)"), {{"service", ChipKind::Accent}}},
      {"hardware without GPU nor run text", with_hardware({}, ""), {}},
      {"the integrated GPU first, the streaming one second",
       with_hardware({gpu("Intel(R) UHD Graphics", false, false), gpu("NVIDIA GeForce RTX 4070 Laptop GPU", true, false)},
                     "user"),
       {{"NVIDIA GeForce RTX 4070", ChipKind::Neutral}, {"user", ChipKind::Neutral}}},
      {"no streaming flag: the first GPU",
       with_hardware({gpu("AMD Radeon 780M", false, false), gpu("NVIDIA RTX A2000", false, false)}, ""),
       {{"AMD Radeon 780M", ChipKind::Neutral}}},
      {"4:4:4 on the GPU not shown",
       with_hardware({gpu("Intel Arc", true, false), gpu("NVIDIA RTX A2000", false, true)}, ""),
       {{"Intel Arc", ChipKind::Neutral}, {"4:4:4", ChipKind::Ok}}},
      {"a name that shortens to nothing still has its chip", with_hardware({gpu("Laptop GPU", false, false)}, ""),
       {{"", ChipKind::Neutral}}},
  };
  // A null pointer stands for a host without a profile.
  for (const Case& c : cases) EXPECT_EQ(hw_chip_texts(c.profile ? &*c.profile : nullptr), c.want) << c.what;
}

// Cards are at least 250 wide with gaps of 14, so two need 2 × 250 + 14 = 514, and 513 stays at
// one. Four need 1000 + 42 = 1042; at 1041 three share the width less two gaps, (1041 − 28) / 3.
// Below 250 the single card takes what there is.
TEST(Grid, ColumnsAndCardWidthFollowTheAvailableWidth) {
  struct Case {
    float width;
    HostGrid want;
  };
  const std::vector<Case> cases = {
      {250, {1, 250}},
      {100, {1, 100}},
      {513, {1, 513}},
      {514, {2, 250}},
      {528, {2, 257}},
      {1070, {4, 257}},
      {1042, {4, (1042.0f - 42) / 4}},
      {1041, {3, (1041.0f - 28) / 3}},
  };
  for (const Case& c : cases) {
    const HostGrid got = host_grid(c.width);
    EXPECT_EQ(got.count, c.want.count) << c.width;
    EXPECT_FLOAT_EQ(got.card_width, c.want.card_width) << c.width;
  }
}

TEST(Grid, ARowIsTallWhenOneOfItsHostsHasHardwareOrASummary) {
  using Profile = std::optional<host_profile::HostProfile>;
  // A fixed time, so that the age of the measurement, 600 seconds, does not depend on when the
  // test runs.
  const uint64_t now = 1'800'000'000;
  host_profile::HostProfile measured;
  measured.probe = host_profile::ProbeRecord{.usable_kbps = 8500, .at = now - 600, .path = "direct"};
  // Checks the sample itself: measured has no hardware, so its tall row below can come from the
  // summary alone. The same is done for bare, which must have neither.
  ASSERT_FALSE(host_profile::summary(measured, now).empty());
  const host_profile::HostProfile bare;
  ASSERT_TRUE(host_profile::summary(bare, now).empty());
  const host_profile::HostProfile hardware = with_hardware({}, "");

  EXPECT_EQ(row_height(std::vector<Profile>{}, now), 160);
  EXPECT_EQ(row_height(std::vector<Profile>{std::nullopt, bare}, now), 160);
  // One host is enough to raise the whole row, and an empty hardware record counts as hardware. A
  // row without hosts keeps the short height.
  EXPECT_EQ(row_height(std::vector<Profile>{std::nullopt, hardware, std::nullopt}, now), 232);
  EXPECT_EQ(row_height(std::vector<Profile>{bare, measured}, now), 232);
}

TEST(HostOrder, OnlineFirstThenNamesInByteOrderKeepingTheServersOrderForTies) {
  // The tag goes into the id's last byte, which tells the two online hosts named "PC" apart after
  // sorting.
  auto named = [](std::string name, bool online, uint8_t tag) {
    core::Uuid::Octets octets{};
    octets[15] = tag;
    return server::HostSummary{.id = core::Uuid(octets), .name = std::move(name), .online = online};
  };
  const auto sorted = sorted_hosts({named("A", false, 1), named("pc", true, 2), named("PC", true, 3),
                                    named("Z", true, 4), named("PC", true, 5), named("P", true, 6)});
  std::vector<std::pair<std::string, uint8_t>> got;
  for (const auto& h : sorted) got.emplace_back(h.name, h.id.octets()[15]);
  // Byte order puts capitals before small letters, so "Z" comes before "pc", and "P" before the
  // longer "PC". The two equal names keep 3 ahead of 5 as they were given, and "A" comes last
  // because it is offline.
  const std::vector<std::pair<std::string, uint8_t>> want = {{"P", 6}, {"PC", 3}, {"PC", 5},
                                                             {"Z", 4}, {"pc", 2}, {"A", 1}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace varnel::shell
