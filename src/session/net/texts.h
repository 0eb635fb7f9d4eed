// What the socket and resolver code says, in one place.
#pragma once

namespace varnel::net::texts {

inline constexpr const char* kNotFound = "adresse introuvable : {}";
inline constexpr const char* kNoIpv6 = "IPv6 indisponible : socket IPv4 seul";

}  // namespace varnel::net::texts
