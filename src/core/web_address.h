// What an address says of the way to it: whether what travels there
// crosses the network in the clear. One rule for every place that decides
// whether to send or show something at an address it was given.
#pragma once

#include <string_view>

namespace varnel::core {

enum class WebAddress {
  kHttps,         // "https://" and a host
  kLoopbackHttp,  // "http://" to this device: localhost, 127.0.0.1 or [::1]
  kClearHttp,     // "http://" to any other host
  kOther,         // another scheme, or none
};

// The scheme is read without regard to case; a user part before "@" is not
// the host.
[[nodiscard]] WebAddress web_address(std::string_view url);

}  // namespace varnel::core
