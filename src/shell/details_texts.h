// The texts of the host-details modal, of the wake panel and of the wake
// bar: what a person reads about one host.
#pragma once

namespace varnel::shell::texts {

// The wake panel: its title, the text of a host that never told, the rows,
// the chips and the note under the rows.
inline constexpr const char* kWakePanel = "Réveil à distance";
inline constexpr const char* kWakeUnannounced =
    "Pas encore annoncé : le host l'indique à sa prochaine mise en ligne (version récente de Varnel).";
inline constexpr const char* kNicsRow = "Cartes";
inline constexpr const char* kNoNic = "aucune carte active";
inline constexpr const char* kMagicPacketRow = "Paquet magique";
inline constexpr const char* kFastStartupRow = "Démarrage rapide";
inline constexpr const char* kEnabled = "activé";
inline constexpr const char* kDisabled = "désactivé";
inline constexpr const char* kUnknown = "inconnu";
inline constexpr const char* kFastStartupOn = "actif : réveil après arrêt incertain";
inline constexpr const char* kWakeNote =
    "Le réveil part d'un appareil connecté sur le réseau du host, ou du serveur. Le BIOS doit aussi autoriser le "
    "réveil par le réseau.";

// The wake bar's stage texts, and its label: the stage's text and the
// seconds elapsed.
inline constexpr const char* kWakeSent = "Paquet de réveil envoyé, démarrage du host…";
inline constexpr const char* kWakeConnected = "Host joint, démarrage de Varnel…";
inline constexpr const char* kWakeReady = "Host prêt.";
inline constexpr const char* kWakeBarLabel = "{} {:.0f} s";

// The modal's header: the owner and the state, the close button's hover
// text; the actions and the power button's hover text.
inline constexpr const char* kOwnerLine = "{} · {}";
inline constexpr const char* kOnline = "en ligne";
inline constexpr const char* kOffline = "hors ligne";
inline constexpr const char* kClose = "Fermer";
inline constexpr const char* kConnectHost = "Se connecter";
inline constexpr const char* kWakeHost = "Réveiller";
inline constexpr const char* kPowerOff = "Éteindre";
inline constexpr const char* kConfirmPowerOff = "Confirmer l'arrêt";
inline constexpr const char* kPowerOffHover = "Arrêt complet du host ; il peut ensuite être réveillé à distance";

// The facts: hardware, graphics cards, last session.
inline constexpr const char* kHardwarePanel = "Matériel";
inline constexpr const char* kHardwareUnknown = "Inconnu : il s'affiche après une première session avec ce host.";
inline constexpr const char* kCpuRow = "Processeur";
inline constexpr const char* kCpuValue = "{} · {} threads";
inline constexpr const char* kMemoryRow = "Mémoire";
inline constexpr const char* kMegabytes = "{} Mo";
inline constexpr const char* kGigabytes = "{:.0f} Go";
inline constexpr const char* kSystemRow = "Système";
inline constexpr const char* kRunAsRow = "Lancé en";
inline constexpr const char* kGpuPanel = "Cartes graphiques";
inline constexpr const char* kStreamGpu = "carte du flux";
inline constexpr const char* kEncodingRow = "Encodage";
inline constexpr const char* kH264 = "H.264";
inline constexpr const char* kH265 = "H.265";
inline constexpr const char* kAv1 = "AV1";
inline constexpr const char* kChroma444 = "4:4:4";
inline constexpr const char* kLastSessionPanel = "Dernière session";
inline constexpr const char* kConnectionRow = "Connexion";
inline constexpr const char* kNeverHere = "jamais depuis cet appareil";
inline constexpr const char* kMeasuredRow = "Débit mesuré";
inline constexpr const char* kMeasuredRate = "{:.0f} Mbit/s ({}, {})";

// The host's own settings.
inline constexpr const char* kHostStream = "Flux pour ce host";
inline constexpr const char* kOwnSettings = "Réglages propres à ce host";
inline constexpr const char* kOwnSaved = "Enregistré pour ce host ; aussi modifiable dans le menu du flux.";
inline constexpr const char* kDeviceSettings =
    "Réglages de cet appareil (Compte et réglages → Flux), les mêmes pour tous les hosts.";

}  // namespace varnel::shell::texts
