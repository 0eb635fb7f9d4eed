#include "session/ui_event.h"

#include <cstdio>
#include <string>

namespace varnel::client {

void ui_event(bool enabled, nlohmann::json value) {
  if (!enabled) return;
  // nlohmann's objects are ordered maps, so dump() already sorts the keys.
  // Invalid UTF-8 in a text becomes U+FFFD rather than an exception.
  const std::string line = "@ui " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace varnel::client
