// Every text the account-server client can show or print, in one place.
#pragma once

namespace varnel::server::texts {

// Reading an answer. The first placeholder is the context word of the
// request ("connexion", a request path, ...).
inline constexpr const char* kUnreachable = "{} : serveur injoignable";
// An error status: the server's message and the code; the status alone
// ("404 (introuvable)"); the status of an answer that is no JSON at all.
inline constexpr const char* kErrorStatus = "{} : {} (erreur {})";
inline constexpr const char* kErrorStatusBare = "{} : erreur {}";
inline constexpr const char* kErrorStatusForeign = "{} : erreur {} : la réponse ne vient pas d'un serveur Varnel";
// A 2xx (or 409) answer that is not the record asked for; the reader's own
// words, in English and quoting the body, go to the debug log only.
inline constexpr const char* kUnexpected =
    "{} : réponse inattendue (page de connexion du SSO ? les chemins /api/v1/* et /ws/agent doivent être exemptés)";
inline constexpr const char* kUnexpectedConflict = "{} : réponse inattendue";
// An answer whose body could not be read whole: past the size the client
// reads (in Mio), or cut off before its end.
inline constexpr const char* kAnswerTooLong = "{} : réponse trop volumineuse (plus de {} Mio, au-delà de ce que Varnel lit)";
inline constexpr const char* kAnswerCutOff = "{} : réponse incomplète (connexion coupée avant la fin)";
// Debug log lines: the reader's error about an answer that is not the
// record, and the start of an error answer's body that is not the server's
// JSON (its status).
inline constexpr const char* kUnexpectedLog = "{} : réponse inattendue";
inline constexpr const char* kForeignBodyLog = "{} : réponse {} hors JSON";

// What kept a request from getting an answer, after "serveur injoignable".
inline constexpr const char* kCannotConnect = "connexion impossible";
inline constexpr const char* kTimedOut = "délai d'attente dépassé";
inline constexpr const char* kNameNotFound = "nom de serveur introuvable";
inline constexpr const char* kTlsRefused = "connexion sécurisée (TLS) refusée";
inline constexpr const char* kBadAddress = "adresse invalide";
inline constexpr const char* kInterrupted = "connexion interrompue";
inline constexpr const char* kNetworkError = "erreur réseau";
// Logged with libcurl's own text: the address asked for (without secrets).
inline constexpr const char* kRequestFailed = "requête {}";

// The HTTP agent itself failing, before any request leaves.
inline constexpr const char* kHttpInit = "libcurl : initialisation impossible";
inline constexpr const char* kHttpMemory = "libcurl : mémoire insuffisante";

// Context words of the requests.
inline constexpr const char* kCtxLogin = "connexion";
inline constexpr const char* kCtxRefresh = "rafraîchissement de session";
inline constexpr const char* kCtxEnroll = "inscription de l'appareil";

// Account file.
inline constexpr const char* kNoAccount = "aucun compte Varnel : lancer d'abord « varnel login <utilisateur> »";
inline constexpr const char* kAccountUnreadable = "{} illisible";

// Session and token refresh.
inline constexpr const char* kOpening = "ouverture de {}";
inline constexpr const char* kLocking = "verrou de {}";
inline constexpr const char* kNoSession = "session absente : relancer « varnel login »";
inline constexpr const char* kSessionExpired = "session expirée ou révoquée ? relancer « varnel login »";

// Device signing key.
inline constexpr const char* kRandom = "aléa système : {}";
inline constexpr const char* kCorrupt = "{} corrompu";

// Login sequence.
inline constexpr const char* kNoRefreshToken = "le serveur n'a pas délivré de jeton de rafraîchissement";
inline constexpr const char* kReEnrolling = "appareil {} révoqué sur le serveur : nouvelle inscription";
// What the server says of a device it no longer accepts.
inline constexpr const char* kDeviceRevoked = "appareil révoqué";
inline constexpr const char* kDeviceUnknown = "appareil inconnu";

// WebSocket client.
inline constexpr const char* kWsBadUrl = "adresse WebSocket invalide : {}";
inline constexpr const char* kWsTooManyRedirects = "plus de {} redirections";
inline constexpr const char* kWsBadRedirect = "redirection sans adresse valable";
inline constexpr const char* kWsClearRedirect = "redirection de wss vers ws refusée : {}";
inline constexpr const char* kWsRefused = "le serveur a répondu {}";
inline constexpr const char* kWsNoSubprotocol = "le serveur n'a pas choisi le sous-protocole {}";
inline constexpr const char* kWsOpenTimeout = "pas de réponse en {} s";
inline constexpr const char* kWsWriteTimeout = "envoi bloqué";
inline constexpr const char* kWsTls = "TLS : {}";
inline constexpr const char* kWsTlsVerify = "TLS : certificat refusé : {}";
// Logged with its cause when the connection fails.
inline constexpr const char* kWsFailed = "WebSocket";

// Signalling channel.
inline constexpr const char* kSignalConnecting = "connexion à {}";
inline constexpr const char* kSignalRefused = "refusé : {}";
inline constexpr const char* kSignalNoHelloOk = "pas de hello.ok";
inline constexpr const char* kSignalClosedByServer = "fermée par le serveur";
inline constexpr const char* kSignalTooBig = "message du serveur de plus de {} octets refusé";
inline constexpr const char* kSignalReconnect = "reconnexion demandée";
inline constexpr const char* kSignalNoAnswer = "signalisation : pas de réponse du serveur";
inline constexpr const char* kSignalEnded = "signalisation : {}";
inline constexpr const char* kSignalUnexpected = "signalisation : message inattendu {}";

// Single sign-on.
inline constexpr const char* kCtxAuthConfig = "configuration du serveur";
inline constexpr const char* kCtxDiscovery = "découverte OIDC";
inline constexpr const char* kCtxSsoToken = "jeton SSO";
inline constexpr const char* kCtxSsoExchange = "échange SSO";
inline constexpr const char* kCtxAccount = "compte";
inline constexpr const char* kNoSso =
    "le serveur {} n'a pas de SSO configuré : utiliser « varnel login <utilisateur> »";
inline constexpr const char* kSsoNoReturn = "pas de retour de la connexion après {} s";
inline constexpr const char* kSsoOtherState = "retour de connexion inattendu (state différent)";
inline constexpr const char* kSsoRefused = "le fournisseur SSO a refusé la connexion : {} {}";
inline constexpr const char* kSsoNoCode = "retour sans code d'autorisation";
inline constexpr const char* kSsoClearEndpoint =
    "adresse SSO en clair refusée : {} (le serveur de comptes est en https, le SSO doit l'être aussi)";

}  // namespace varnel::server::texts
