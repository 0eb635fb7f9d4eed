// One signalling message: a small JSON object in one WebSocket text frame.
//
// Written compactly with its members in the order v, id, type, re, data
// ("re" null when absent); objects inside data come out sorted by name at
// every depth, and text that is not UTF-8 is written with U+FFFD rather than
// failing. Read leniently: members in any order, unknown ones ignored; "v"
// (0 to 255) and "type" (a string) are required, "id" defaults to "", "re"
// to absent and "data" to null. Anything else is no envelope, and so is
// JSON nested deeper than core::kMaxJsonDepth.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace varnel::server {

struct Envelope {
  uint8_t v = 1;
  std::string id;
  std::string type;
  std::optional<std::string> re;
  nlohmann::json data;

  // Version 1, a fresh version-7 id in 32 lower-case hex digits, no "re".
  [[nodiscard]] static core::Result<Envelope> make(std::string type, nlohmann::json data);

  [[nodiscard]] std::string to_wire() const;
  // None when the text is not an envelope.
  [[nodiscard]] static std::optional<Envelope> from_wire(std::string_view text);

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

}  // namespace varnel::server
