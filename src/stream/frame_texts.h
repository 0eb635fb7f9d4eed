// What frame handling and the pacing step say, in one place.
#pragma once

namespace varnel::client::frame_texts {

// An error that ends the stream, on standard error.
inline constexpr const char* kStreamError = "erreur : {}";

// The main decoder: its name, as the decoder back-end gives it, and whether
// it decodes in hardware.
inline constexpr const char* kDecoderLine = "décodeur « {} » (matériel : {})";
inline constexpr const char* kYes = "oui";
inline constexpr const char* kNo = "non";

// Extra display windows.
inline constexpr const char* kExtraTitle = "Varnel — écran{} — {}x{} {} img/s";
inline constexpr const char* kExtraLabel = " {}";
inline constexpr const char* kExtraWindowLine = "fenêtre de l'écran{} du host : {}x{}";
inline constexpr const char* kExtraNotOpened = "fenêtre du flux en plus non ouverte";
inline constexpr const char* kExtraDecodeError = "erreur de décodage (flux en plus)";

// The host's displays.
inline constexpr const char* kDisplayLabel = "{} : {}x{}{}{}";
inline constexpr const char* kVirtual = " virtuel";
inline constexpr const char* kShared = " (partagé)";
inline constexpr const char* kDisplaysLine = "écrans du host : {} — Ctrl+Alt+Maj+E ou Ctrl+Alt+Maj+1 à {} pour changer";

// The host's hardware.
inline constexpr const char* kHostLine = "host : {}";
inline constexpr const char* kCpuLine = "{} ({} threads) · {} de RAM";
inline constexpr const char* kMegabytes = "{} Mo";
inline constexpr const char* kGigabytes = "{:.0f} Go";
inline constexpr const char* kNoHardwareEncoder = "pas d'encodeur matériel";
inline constexpr const char* kHevc444 = "4:4:4";
inline constexpr const char* kStreaming = "utilisée pour le flux";
inline constexpr const char* kRunAs = "lancé en {}";

// Models the host relays for the bot.
inline constexpr const char* kBotModelsLine = "modèles du bot reliés au host : {} (choisi : {})";
inline constexpr const char* kNone = "aucun";

// Decode results of the main stream.
inline constexpr const char* kPartialRefused = "image partielle refusée par le décodeur";
inline constexpr const char* kDecodeErrorWaitKey = "erreur de décodage, attente d'une image clé";

}  // namespace varnel::client::frame_texts
