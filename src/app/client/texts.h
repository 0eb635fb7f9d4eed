// What the session's network side says, in one place.
#pragma once

namespace varnel::client::texts {

inline constexpr const char* kHandshakeImpossible = "handshake impossible : {}";
inline constexpr const char* kRandomFailed = "aléa système : {}";
// Logged once per session and address family.
inline constexpr const char* kQosMarked = "paquets marqués (DSCP) dest={} class={}";
inline constexpr const char* kQosRefused = "marquage DSCP refusé dest={}";

// The network thread.
inline constexpr const char* kEstablished = "connexion chiffrée établie (session {:016x})";
inline constexpr const char* kBadHandshakeAnswer = "réponse de handshake invalide";
inline constexpr const char* kReceiveFailed = "réception UDP";
inline constexpr const char* kStreamConfig = "flux : {}x{} {} img/s, {} Mbit/s";
inline constexpr const char* kIntraRefresh = "intra-refresh : pertes effacées en {} images";
inline constexpr const char* kTakenOver = "session reprise par {}";
inline constexpr const char* kAnotherDevice = "un autre appareil";

}  // namespace varnel::client::texts
