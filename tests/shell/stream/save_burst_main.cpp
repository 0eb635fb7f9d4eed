// varnel_save_burst COUNT STEPS: the program's loop and way out with a burst
// of macro saves queued when a stop signal comes, for the signal tests.
//
// It starts as the program does (shell::start_process: its event loop,
// whose stop signals end the loop as a Quit), hands the macros' writer COUNT
// saves of the macro list at once, the k-th one macro "essai k" of STEPS
// waits of k ms, says "sauvegardes remises n=COUNT" on standard error, then
// waits for the loop to end and leaves through the program's own way out
// (shell::end_process), which must write the last save whole.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "macros/model.h"
#include "platform/event_loop.h"
#include "shell/process.h"

namespace {

using namespace varnel;

std::optional<uint32_t> whole_number(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

class Burst : public platform::AppHandler {
 public:
  Burst(uint32_t count, uint32_t steps) : count_(count), steps_(steps) {}

  void event(platform::EventLoop& loop, const platform::Event& event) override {
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, platform::Resumed>) {
            if (!handed_) hand_over();
          } else if constexpr (std::is_same_v<T, platform::Quit>) {
            loop.exit();
          }
        },
        event);
  }

 private:
  // Every list is made before the first is handed over: the saves come
  // faster than the writer can write them.
  void hand_over() {
    handed_ = true;
    std::vector<overlay::macros::MacroList> lists;
    lists.reserve(count_);
    for (uint32_t k = 1; k <= count_; ++k) {
      overlay::macros::Macro macro{fmt::format("essai {}", k), {}, {}};
      macro.steps.assign(steps_, overlay::macros::Step{overlay::macros::Step::Wait{k}, {}});
      lists.push_back({std::move(macro)});
    }
    for (const overlay::macros::MacroList& list : lists) overlay::macros::queue_save(list);
    std::fprintf(stderr, "sauvegardes remises n=%u\n", count_);
    std::fflush(stderr);
  }

  uint32_t count_;
  uint32_t steps_;
  bool handed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const auto count = argc == 3 ? whole_number(argv[1]) : std::nullopt;
  const auto steps = argc == 3 ? whole_number(argv[2]) : std::nullopt;
  if (!count || !steps || *count == 0) {
    std::fprintf(stderr, "usage : varnel_save_burst NOMBRE PAS\n");
    return 2;
  }
  auto loop = shell::start_process();
  if (!loop) return EXIT_FAILURE;
  {
    Burst burst(*count, *steps);
    loop->run(burst);
  }
  shell::end_process(EXIT_SUCCESS);
}
