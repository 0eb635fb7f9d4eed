// A port as text, the one rule for every address the program reads, written
// out or typed by the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varnel::core {

// One to five decimal digits (leading zeros allowed) after an optional "+",
// at most 65535. Port 0 is read: a bind address asks the system for any
// port with it, while a destination has none (net::resolve refuses it).
[[nodiscard]] std::optional<uint16_t> parse_port(std::string_view text);

}  // namespace varnel::core
