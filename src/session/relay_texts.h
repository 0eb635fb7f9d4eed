// The texts of the model relay through the host.
#pragma once

namespace varnel::client::texts {

inline constexpr const char* kRelaySessionClosed = "session fermée";
inline constexpr const char* kRelayNoAnswer = "pas de réponse du modèle (relayé par le host)";

}  // namespace varnel::client::texts
