// The script host: runs one recipe in a fresh Lua state on the thread "bot",
// with the bot's functions registered as globals, and the two services every
// blocking function passes through (`guard` for stop and pause, `sleep` in
// short slices).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bot/bot.h"
#include "bot/regular_file.h"
#include "core/error.h"

struct lua_State;

namespace varnel::bot::script {

// Runs `source` to its end. The error's message is the engine's text, or
// ours for an error a bot function raised or for the memory limit. The
// state's allocations stop at `limits.memory_bytes`; `require` and
// `package.searchpath` reach only files inside `dir`.
[[nodiscard]] core::Status run(const std::string& source, const std::filesystem::path& dir,
                               std::shared_ptr<Shared> shared, ModelTransport transport, const Limits& limits = {});
// The same of the recipe in `file`, the file at `path`, read first on the
// calling thread a slice at a time (each after a look at the stop) into the
// recipe's memory, and refused with "recette <path> : fichier de plus de
// 16 Mio" once more than kMaxRecipeBytes came, having read a page past
// them at most.
[[nodiscard]] core::Status run_file(ReadFile file, const std::filesystem::path& path, const std::filesystem::path& dir,
                                    std::shared_ptr<Shared> shared, ModelTransport transport, const Limits& limits = {});

// Waits out a pause (the pad let go meanwhile, put back after) and fails
// with "bot arrêté" once the bot stops.
[[nodiscard]] core::Status guard(Shared& shared);
// Waits `ms` (none when negative) in slices, through `guard`.
[[nodiscard]] core::Status sleep(Shared& shared, int64_t ms);

// A button name: its bit, or one of the triggers.
struct Button {
  uint16_t bit = 0;
  enum class Trigger { None, Left, Right } trigger = Trigger::None;
};
[[nodiscard]] core::Result<Button> button(std::string_view name);

// -1..1 to the pad's stick range, truncated; not a number gives 0.
[[nodiscard]] int16_t stick_axis(double value);
// A script integer to a coordinate or size: negative gives 0, saturates.
[[nodiscard]] uint32_t to_u32(int64_t value);
[[nodiscard]] uint8_t to_channel(int64_t value);

// An image name of `template` or `save`: refused when empty, absolute, or
// holding a NUL or a ".." component.
[[nodiscard]] core::Status check_image_name(std::string_view name);

// Where `save` writes: the home folder's "Documents/varnel-bot/captures" for
// a recipe inside the application's recipe folder when a home is known, else
// "captures" beside the recipe.
[[nodiscard]] std::filesystem::path captures_dir_for(const std::filesystem::path& recipe_folder,
                                                     const std::optional<std::filesystem::path>& app_recipes,
                                                     const std::optional<std::filesystem::path>& home);

// Pushes the JSON value that starts at the first "{" or "[" of `text` (text
// after it allowed, nesting at most llm::kMaxJsonDepth) as a script value,
// or nil when there is none; whether there was. Null becomes nil (a hole in
// an array, a missing key in a map), integers in the signed 64-bit range
// integers, other numbers floats. Built in the state as it is read, with a
// look at `stop` as it goes ("bot arrêté" once it is set).
bool push_json(lua_State* L, std::string_view text, const std::atomic<bool>& stop);

// The recipe states that wait now for the memory that others (stopped ones
// not yet freed) hold within the shared limit.
[[nodiscard]] size_t memory_waiters();

// Images alive in every Lua state now, and the most seen since the last
// reset: Lua does not see the pixels, so this shows whether it frees them.
[[nodiscard]] uint64_t live_images();
[[nodiscard]] uint64_t peak_live_images();
void reset_peak_live_images();

}  // namespace varnel::bot::script
