// A host address as the user writes it ("192.0.2.10", "myhost:5000",
// "[2001:db8::1]:47800") turned into one socket address.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/socket_addr.h"

namespace varnel::net {

// A complete socket address is taken as it is; a text ending in a colon and
// a port (core::parse_port, and not 0) is looked up as it is; any other text
// gets ":47800". Names go through the system resolver and the
// first address wins. Nothing found, or a port that is not valid (0, above
// 65535): "adresse introuvable : {}" with the text as given; a failing
// lookup gives the resolver's error.
[[nodiscard]] core::Result<core::SocketAddr> resolve(std::string_view text);

}  // namespace varnel::net
