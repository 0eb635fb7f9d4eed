// What the session's network side says, in one place.
#pragma once

namespace varnel::client::texts {

inline constexpr const char* kHandshakeImpossible = "handshake impossible : {}";
inline constexpr const char* kRandomFailed = "aléa système : {}";
// Logged once per session and address family.
inline constexpr const char* kQosMarked = "paquets marqués (DSCP) dest={} class={}";
// Marking and refusal name the destination through the same "dest={}" field, but a refusal has no
// class field. It takes one argument where kQosMarked takes two.
inline constexpr const char* kQosRefused = "marquage DSCP refusé dest={}";

// The network thread.
inline constexpr const char* kEstablished = "connexion chiffrée établie (session {:016x})";
// kBadHandshakeAnswer and kReceiveFailed have no placeholder. A cause has to be joined to them by
// the code that reports it, unlike kHandshakeImpossible, which has a field for it.
inline constexpr const char* kBadHandshakeAnswer = "réponse de handshake invalide";
inline constexpr const char* kReceiveFailed = "réception UDP";
inline constexpr const char* kStreamConfig = "flux : {}x{} {} img/s, {} Mbit/s";
inline constexpr const char* kIntraRefresh = "intra-refresh : pertes effacées en {} images";
inline constexpr const char* kTakenOver = "session reprise par {}";
// Fits the field of kTakenOver: "session reprise par un autre appareil".
inline constexpr const char* kAnotherDevice = "un autre appareil";

// The statistics report.
// Fixed decimals are written with the "f" type: without it the precision
// counts significant digits. The display-pacing line's decimals come
// written (core::fixed): the console and the host read them with a point,
// the Debug page with a comma.
inline constexpr const char* kModePaced = "calé sur l'écran";
inline constexpr const char* kModeOnArrival = "à l'arrivée";
// Sixteen fields, filled in order. The {:.0f} ones need floating-point arguments, because fmt
// refuses a precision on an integer; the plain {} ones also take ready-made text. The last field
// touches "ms" with no space, so what goes there must bring its own separator, and an empty text
// leaves no trace.
inline constexpr const char* kPacingLine =
    "{} · écran {:.0f} Hz (max {}) · {:.0f} présentées/s pour {:.0f} arrivées/s · battements : {} sans image neuve, "
    "{} à 1, {} à 2+ · présentation {} ms (max {}) · écart présentations p50 {} p95 {} max {} ms · "
    "écart arrivées p95 {} max {} ms{}";
inline constexpr const char* kPacingNoTick =
    "{} · AUCUN battement de l'écran (max {} Hz ; {}, recréé) · {:.0f} présentées/s pour {:.0f} arrivées/s{}";
// Starts with the separator, as does kFallback, so either can follow a finished line directly, or
// fill a closing {} such as the one in kPacingLine.
inline constexpr const char* kReplaced = " · {} écrasée(s) avant le battement";
inline constexpr const char* kFallback = " · {} présentée(s) en secours";
inline constexpr const char* kOffMainThread = "relevé hors du fil principal";
inline constexpr const char* kLinkFacts = "lien {} · pause {} · horodatage {} · durée {} ms";
inline constexpr const char* kNoLink = "aucun lien";
inline constexpr const char* kAppFacts = "appli {} · fenêtre principale {}";
inline constexpr const char* kAppActive = "active";
inline constexpr const char* kAppInactive = "INACTIVE";
inline constexpr const char* kAppBackground = "arrière-plan";
inline constexpr const char* kAppOther = "?";
inline constexpr const char* kNoWindow = "aucune";
inline constexpr const char* kTwoFacts = "{} · {}";
// The separator comes last here, the reverse of kReplaced: this text goes in front of a line.
inline constexpr const char* kTrialPrefix = "{} · ";
// The first field and the last one touch their neighbours, so a prefix must end with its separator
// and a suffix must start with one. The latency and decoding fields are plain {}, which lets them
// take text already written with kTimes or kNoTimes.
inline constexpr const char* kSummary =
    "{}{:.0f} img/s présentées · {:.1f} Mbit/s · latence capture→écran {} ms · décodage {} ms · RTT {:.1f} ms · "
    "paquets perdus {} sur {} · images perdues {}{}";
inline constexpr const char* kSummaryPacing = " · affichage : {}";
inline constexpr const char* kNoFocus = " · SANS FOCUS (entrées coupées)";
// One value, then a range in brackets: 12.34, 10 and 15.08 give "12.3 (10.0–15.1)". The unit is
// left to the surrounding text.
inline constexpr const char* kTimes = "{:.1f} ({:.1f}–{:.1f})";
inline constexpr const char* kNoTimes = "-";
inline constexpr const char* kPacingConsole = "affichage : {}";
inline constexpr const char* kClientConsole =
    "client : {:.0f} img/s · {:.1f} Mbit/s · latence capture→écran {} ms · décodage {} ms · RTT {:.1f} ms · "
    "images perdues {} (dont décodées en partie {}) · fragments réparés {}";
inline constexpr const char* kAudioConsole =
    "audio : reçues {} · jouées {} · tampon {} ms (cible {} ms) · masquées {} · réparées {} · en retard {} · "
    "sautées {} · silence en sortie {} ms (rafales de {} ms)";

// The overlay's actions on the console.
inline constexpr const char* kMenuConfig = "menu : réglage demandé {}\n";
// Debug log of an overlay pass that changed, before its fields.
inline constexpr const char* kMenuPass = "menu : passe";
// The texts of this group that are whole messages end with their own line break, so the code
// printing them must not add another.
inline constexpr const char* kMenuAddDisplay = "menu : écran virtuel {} demandé au host\n";
inline constexpr const char* kMenuRemoveDisplay = "menu : retrait de l'écran {} demandé au host\n";
inline constexpr const char* kMenuRetest = "menu : test de débit relancé\n";
inline constexpr const char* kMenuLevel = "menu : réglages {}\n";
// This text and the next two complete kMenuLevel's "réglages {}", which is why they start with a
// plural adjective and carry no line break.
inline constexpr const char* kLevelSimple = "simples (résolution de l'appareil)";
inline constexpr const char* kLevelDevice = "avancés, de l'appareil";
inline constexpr const char* kLevelHost = "avancés, propres à ce host";

// Path switching of a brokered session.
inline constexpr const char* kPathToRelay = "chemin direct perdu : bascule sur le relais";
inline constexpr const char* kPathToDirect = "chemin direct rétabli : retour en direct";
inline constexpr const char* kRelayForced = "relais imposé par un administrateur";
// Unlike kRandomFailed, it has no field for the cause.
inline constexpr const char* kRandomFatal = "aléa système";

}  // namespace varnel::client::texts
