// The options of one streaming session. They are defined as the command
// line "varnel-desktop" with French help texts, and that definition is where
// their defaults come from: the application parses a command line made of
// the program name alone. What the user chose per host or for the device
// reaches the stream through the host profiles and preferences instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace CLI {
class App;
}

namespace varnel::shell {

enum class CodecChoice : uint8_t { Auto, H264, H265, Av1 };
enum class PriorityArg : uint8_t { Fps, Resolution };
enum class OnScreen : uint8_t { Gamepad, Keyboard };

// One value of an enumerated option: its command-line name and its help
// (nullptr when it has none).
template <class E>
struct EnumName {
  E value;
  const char* name;
  const char* help;
};

// The values of each enumerated option, in their order.
[[nodiscard]] std::span<const EnumName<CodecChoice>> codec_names();
[[nodiscard]] std::span<const EnumName<PriorityArg>> priority_names();
[[nodiscard]] std::span<const EnumName<OnScreen>> on_screen_names();

[[nodiscard]] std::string_view name_of(CodecChoice value);
[[nodiscard]] std::string_view name_of(PriorityArg value);
[[nodiscard]] std::string_view name_of(OnScreen value);

// Fields in the order of the command-line options.
struct StreamOpts {
  bool all_displays = false;
  std::optional<std::string> resolution;
  std::optional<std::string> ladder;
  std::optional<uint32_t> fps;
  CodecChoice codec = CodecChoice::Auto;
  std::optional<uint32_t> max_mbps;
  // Empty means no choice given; the consumers decide what that means.
  std::optional<PriorityArg> priority;
  bool chroma444 = false;
  bool no_chroma444 = false;
  std::optional<OnScreen> on_screen;
  bool no_probe = false;
  std::optional<std::filesystem::path> bot;
  std::optional<std::filesystem::path> bot_record;
  bool ui = false;
  bool bench = false;
  std::optional<uint64_t> quit_after;

  // A whole copy; the value owns its texts and paths.
  [[nodiscard]] StreamOpts clone() const { return *this; }

  friend bool operator==(const StreamOpts&, const StreamOpts&) = default;
};

// The command definition and its parsing.
struct Defaults {
  // The command "varnel-desktop" with its two option groups and the
  // sixteen stream options, none bound to a variable: the values are taken
  // out of the parse result.
  [[nodiscard]] static std::unique_ptr<CLI::App> command();

  // Parses a command line (program name first). A refused line gives the
  // parser's message.
  [[nodiscard]] static core::Result<StreamOpts> parse(std::span<const std::string> args);
};

// Every option at its default: the command line "varnel" alone. Should the
// parser refuse it all the same, its error is printed against the command
// definition and the process exits with a failure status.
[[nodiscard]] StreamOpts default_opts();

}  // namespace varnel::shell
