// What an address says of the way to it: whether what travels there
// crosses the network in the clear. One rule for every place that decides
// whether to send or show something at an address it was given.
#pragma once

#include <string>
#include <string_view>

namespace varnel::core {

enum class WebAddress {
  kHttps,         // "https://" and a host
  kLoopbackHttp,  // "http://" to this device: localhost, 127.0.0.1 or [::1]
  kClearHttp,     // "http://" to any other host
  kOther,         // another scheme, none, or a scheme without "//"
};

// The scheme is read without regard to case; a user part before the last
// "@" of the authority is not the host. Only an address written out in
// full counts as https or as this device: HTTP libraries and browsers take
// "host:port/path" or "http:/host" for plain http to that host, so such a
// form is never taken for a safe one.
[[nodiscard]] WebAddress web_address(std::string_view url);

// Whether the address goes out encrypted or stays on this device: the rule
// for sending anything private to an address from a setting.
[[nodiscard]] inline bool stays_private(std::string_view url) {
  const WebAddress kind = web_address(url);
  return kind == WebAddress::kHttps || kind == WebAddress::kLoopbackHttp;
}

// The address as a message names it: as it was written, not as an HTTP
// library would rewrite it ("127.1" is not shown as "127.0.0.1"), without
// what may be secret: a user and password before the host's "@" (however
// few slashes follow the scheme, or with no scheme, and also past a "?" or
// a "#" before the first slash that follows the host), the query and the
// fragment.
[[nodiscard]] std::string address_as_given(std::string_view url);

}  // namespace varnel::core
