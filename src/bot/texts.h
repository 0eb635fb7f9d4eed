// The bot's own texts, in one place.
#pragma once

namespace varnel::bot::texts {

inline constexpr const char* kStarted = "« {} » démarré (Ctrl+Alt+Maj+B : pause ou reprise)";
inline constexpr const char* kFinished = "recette terminée";
inline constexpr const char* kFailed = "erreur : {}";
inline constexpr const char* kStoppedLog = "bot arrêté";
inline constexpr const char* kPaused = "en pause";
inline constexpr const char* kResumed = "reprise";
inline constexpr const char* kConsoleHint = "tape une consigne puis Entrée (ex. « arrose les cultures »)";
inline constexpr const char* kInstructionEcho = "> {}";
// Ends a log line cut at its bound.
inline constexpr const char* kCutMark = "…";
inline constexpr const char* kGesturesShown = "gestes montrés : {}";
inline constexpr const char* kNoGestures = "aucun geste montré (Macros : enregistre une macro à la manette)";
inline constexpr const char* kRecipeUnreadable = "recette {} : {}";
// Past kMaxRecipeBytes, with the bound in MiB.
inline constexpr const char* kRecipeTooLarge = "fichier de plus de {} Mio";
inline constexpr const char* kRecipeNotFound = "recette du bot introuvable : {}";
inline constexpr const char* kAbandoned = "recette « {} » abandonnée : toujours en cours {} s après l'arrêt";

// Script errors and lines.
inline constexpr const char* kStopped = "bot arrêté";
inline constexpr const char* kUnknownButton = "bouton inconnu : {}";
inline constexpr const char* kUnknownGesture = "geste inconnu : {}";
inline constexpr const char* kGesturePlayed = "geste « {} » ({} ms)";
inline constexpr const char* kNoFrame = "pas d'image du flux depuis {} s";
inline constexpr const char* kOutOfMemory = "mémoire de la recette épuisée (limite de {} Mio)";
inline constexpr const char* kImageSaved = "image enregistrée dans {}";
inline constexpr const char* kBadName = "nom d'image refusé : {}";
inline constexpr const char* kBadArguments = "{} : arguments invalides ({})";
inline constexpr const char* kReadOnly = "Image : propriété en lecture seule : {}";
inline constexpr const char* kInternal = "{} : erreur interne : {}";

// Reading a picture file (a template): the file first, the system's or the
// PNG reader's own text kept as the cause.
inline constexpr const char* kPictureMissing = "{} : fichier introuvable";
inline constexpr const char* kPictureForbidden = "{} : accès refusé";
inline constexpr const char* kPictureUnreadable = "{} : lecture impossible";
// A pipe, a device, a socket or a folder where a recipe names a file.
inline constexpr const char* kNotRegularShort = "ce n'est pas un fichier ordinaire";
inline constexpr const char* kNotRegularFile = "{} : ce n'est pas un fichier ordinaire";
inline constexpr const char* kNotPng = "{} : ce n'est pas un fichier PNG";
inline constexpr const char* kPngDamaged = "{} : PNG endommagé ou incomplet";
inline constexpr const char* kPngTooLarge = "{} : PNG trop grand : {}x{} (au plus {} Mio décodés)";

// The vision model.
inline constexpr const char* kModelUnreachable = "modèle injoignable ({}) : {}";
inline constexpr const char* kModelInClear =
    "adresse du modèle en clair refusée : {} (hors de cet appareil, le modèle doit être en https)";
inline constexpr const char* kModelUnreadable = "réponse du modèle illisible (HTTP {}) : {}";
inline constexpr const char* kModelNotJson = "réponse du modèle illisible (HTTP {}) : {} : {}";
inline constexpr const char* kModelStatus = "modèle : HTTP {} : {}";
inline constexpr const char* kModelNoText = "réponse du modèle sans texte : {}";
// Why the body could not be read: past the bytes the client reads, or cut
// off. The HTTP library's and the JSON reader's own texts, in English, go
// to the debug log under these lines (the address; the status).
inline constexpr const char* kModelTooLong = "réponse trop volumineuse (plus de {} octets)";
inline constexpr const char* kModelCutOff = "réponse incomplète (connexion coupée avant la fin)";
inline constexpr const char* kModelRequestLog = "requête au modèle {}";
inline constexpr const char* kModelNotJsonLog = "réponse du modèle hors JSON (HTTP {})";
inline constexpr const char* kRequestInterrupted = "requête interrompue";
inline constexpr const char* kRequestTooLarge = "question au modèle trop volumineuse (plus de {} Mio à envoyer)";
inline constexpr const char* kNoJsonInAnswer = "bot : réponse sans JSON";

// The capture recorder.
inline constexpr const char* kRecording = "enregistrement du bot dans {}\n";
inline constexpr const char* kPictureNotSaved = "image du bot non enregistrée";

}  // namespace varnel::bot::texts
