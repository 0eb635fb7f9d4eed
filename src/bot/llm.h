// The vision model's settings for one recipe run. The requests themselves
// (the body, the thread that waits, the direct HTTP transport) come with the
// model functions of the scripts.
#pragma once

#include <string>

#include "bot/bot.h"

namespace varnel::bot::llm {

inline constexpr const char* kDefaultModel = "mlx-community/Qwen3-VL-8B-Instruct-4bit";
inline constexpr const char* kDefaultBase = "http://127.0.0.1:8090/v1";

struct Llm {
  std::string model;
  // The stream's relay through the host; none: the direct transport to `base`.
  ModelTransport transport;
  bool relayed = false;
  std::string base;
};

// From VARNEL_BOT_MODEL and VARNEL_BOT_LLM (each used when set and UTF-8)
// and the transport the run was given.
[[nodiscard]] Llm from_environment(ModelTransport transport);

}  // namespace varnel::bot::llm
