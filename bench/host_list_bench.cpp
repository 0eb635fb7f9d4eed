// The host list's GUI pass (the shell's frame with its list of hosts, as
// the loop runs it for each painted frame): 50 hosts and 3,000 side by
// side, in the grid of a wide window and the list of a narrow one. Only the
// cards in view are laid out, so the pass should cost about the same
// whatever the account's size; the report ends with 3,000's time over 50's.
// Drawing the pass is the presenter's share (render_bench).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "ratio_report.h"
#include "core/uuid.h"
#include "server/account.h"
#include "server/records.h"
#include "shell/frame.h"
#include "shell/gui.h"
#include "shell/shell.h"
#include "store/host_profile.h"

namespace {

using namespace varnel;

// An account's hosts as a server lists them: two online for one offline,
// some that may be powered off.
std::vector<server::HostSummary> hosts(size_t count) {
  std::vector<server::HostSummary> out;
  out.reserve(count);
  for (size_t i = 1; i <= count; ++i) {
    core::Uuid::Octets id{};
    for (size_t b = 0; b < 8; ++b) id[15 - b] = uint8_t(i >> (8 * b));
    out.push_back({.id = core::Uuid(id),
                   .name = fmt::format("poste {:04}", i),
                   .owner = "alice",
                   .online = i % 3 != 0,
                   .wake = std::nullopt,
                   .can_power = i % 7 == 0});
  }
  return shell::sorted_hosts(std::move(out));
}

void host_list_pass(benchmark::State& state, size_t count) {
  const float width = float(state.range(0));
  constexpr float kHeight = 800;
  shell::Startup startup;
  startup.account = server::Account{.server = "https://comptes.exemple", .username = "alice"};
  shell::Shell shell(platform::EventLoopProxy{}, std::move(startup));
  shell.hosts = hosts(count);
  // A few hosts known on this device: their cards take more room.
  for (size_t i : {3, 4, 10, 40}) {
    host_profile::HostProfile& profile = shell.profiles[fmt::format("device:{}", i)];
    profile.device_id = fmt::format("00000000-0000-0000-0000-{:012x}", i);
    profile.hardware = host_profile::Hardware{.gpus = {{.name = "NVIDIA GeForce RTX 4070", .hevc444 = true}},
                                              .run_as = "service (SYSTEM)"};
    profile.probe = host_profile::ProbeRecord{.usable_kbps = 8500, .at = 1, .path = "direct"};
  }
  shell::GuiScope scope(*shell.ctx);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(width, kHeight);
  io.DeltaTime = 1.0f / 60;
  auto pass = [&] {
    ImGui::NewFrame();
    shell::frame(shell);
    ImGui::Render();
  };
  // Past the first passes, which measure what later ones lay out.
  for (int i = 0; i < 10; ++i) pass();
  for (auto _ : state) {
    pass();
    benchmark::DoNotOptimize(ImGui::GetDrawData());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["sommets"] = double(ImGui::GetDrawData()->TotalVtxCount);
}

void BM_HostList50(benchmark::State& state) { host_list_pass(state, 50); }
void BM_HostList3000(benchmark::State& state) { host_list_pass(state, 3000); }

// Widths in points: the grid of a wide window, the list of a narrow one.
BENCHMARK(BM_HostList50)->ArgName("largeur")->Arg(1280)->Arg(480)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostList3000)->ArgName("largeur")->Arg(1280)->Arg(480)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return varnel::bench::run_with_ratio(argc, argv, "BM_HostList3000", "BM_HostList50");
}
