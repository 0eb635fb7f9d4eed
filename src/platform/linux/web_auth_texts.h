// What the sign-in sheet replies when it gives no callback URL, and what
// its callback program says.
#pragma once

namespace varnel::platform::web_auth_texts {

inline constexpr const char* kCancelled = "connexion annulée";
inline constexpr const char* kInterrupted = "connexion interrompue";
inline constexpr const char* kBadUrl = "adresse invalide";
inline constexpr const char* kNotOpened = "la feuille de connexion n'a pas pu s'ouvrir";
// kNotOpened, then why the launcher failed.
inline constexpr const char* kNotOpenedBecause = "{} : {}";
inline constexpr const char* kLauncherNotFound = "{} introuvable";
inline constexpr const char* kLauncherEnded = "{} a échoué (statut {})";
inline constexpr const char* kLauncherNoThread = "{} impossible à lancer";

// The socket's folder: its path, then what is wrong with it.
inline constexpr const char* kUnsafeFolder =
    "le dossier {} n'est pas sûr ({}) : supprimez-le, ou faites-le supprimer par son propriétaire, puis recommencez";
inline constexpr const char* kFolderIsLink = "lien symbolique";
inline constexpr const char* kFolderIsNoFolder = "pas un dossier";
inline constexpr const char* kFolderOfAnother = "propriétaire : un autre utilisateur";
inline constexpr const char* kFolderOpen = "ouvert aux autres utilisateurs";
inline constexpr const char* kFolderFailed = "dossier {} impossible à créer : {}";

inline constexpr const char* kNoClient = "aucune connexion en attente sur {}";
// Between the places of kNoClient when there are several.
inline constexpr const char* kNorOn = " ni sur ";

// Log lines of the launcher.
inline constexpr const char* kLauncherMissing = "navigateur : {} introuvable";
inline constexpr const char* kLauncherFailed = "navigateur : {} a échoué (statut {})";

}  // namespace varnel::platform::web_auth_texts
