// DSCP marking of the session's datagrams, so that routers that honour it
// queue input and video ahead of bulk traffic. Only IPv4 has a socket option
// the client sets; a refusal is remembered so the session tries once.
#pragma once

#include <cstdint>
#include <string_view>

namespace varnel::qos {

enum class Class : uint8_t {
  Input,  // expedited forwarding: DSCP 46, type-of-service byte 184
  Video,  // assured forwarding 41: DSCP 34, type-of-service byte 136
};

[[nodiscard]] constexpr uint8_t dscp(Class c) { return c == Class::Input ? 46 : 34; }
// The DSCP in the top six bits of the IPv4 type-of-service byte.
[[nodiscard]] constexpr uint8_t tos_byte(Class c) { return static_cast<uint8_t>(dscp(c) << 2); }
// "Input", "Video".
[[nodiscard]] std::string_view name(Class c);

// The marking state of one session socket.
struct Marker {
  Class cls = Class::Input;
  bool marked_v4 = false;
  bool marked_v6 = false;
  bool refused = false;  // the system refused the option: not tried again
};

}  // namespace varnel::qos
