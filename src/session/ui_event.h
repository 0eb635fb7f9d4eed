// Event lines for a parent program that launched the client: with the
// stream option `ui` on, each event is one line "@ui {json}" on standard
// output, the JSON compact with its keys in alphabetical order.
#pragma once

#include <nlohmann/json.hpp>

namespace varnel::client {

// Prints the event when `enabled`; nothing otherwise.
void ui_event(bool enabled, nlohmann::json value);

}  // namespace varnel::client
