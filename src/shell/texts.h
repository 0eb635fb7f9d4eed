// Every text of the shell that a person can see: the status, error and
// notice lines, the console lines of the window's and the stream's life, and
// the log lines.
#pragma once

namespace varnel::shell::texts {

// Status lines while a connection is being made; the argument is the direct
// host's name, or the address of the test script's target.
inline constexpr const char* kConnecting = "Connexion à {}…";
inline constexpr const char* kTestConnecting = "Essai : connexion directe à {}…";

// Logged for every tap the test script plays.
inline constexpr const char* kTestTap = "essai : toucher";

// The application window's title.
inline constexpr const char* kWindowTitle = "Varnel";
// On standard error when the first window cannot be attached; the argument
// is the error's full text.
inline constexpr const char* kWindowImpossible = "fenêtre impossible : {}";
// Log label of the window's sizes at attach, and of a frame that could not
// be drawn.
inline constexpr const char* kWindowLog = "fenêtre";
inline constexpr const char* kDrawFailed = "affichage de l'application";

// What the shell puts in a stream's end slot when it ends the stream.
inline constexpr const char* kSessionClosed = "session fermée";
// The error line after a stream that ended with a reason.
inline constexpr const char* kSessionEnded = "Session terminée : {}";
// On standard output when the window goes out of sight during a stream; the
// argument is kResumeLater when the stream will be taken up again.
inline constexpr const char* kBackground = "application en arrière-plan : session fermée{}";
inline constexpr const char* kResumeLater = ", reprise au retour";
// On standard output when the window comes back and a stream is taken up
// again; the argument is the host's name.
inline constexpr const char* kForeground = "retour au premier plan : reprise de la session vers {}";

// Notices of finished jobs: the account's user name, the host's name.
inline constexpr const char* kLoggedIn = "Connecté en tant que {}.";
inline constexpr const char* kPowerOffAsked = "Arrêt de {} demandé.";

// The power-off job: its status line (the host's name) and its failures.
inline constexpr const char* kPoweringOff = "Arrêt de {}…";
inline constexpr const char* kPowerRefused = "arrêt refusé";
inline constexpr const char* kPowerNoAnswer = "pas de réponse du serveur";
// A signalling channel that ended while a job waited; the argument is why.
inline constexpr const char* kSignalGone = "serveur injoignable : {}";
// The reason when the channel's thread went away without saying why.
inline constexpr const char* kSignalStopped = "signalisation interrompue";
// The wake job's failures, and the log line of the magic packets sent.
inline constexpr const char* kWakeNoNews = "Pas de nouvelles du host.";
inline constexpr const char* kWakeRefused = "réveil refusé";
inline constexpr const char* kWakeNotAwake =
    "Le host ne s'est pas réveillé en deux minutes (réveil réseau désactivé dans le BIOS, carte Wi-Fi, ou machine "
    "débranchée ?)";
inline constexpr const char* kMagicSent = "paquet de réveil envoyé à la demande du serveur";

// The login form's check, the sign-in jobs' status lines, the host-list
// job's status line and the sign-out: its notice, and the error of a file
// that could not be deleted (the argument is the file's path).
inline constexpr const char* kNoServer = "Indiquez l'adresse du serveur.";
inline constexpr const char* kNoCredentials = "Identifiant et mot de passe requis.";
inline constexpr const char* kSigningIn = "Connexion…";
inline constexpr const char* kSigningInWeb = "Connexion dans la page web…";
inline constexpr const char* kReadingHosts = "Lecture des hosts…";
inline constexpr const char* kSignedOut = "Déconnecté.";
inline constexpr const char* kRemoveFailed = "suppression de {}";

// The frame: the wide top bar's account line (the user name and the server
// address), the rail's and the compact bar's hover texts, the account
// menu's entries.
inline constexpr const char* kNoServerLine = "sans serveur";
inline constexpr const char* kAccountLine = "{} · {}";
inline constexpr const char* kHostsHover = "Se connecter à un host";
inline constexpr const char* kSettingsHover = "Compte et réglages";
inline constexpr const char* kAccountHover = "Compte";
inline constexpr const char* kRefreshHover = "Actualiser";
inline constexpr const char* kMenuSettings = "Compte et réglages";
inline constexpr const char* kMenuSwitch = "Changer de serveur ou de compte";
inline constexpr const char* kMenuSignOut = "Se déconnecter";

// The login screen.
inline constexpr const char* kLoginTitle = "Connexion";
inline constexpr const char* kLoginIntro =
    "Connectez-vous à votre serveur Varnel, ou continuez sans serveur pour joindre directement un host.";
inline constexpr const char* kServerLabel = "Adresse du serveur";
inline constexpr const char* kServerHint = "https://varnel.exemple.fr";
inline constexpr const char* kUserLabel = "Identifiant";
inline constexpr const char* kUserHint = "prenom.nom";
inline constexpr const char* kPasswordLabel = "Mot de passe";
inline constexpr const char* kPaste = "Coller";
inline constexpr const char* kEditServer = "modifier";
inline constexpr const char* kSignIn = "Se connecter";
inline constexpr const char* kOr = "ou";
inline constexpr const char* kSignInSso = "Connexion SSO";
inline constexpr const char* kWithoutServer = "Continuer sans serveur";
inline constexpr const char* kBackToApp = "Revenir à l'application";

// The key probe: its status line (the address as typed), and its errors
// (the address resolved, then its port).
inline constexpr const char* kProbing = "Recherche de {}…";
inline constexpr const char* kRandomFailed = "aléa système : {}";
inline constexpr const char* kProbeSendFailed = "envoi vers {}";
inline constexpr const char* kProbeNoAnswer =
    "pas de réponse de {} : Varnel n'y partage pas d'écran, ou un pare-feu bloque le port UDP {}";

// The add-host flow's errors and its notice (the host's name).
inline constexpr const char* kBadHostKey = "clé du host invalide (clé base64 de 32\u00A0octets attendue)";
inline constexpr const char* kBlankHostAddress = "adresse du host vide";
inline constexpr const char* kHostAdded = "{} ajouté.";

// The stream settings grid: its drop-downs' labels, then their entries.
inline constexpr const char* kResolutionLabel = "Résolution";
inline constexpr const char* kScaleLabel = "Rendu";
inline constexpr const char* kFpsLabel = "Images/s";
inline constexpr const char* kCodecLabel = "Codec";
inline constexpr const char* kChromaLabel = "Couleurs";
inline constexpr const char* kDepthLabel = "Profondeur";
inline constexpr const char* kRateLabel = "Débit max";
inline constexpr const char* kPriorityLabel = "Débit insuffisant";
inline constexpr const char* kThisScreenSized = "Cet écran ({}x{})";
inline constexpr const char* kThisScreen = "Cet écran";
inline constexpr const char* kNativeSize = "Native du host";
inline constexpr const char* kAutoResolution = "Auto selon le débit";
inline constexpr const char* kFullScale = "100\u00A0% (sans agrandissement)";
inline constexpr const char* kScaled = "{}\u00A0%, agrandi à l'écran";
inline constexpr const char* kAutoFps = "Auto ({} au plus)";
inline constexpr const char* kAuto = "Auto";
inline constexpr const char* kChromaBest = "4:4:4 si disponible";
inline constexpr const char* kEightBits = "8 bits";
inline constexpr const char* kTenBits = "10 bits";
inline constexpr const char* kAutoRate = "Auto (test de débit)";
inline constexpr const char* kRate = "{}\u00A0Mbit/s";
inline constexpr const char* kKeepResolution = "Garder la résolution";
inline constexpr const char* kKeepFrameRate = "Garder la fréquence";

// Updates: the installation's failure here and its context, the notice
// of an installer that asks for confirmation (the version), the log label
// of a failed check.
inline constexpr const char* kNoAutoUpdate = "mises à jour automatiques non prises en charge sur ce système";
inline constexpr const char* kInstallFailed = "installation : {}";
inline constexpr const char* kConfirmInstall = "Version {} prête : confirmez l'installation.";
inline constexpr const char* kUpdateLog = "mise à jour";

// The server section: its heading in both layouts (online count, then the
// number of hosts), its empty state or unread list, and the host cards
// (owner, then the state word), their buttons and chips.
inline constexpr const char* kServerTitle = "Se connecter à un host";
inline constexpr const char* kServerSubtitle = "Les machines partagées auxquelles votre compte a accès.";
inline constexpr const char* kRefresh = "Actualiser";
inline constexpr const char* kHostsLabel = "Hosts";
inline constexpr const char* kOnlineCount = "· {} en ligne sur {}";
inline constexpr const char* kNoServerHost =
    "Aucun host accessible avec ce compte. Un host d'un autre compte n'apparaît que s'il est partagé avec celui-ci "
    "(dashboard, onglet Appareils).";
// In place of the empty state when the last read of the list failed,
// above that read's error.
inline constexpr const char* kHostsUnread = "La liste des hosts n'a pas pu être lue.";
inline constexpr const char* kOwnerLine = "{} · {}";
inline constexpr const char* kOnlineWord = "en ligne";
inline constexpr const char* kOfflineWord = "hors ligne";
inline constexpr const char* kQuickConnect = "Connexion rapide";
inline constexpr const char* kWakeHost = "Réveiller";
inline constexpr const char* kOfflineButton = "Hors ligne";
inline constexpr const char* kDetailsHover = "Détails et réglages de ce host";
inline constexpr const char* kUnknownHardware = "matériel inconnu";

// The hosts view without a server, the direct section and its add-host
// card (the host's name in kHostAnswered).
inline constexpr const char* kServerlessTitle = "Se connecter à un host";
inline constexpr const char* kServerlessSubtitle =
    "Sans serveur : les hosts ajoutés sur cet appareil, joints directement (même réseau, ou port UDP 47800 ouvert).";
inline constexpr const char* kDirectHosts = "Hosts directs";
inline constexpr const char* kAddHost = "Ajouter un host";
inline constexpr const char* kNoDirectHost =
    "Aucun host direct. Sur l'ordinateur à partager, ouvrez Varnel (Partager), puis ajoutez-le ici par son adresse IP.";
inline constexpr const char* kConnect = "Connecter";
inline constexpr const char* kRemove = "Retirer";
inline constexpr const char* kHostAddressLabel = "Adresse du host";
inline constexpr const char* kHostAddressHint = "ex. 192.168.1.20";
inline constexpr const char* kHostAnswered = "{} a répondu. Empreinte de sa clé :";
inline constexpr const char* kCompareFingerprint =
    "Vérifiez qu'elle est identique à celle affichée sur le host (Partager). Sinon, n'ajoutez pas ce host.";
inline constexpr const char* kHostNameLabel = "Nom";
inline constexpr const char* kHostNameHint = "ex. PC du salon";
inline constexpr const char* kSameAdd = "Identique : ajouter";
inline constexpr const char* kCancel = "Annuler";
inline constexpr const char* kProbeNote = "Varnel demande au host sa clé ; vous vérifierez ensuite son empreinte.";
inline constexpr const char* kSearch = "Rechercher";
inline constexpr const char* kTypeKey = "Saisir la clé à la main";
inline constexpr const char* kHostKeyLabel = "Clé du host";
inline constexpr const char* kHostKeyHint = "clé affichée par le host (Partager)";
inline constexpr const char* kAddWithKey = "Ajouter avec cette clé";

// The settings view: its heading, panels, rows and buttons; the stream
// panel's mode, its hover text and the pacing box; the version.
inline constexpr const char* kSettingsTitle = "Compte et réglages";
inline constexpr const char* kSettingsSubtitle = "Compte de cet appareil et version de l'application.";
inline constexpr const char* kAccountPanel = "Compte";
inline constexpr const char* kServerPanel = "Serveur";
inline constexpr const char* kStreamPanel = "Flux";
inline constexpr const char* kApplicationPanel = "Application";
inline constexpr const char* kNoServerExplained =
    "Aucun serveur : connexion directe aux hosts ajoutés sur cet appareil. Un serveur Varnel permet en plus l'accès "
    "hors du réseau local, le réveil à distance et les mises à jour.";
inline constexpr const char* kUserRow = "Utilisateur";
inline constexpr const char* kServerRow = "Serveur";
inline constexpr const char* kDeviceRow = "Appareil";
inline constexpr const char* kVersionRow = "Version";
inline constexpr const char* kVersion = "0.1.262";
inline constexpr const char* kSetUpServer = "Configurer un serveur";
inline constexpr const char* kPrefsIntro =
    "Pour tous les hosts, sauf ceux qui ont leurs propres réglages (mode avancé). Le host ne fait que partager : "
    "c'est cet appareil qui choisit.";
inline constexpr const char* kSimple = "Simple";
inline constexpr const char* kSimpleHover = "La résolution ; le reste selon la connexion et cet écran";
inline constexpr const char* kAdvanced = "Avancé";
// With the screen's refresh rate, when the platform can read it.
inline constexpr const char* kPacing = "Affichage calé sur l'écran";
inline constexpr const char* kPacingAt = "Affichage calé sur l'écran ({}\u00A0Hz)";

// ---- the host-details modal, the wake panel and the wake bar: what a
// person reads about one host.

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
inline constexpr const char* kWakeBarLabel = "{} {:.0f}\u00A0s";

// The modal's header: the close button's hover text (the owner line is
// the cards'); the actions and the power button's hover text.
inline constexpr const char* kClose = "Fermer";
inline constexpr const char* kConnectHost = "Se connecter";
inline constexpr const char* kPowerOff = "Éteindre";
inline constexpr const char* kConfirmPowerOff = "Confirmer l'arrêt";
inline constexpr const char* kPowerOffHover = "Arrêt complet du host ; il peut ensuite être réveillé à distance";

// The facts: hardware, graphics cards, last session.
inline constexpr const char* kHardwarePanel = "Matériel";
inline constexpr const char* kHardwareUnknown = "Inconnu : il s'affiche après une première session avec ce host.";
inline constexpr const char* kCpuRow = "Processeur";
inline constexpr const char* kCpuValue = "{} · {} threads";
inline constexpr const char* kMemoryRow = "Mémoire";
inline constexpr const char* kMegabytes = "{}\u00A0Mo";
inline constexpr const char* kGigabytes = "{:.0f}\u00A0Go";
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
inline constexpr const char* kMeasuredRate = "{:.0f}\u00A0Mbit/s ({}, {})";

// The host's own settings.
inline constexpr const char* kHostStream = "Flux pour ce host";
inline constexpr const char* kOwnSettings = "Réglages propres à ce host";
inline constexpr const char* kOwnSaved = "Enregistré pour ce host ; aussi modifiable dans le menu du flux.";
inline constexpr const char* kDeviceSettings =
    "Réglages de cet appareil (Compte et réglages → Flux), les mêmes pour tous les hosts.";

}  // namespace varnel::shell::texts
