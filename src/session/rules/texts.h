// Every text the network thread's decision pieces can print or log: the
// handshake's hint and end reasons, the reconnection after a silent host and
// the bandwidth test's progress.
#pragma once

namespace varnel::client::net_rules::texts {

// Handshake.
inline constexpr const char* kHintBrokered =
    "aucune réponse de {} après 3 s : le host a-t-il refusé le ticket ? (voir sa console)";
inline constexpr const char* kHintDirect =
    "aucune réponse de {} après 3 s : vérifier l'IP, la clé du host (--host-key), et que le pare-feu "
    "Windows du host autorise varnel.exe (UDP 47800 entrant, réseau privé)";
inline constexpr const char* kVersionMismatch = "version de protocole incompatible avec le host (v{})";
inline constexpr const char* kTicketRefused =
    "le host a refusé le ticket de session (horloges désynchronisées ? voir la console du host)";
inline constexpr const char* kDeviceRefused =
    "le host a refusé cet appareil (empreinte {}). Sur le host, ouvrir l'appairage (Autoriser un "
    "appareil, ou « varnel host-pair »), puis reconnecter.";

// Silence.
inline constexpr const char* kSilentHost = "plus de nouvelles du host, nouvelle connexion…";

// Bandwidth test.
inline constexpr const char* kProbeStarting = "test de débit…";
// The age as the host's line and the Flux page tell it ("il y a 6 min", "à
// l'instant"), so that one measurement reads the same everywhere.
inline constexpr const char* kProbeCached = "débit mesuré {} : {:.0f} Mbit/s utilisables (test sauté)";
inline constexpr const char* kProbeNoAnswer = "test de débit : pas de réponse du host, débit fixé par le host";
inline constexpr const char* kProbeNoMeasure = "test de débit : aucune mesure, débit fixé par le host";
inline constexpr const char* kProbeMeasured =
    "débit mesuré : {:.0f} Mbit/s utilisables (paliers en Mbit/s : {}) en {} ms";
inline constexpr const char* kStepPassed = "✓";
inline constexpr const char* kStepFailed = "✗";
inline constexpr const char* kProbeNotRemembered = "débit mesuré non mémorisé";

// Profile record of where the measurement was taken.
inline constexpr const char* kPathRelay = "relais";
inline constexpr const char* kPathDirect = "direct";

}  // namespace varnel::client::net_rules::texts
