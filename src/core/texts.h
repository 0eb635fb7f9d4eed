// The texts of the core that reach the user: the system's errors in French
// and the contexts of the file helpers.
#pragma once

#include <cerrno>
#include <utility>

namespace varnel::core::texts {

// The system's common failures, by errno. The one of a file that cannot be
// written, read or created is what the user most often meets ("écriture de
// <file> : plus de place sur le disque"); those of the network follow.
inline constexpr std::pair<int, const char*> kSystemErrors[] = {
    {ENOSPC, "plus de place sur le disque"},
    {EDQUOT, "quota de disque dépassé"},
    {EROFS, "système de fichiers en lecture seule"},
    {EACCES, "permission refusée"},
    {EPERM, "permission refusée"},
    {EIO, "erreur d'entrée-sortie"},
    {ENOENT, "fichier ou dossier introuvable"},
    {ENOTDIR, "un élément du chemin n'est pas un dossier"},
    {EISDIR, "c'est un dossier"},
    {EEXIST, "le fichier existe déjà"},
    {ENOTEMPTY, "dossier non vide"},
    {EFBIG, "fichier trop volumineux"},
    {ENAMETOOLONG, "nom de fichier trop long"},
    {ELOOP, "trop de liens symboliques"},
    {EMFILE, "trop de fichiers ouverts par le programme"},
    {ENFILE, "trop de fichiers ouverts sur le système"},
    {ENOMEM, "mémoire insuffisante"},
    {EBUSY, "ressource occupée"},
    {EAGAIN, "ressource momentanément indisponible"},
    {EINVAL, "argument invalide"},
    {ERANGE, "valeur hors limites"},
    {ECONNREFUSED, "connexion refusée"},
    {ECONNRESET, "connexion réinitialisée par le correspondant"},
    {ECONNABORTED, "connexion abandonnée"},
    {EPIPE, "connexion ou tube fermé à l'autre bout"},
    {ETIMEDOUT, "délai d'attente dépassé"},
    {EHOSTUNREACH, "hôte injoignable"},
    {ENETUNREACH, "réseau injoignable"},
    {ENETDOWN, "réseau hors service"},
    {EADDRINUSE, "adresse déjà utilisée"},
    {EADDRNOTAVAIL, "adresse indisponible sur cet appareil"},
    {EAFNOSUPPORT, "famille d'adresses non prise en charge"},
    {EMSGSIZE, "message trop long"},
    {ENOBUFS, "plus de mémoire tampon disponible"},
};
// Any other errno: its number, and its symbolic name where the system
// knows one.
inline constexpr const char* kSystemErrorNamed = "erreur système {} ({})";
inline constexpr const char* kSystemError = "erreur système {}";

// The file helpers' contexts: the path of the file, and for a renaming the
// new name too.
inline constexpr const char* kWriting = "écriture de {}";
inline constexpr const char* kReading = "lecture de {}";
inline constexpr const char* kRenaming = "renommage de {} en {}";
inline constexpr const char* kTooBig = "fichier de plus de {} octets";

}  // namespace varnel::core::texts
