// The vision model: its settings for one recipe run, one question asked on
// the script thread (the body, the "bot-llm" thread that carries it, the
// wait), the reading of the answer, the direct HTTP transport, and the JSON
// value a recipe may find in an answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bot/bot.h"
#include "bot/botlink.h"
#include "bot/frame.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/json.h"

namespace varnel::bot::llm {

inline constexpr const char* kDefaultModel = "mlx-community/Qwen3-VL-8B-Instruct-4bit";
inline constexpr const char* kDefaultBase = "http://127.0.0.1:8090/v1";
// The width a picture is reduced to before it is sent.
inline constexpr uint32_t kImageWidth = 480;
// Deeper JSON is refused: writing it back would recurse that deep.
inline constexpr size_t kMaxJsonDepth = core::kMaxJsonDepth;

// The longest request body: what one transfer through the host may hold
// (the host drops a longer one). The direct transport keeps to it too.
inline constexpr size_t kMaxRequestBytes = botlink::kMaxTransferBytes;

// Counts memory that a question builds (its picture, its body) against the
// recipe's limit until the question ends; an error when it does not fit,
// which the question then fails with.
using Reserve = std::function<core::Status(size_t bytes)>;

struct Llm {
  std::string model;
  ModelTransport transport;
  // True for the stream's relay through the host (pictures go as JPEG).
  bool relayed = false;
  // The direct transport's base address; empty when relayed.
  std::string base;
};

// From VARNEL_BOT_MODEL and VARNEL_BOT_LLM (each used when set and UTF-8)
// and the transport the run was given.
[[nodiscard]] Llm from_environment(ModelTransport transport);

// The request body, written compactly with its keys sorted. `image` is the
// picture's "data:" address, when there is one.
[[nodiscard]] std::string request_body(std::string_view model, std::string_view system, std::string_view prompt,
                                       const std::optional<std::string>& image);

// The picture as the model receives it: reduced to kImageWidth, JPEG when
// relayed, PNG otherwise, in a "data:" address.
[[nodiscard]] core::Result<std::string> image_address(const frame::Frame& frame, bool relayed,
                                                     const std::atomic<bool>* stop = nullptr);

// One question, on the script thread: through the pause and stop guard, then
// carried by a "bot-llm" thread while this one waits in 100 ms steps,
// giving up with "bot arrêté" once the bot stops; the carrier then learns
// that its question is abandoned. An empty system text
// sends no system message. A body longer than kMaxRequestBytes is refused
// before it is built; what is built is first counted with `reserve`.
[[nodiscard]] core::Result<std::string> ask(Shared& shared, std::mutex& lock, const Llm& llm, std::string_view system,
                                            std::string_view prompt, const frame::Frame* image,
                                            const Reserve& reserve = {});

// The bytes of question bodies that their carriers ("bot-llm" threads) hold
// now: what questions still in flight cost, the abandoned ones included.
[[nodiscard]] size_t bodies_held();

// The answer's text from what the transport brought back.
[[nodiscard]] core::Result<std::string> read_answer(const core::Result<ModelAnswer>& reply);

struct HttpLimits {
  std::chrono::milliseconds time_limit{180'000};
  size_t max_body = 16 * 1024 * 1024;
};

// Posts each body to `base` (trailing "/" removed) + "/chat/completions";
// to a plain http address off this device, sends nothing and fails.
[[nodiscard]] ModelTransport http_transport(std::string_view base, HttpLimits limits = {});

// The longest JSON value that starts at the first "{" or "[" of `text`,
// text after it allowed; none when there is none (or it nests deeper than
// kMaxJsonDepth).
[[nodiscard]] std::optional<nlohmann::json> extract_json(std::string_view text);

// One whole JSON text, white space around it allowed, nesting at most
// kMaxJsonDepth; the parser's error text otherwise.
[[nodiscard]] core::Result<nlohmann::json> parse_whole(std::string_view text);

}  // namespace varnel::bot::llm
