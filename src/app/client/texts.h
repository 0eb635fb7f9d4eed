// What the session's network side says, in one place.
#pragma once

namespace varnel::client::texts {

inline constexpr const char* kHandshakeImpossible = "handshake impossible : {}";
inline constexpr const char* kRandomFailed = "aléa système : {}";
// Logged once per session and address family.
inline constexpr const char* kQosMarked = "paquets marqués (DSCP) dest={} class={}";
inline constexpr const char* kQosRefused = "marquage DSCP refusé dest={}";

}  // namespace varnel::client::texts
