// What a brokered connection's set-up and its signalling thread say.
#pragma once

namespace varnel::connect::texts {

// Path establishment.
inline constexpr const char* kHostEnded = "session terminée par le host ({})";
// The placeholder touches the last word, so what fills it must bring its own separator, as the
// fragments below do by opening with ", et"; an empty string leaves a complete sentence.
inline constexpr const char* kNoPath = "aucun chemin vers le host : pas de réponse directe{}";
inline constexpr const char* kNoRelay = ", et pas de relais configuré";
inline constexpr const char* kRelayRefused = ", et liaison au relais refusée";
// The port is part of the wording, not an argument, so a change of port has to be made here too.
inline constexpr const char* kRelayUnreachable = ", et relais injoignable (UDP 3478)";
inline constexpr const char* kRelayBoundUnused =
    ", et relais lié mais non retenu : la signalisation n'a pas cessé d'envoyer des messages";
// The status is a bare placeholder, so an integer shows in plain decimal.
inline constexpr const char* kBindRefused = "relais : liaison refusée (statut {})";
inline constexpr const char* kRandom = "aléa système";

// The set-up.
inline constexpr const char* kSignalEnded = "signalisation interrompue : {}";
inline constexpr const char* kRefused = "demande refusée : {}";
inline constexpr const char* kSessionRefused = "session refusée ({})";
inline constexpr const char* kPending = "demande envoyée, en attente du host…";
inline constexpr const char* kNoAnswer = "pas de réponse du host";
// The second argument must be an integer: {:016x} prints it in lowercase hexadecimal, padded with
// zeros to 16 digits, so 255 reads 00000000000000ff.
inline constexpr const char* kAccepted = "session acceptée par {} ({:016x})";
inline constexpr const char* kPathLine = "chemin : {} ({})";
inline constexpr const char* kDirect = "direct";
inline constexpr const char* kRelayShared = "relais (partagé)";
inline constexpr const char* kRelayUnusable = "relais inutilisable : {}";

// The signalling thread.
inline constexpr const char* kSessionEnded = "session terminée ({})";
inline constexpr const char* kForcedWithoutRelay = "relais imposé, mais aucun relais n'est lié à cette session";
inline constexpr const char* kRenewal = "renouvellement du relais : {}";

}  // namespace varnel::connect::texts
