// Every text the macros log, in one place.
#pragma once

namespace varnel::overlay::macros::texts {

inline constexpr const char* kNotSaved = "macros non enregistrées";
inline constexpr const char* kReceived = "macros reçues du serveur";
inline constexpr const char* kSyncFailed = "macros : synchronisation impossible";
inline constexpr const char* kRepeatedConflicts = "macros : écritures concurrentes répétées";
inline constexpr const char* kRemoteNotAList = "macros du serveur refusées : « macros » n'est pas une liste";
inline constexpr const char* kRemoteNoMacro = "macros du serveur refusées : aucune des {} n'est lisible";
inline constexpr const char* kKeptUnread = "macros illisibles gardées telles quelles";
// Past what the file's reader takes: the file is never written so.
inline constexpr const char* kFileTooLarge = "macros.json dépasserait {} octets";
inline constexpr const char* kFileTooDeep = "macros.json dépasserait {} niveaux d'imbrication";
// A server document or a push that would not fit; the cause follows.
inline constexpr const char* kRemoteRefused = "macros du serveur refusées";
inline constexpr const char* kNotSent = "macros non envoyées";
inline constexpr const char* kPushTooLarge = "le document dépasserait {} octets, plus qu'une réponse du serveur n'en porte";
inline constexpr const char* kThreadNotStarted = "macros : fil de synchronisation non lancé";
// Saves are then written by the thread that makes them.
inline constexpr const char* kWriterNotStarted = "macros : fil d'enregistrement non lancé";
// The lock file is a name anything may stand at: "{path} inutilisable
// ({why})", and the data directory is locked instead.
inline constexpr const char* kLockFileUnusable = "{} inutilisable ({}) : le verrou des macros est pris sur le dossier des données";
inline constexpr const char* kNotARegularFile = "ce n'est pas un fichier ordinaire";
inline constexpr const char* kALink = "c'est un lien symbolique";
// Shown while another process holds the lock past what a save waits for.
inline constexpr const char* kLockHeldElsewhere =
    "macros pas encore enregistrées : un autre processus tient le verrou de macros.json ; nouvel essai dans un instant";
// A pass that could not have the lock.
inline constexpr const char* kSyncLockBusy = "macros.json verrouillé par un autre processus";
// A state that no write could take waits beside the file: where, then
// why; while the process runs, then at its exit.
inline constexpr const char* kSetAsideMeanwhile =
    "macros mises de côté dans {} : {} ; elles y restent jusqu'à ce que macros.json les prenne";
inline constexpr const char* kSetAside = "macros mises de côté dans {} : {} ; le prochain lancement les reprendra";
// A file system on which this process cannot hold its set-aside file: set
// aside only at the exit.
inline constexpr const char* kAsideNotHeld = "{} : verrou impossible sur ce système de fichiers";
inline constexpr const char* kLockWasHeld = "un autre processus tenait le verrou de macros.json";
inline constexpr const char* kNoWriteTookThem = "aucune écriture de macros.json ne les a prises";
// Neither the file nor a file beside it could take them; the cause follows.
inline constexpr const char* kLostAtExit = "macros perdues à la fermeture : ni macros.json ni un fichier à côté n'a pu les recevoir";
inline constexpr const char* kTakenBack = "macros mises de côté reprises de {}";
// A set-aside file that does not read, said once per process and left as
// it is; the file's name and the cause follow.
inline constexpr const char* kAsideUnreadable = "macros mises de côté illisibles, fichier laissé tel quel";
inline constexpr const char* kAsideNotAnObject = "le contenu n'est pas un objet";
inline constexpr const char* kAsideBadBase = "« base » n'est pas une liste d'entiers";
inline constexpr const char* kAsideNoFile = "« file » manque";
inline constexpr const char* kAsideNameTaken = "{} : nom déjà pris";
// At the exit, when the newest state could not be set aside but an
// earlier one of this process was: where it stays.
inline constexpr const char* kEarlierKept = "un état antérieur reste dans {}";
// The request path, also the context word of its errors.
inline constexpr const char* kMacrosPath = "/api/v1/agent/macros";
// The name of a kept recording.
inline constexpr const char* kRecordingName = "Enregistrement {}";
// A macro's name made free again when another device gave it to a macro
// of its own meanwhile: the name, then the first free number from 2.
inline constexpr const char* kNumberedName = "{} ({})";

}  // namespace varnel::overlay::macros::texts
