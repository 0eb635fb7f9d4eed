// What the rendezvous code says: the offer's faults and the helpers' errors.
#pragma once

namespace varnel::rendezvous::texts {

// Heads every rejection of an offer; the narrower faults below are meant to travel as its cause.
inline constexpr const char* kOfferInvalid = "session.offer invalide";
inline constexpr const char* kConnIdMissing = "conn_id absent";
inline constexpr const char* kConnIdInvalid = "conn_id invalide";
inline constexpr const char* kHexEmpty = "nombre hexadécimal vide";
// Each text holding {} takes exactly one argument and has to be formatted before it is shown; the
// ones without can be used as they stand.
inline constexpr const char* kHexDigit = "chiffre hexadécimal invalide : {}";
inline constexpr const char* kHexTooBig = "nombre hexadécimal au-delà de 64 bits";
inline constexpr const char* kSessionIdInvalid = "session_id invalide";
inline constexpr const char* kAbsent = "{} absent";
inline constexpr const char* kBadBase64 = "{} : base64 invalide";
inline constexpr const char* kNot32 = "{} : 32 octets attendus";
inline constexpr const char* kResolving = "résolution de {}";
inline constexpr const char* kNotFound = "adresse introuvable : {}";
inline constexpr const char* kRelayUnusable = "relais inutilisable : {}";

}  // namespace varnel::rendezvous::texts
