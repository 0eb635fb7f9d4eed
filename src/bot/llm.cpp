#include "bot/llm.h"

#include <cstdlib>
#include <optional>

#include "core/text.h"

namespace varnel::bot::llm {
namespace {

std::optional<std::string> utf8_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !core::is_valid_utf8(std::string_view(value))) return std::nullopt;
  return std::string(value);
}

}  // namespace

Llm from_environment(ModelTransport transport) {
  Llm llm;
  llm.model = utf8_variable("VARNEL_BOT_MODEL").value_or(kDefaultModel);
  if (transport) {
    llm.transport = std::move(transport);
    llm.relayed = true;
  } else {
    llm.base = utf8_variable("VARNEL_BOT_LLM").value_or(kDefaultBase);
  }
  return llm;
}

}  // namespace varnel::bot::llm
