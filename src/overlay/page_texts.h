// The French texts of the HUD, the bandwidth-test bubble and the menu's
// pages, in one place.
#pragma once

#include <array>

namespace varnel::overlay::texts {

// Symbols of these texts beyond the overlay's own, for the glyphs to bake.
inline constexpr const char* kPageSymbols = "✔↙↖↗↘×·–—…✓✗";

namespace probe {
// Both this and the running text take no argument, unlike the measured ones below, which must be
// formatted first.
inline constexpr const char* kNone = "pas de test";
inline constexpr const char* kRunning = "Test de débit…";
inline constexpr const char* kNoAnswer = "Test de débit sans réponse : débit fixé par le host";
inline constexpr const char* kRate = "{}\u00A0Mbit/s";
// The two placeholders touch on purpose. The second takes the age, which brings its own leading
// space, or an empty string when there is none to show.
inline constexpr const char* kMeasured = "Débit mesuré : {}{}";
// With the measurement's age as the host's line tells it ("il y a 6 min").
inline constexpr const char* kAge = " ({})";
// The first placeholder has no unit after it, so the rate must arrive with its own, as `kRate`
// writes it.
inline constexpr const char* kRemembered = "Débit : {} (mesuré {}, test sauté)";
}  // namespace probe

namespace hud {
// Per item, in bit order: its option name, its text and its width sample.
struct Item {
  // The texts hold placeholders while the samples hold zeros in place of digits, so a width can be
  // measured without any figures. A sample must cover the longest usual form: the one for the
  // resolution includes the FSR suffix.
  const char* name;
  const char* text;
  const char* sample;
};
// A row's position is its bit, from 0 for the resolution to 7 for the losses. Inserting or moving
// a row changes the meaning of the bits after it. The rows with {:.0f} need a floating-point
// argument, rounded to a whole number; those with a bare {} take the value as it is given.
inline constexpr std::array<Item, 8> kItems = {{
    {"Résolution", "{}×{}", "0000×0000 · FSR"},
    {"Images/s", "{:.0f}\u00A0img/s", "000\u00A0img/s"},
    {"Débit", "{}\u00A0Mbit/s", "000,0\u00A0Mbit/s"},
    {"Latence", "latence {:.0f}\u00A0ms", "latence 000\u00A0ms"},
    {"RTT", "RTT {}\u00A0ms", "RTT 000,0\u00A0ms"},
    {"Décodage", "décodage {}\u00A0ms", "décodage 00,0\u00A0ms"},
    {"Codec", "{}", "H.265 4:4:4"},
    {"Pertes", "pertes {}", "pertes 0000"},
}};
// Starts with its own separator so that it can be put straight after a size, and an empty string
// can take its place.
inline constexpr const char* kFsr = " · FSR";
// Wraps a codec's name: "H.265" becomes "H.265 4:4:4", which is the width sample of the codec
// item.
inline constexpr const char* k444 = "{} 4:4:4";
inline constexpr const char* kMissing = "–";
}  // namespace hud

namespace stream {
inline constexpr const char* kHost = "Host : {}";
inline constexpr const char* kRetest = "Relancer";
inline constexpr const char* kRetestHover =
    "Nouveau test de débit : la vidéo s'interrompt quelques secondes, puis le flux s'adapte à la mesure";
// The 10 seconds are written by hand and repeat `kRetestSpacing` of the stream page; change them
// together.
inline constexpr const char* kRetestWait = "Un test au plus toutes les 10\u00A0s";
// Takes width, height, frame rate and codec in that order. An unknown frame rate is passed as 0
// and shows as such.
inline constexpr const char* kStream = "Flux : {}x{} · {}\u00A0img/s · {}";
// Takes the reduced aspects joined by commas, the source of the limit, then the rate: "Réduit
// (taille, fréquence) : débit mesuré 12,5 Mbit/s".
inline constexpr const char* kReduced = "Réduit ({}) : {} {}\u00A0Mbit/s";
inline constexpr const char* kSize = "taille";
inline constexpr const char* kFps = "fréquence";
inline constexpr const char* kQuality = "qualité";
// This and the next two name the source of the limit. They are placed right before the rate, so
// their wording must read well with a number after it.
inline constexpr const char* kByChosen = "plafond choisi";
inline constexpr const char* kByMeasured = "débit mesuré";
inline constexpr const char* kByHost = "plafond du host";
inline constexpr const char* kSettings = "Réglages";
inline constexpr const char* kSimple = "simple";
inline constexpr const char* kSimpleHover =
    "Seulement la résolution : fréquence de cet écran, codec, couleurs et débit choisis selon la connexion";
inline constexpr const char* kAdvanced = "avancé";
// The label of a checkbox that appears beside the levels only while the advanced one is chosen.
inline constexpr const char* kPerHost = "propres à ce host";
inline constexpr const char* kPerHostHover = "Décoché : les réglages de cet appareil, les mêmes pour tous les hosts";
inline constexpr const char* kResolution = "Résolution";
inline constexpr const char* kAuto = "Auto (selon le débit)";
inline constexpr const char* kNative = "Native du host";
inline constexpr const char* kThisScreen = "Cet écran ({}x{})";
// Used in place of the text above while the screen's size is unknown, so it has no placeholders.
inline constexpr const char* kThisScreenUnknown = "Cet écran";
inline constexpr const char* kSize2 = "{}x{}";
inline constexpr const char* kDisplay = "Affichage";
// With this screen's refresh rate, when it is known.
inline constexpr const char* kPaced = "calé sur l'écran";
// The variant for a known refresh rate, which fills the placeholder; without one the page takes
// `kPaced` as it is.
inline constexpr const char* kPacedAt = "calé sur l'écran ({}\u00A0Hz)";
inline constexpr const char* kPacedHover =
    "Dernière image présentée à chaque rafraîchissement de l'écran : mouvement régulier. Décoché : "
    "présentée dès son arrivée";
inline constexpr const char* kRender = "Rendu";
// The percent sign stands alone because fmt gives it no special meaning. The sliders' formats are
// printf-style and have to double it.
inline constexpr const char* kPercent = "{}\u00A0%";
inline constexpr const char* kRenderHover =
    "Taille du flux par rapport à la résolution choisie ; l'image est agrandie à l'écran (FSR). Flux plus léger, "
    "moins de défauts de compression à débit égal";
// Explains why the render scale is disabled. It quotes two entries of the resolution combo, "Cet
// écran" and 1920x1080, and should follow if those change.
inline constexpr const char* kRenderOff =
    "Choisissez une résolution fixe (Cet écran, 1920x1080…) : l'auto baisse déjà la taille du flux selon le débit, "
    "et la native dépend du host";
inline constexpr const char* kUpscale = "Agrandissement";
// The same word as `kSimple`; the page pushes an ID around these choices to tell them apart.
inline constexpr const char* kUpSimple = "simple";
inline constexpr const char* kUpSimpleHover = "Agrandissement bilinéaire, sans accentuation";
inline constexpr const char* kUpSoft = "FSR doux";
inline constexpr const char* kUpSoftHover = "AMD FSR 1, accentuation légère";
inline constexpr const char* kUpSharp = "FSR net";
inline constexpr const char* kUpSharpHover =
    "AMD FSR 1, accentuation forte : à bas débit, elle accentue aussi les défauts de la vidéo compressée (petits "
    "carrés, contours qui bavent)";
// Four numbers, the video's size then the size it is placed at, and a suffix with no space before
// it: "1280×720 agrandi à 1920×1080 · FSR". The suffix is empty when the simple filter is chosen.
inline constexpr const char* kEnlarged = "{}×{} agrandi à {}×{}{}";
// Takes the place of the sizes above when the picture is not placed larger than the video.
inline constexpr const char* kUseless = "Inutile à 100\u00A0% : choisissez un rendu plus petit";
inline constexpr const char* kFpsRow = "Images/s";
// The placeholder takes the page's ceiling, so with 60 it reads "Auto (60 au plus)".
inline constexpr const char* kFpsAuto = "Auto ({} au plus)";
inline constexpr const char* kBitrate = "Débit max";
inline constexpr const char* kBitrateAuto = "auto";
inline constexpr const char* kMbps = "\u00A0Mbit/s";
inline constexpr const char* kCodec = "Codec";
// The index is the codec number stored in the selection and cast to the protocol's enum when sent,
// so the order is fixed: choosing "H.265 (HEVC)" sends 2. The page also tests AV1 by its number,
// 3.
inline constexpr std::array<const char*, 4> kCodecs = {"Auto", "H.264", "H.265 (HEVC)", "AV1"};
inline constexpr const char* kColours = "Couleurs";
inline constexpr const char* k444Box = "4:4:4 (texte net, HEVC)";
inline constexpr const char* k444Hover =
    "Couleurs à pleine résolution : texte et traits fins sans bavure, débit un peu plus élevé ; H.265 imposé";
// Shown when the host offers 4:4:4 but this device cannot decode it. If both are lacking, the
// host's reason below is the one given.
inline constexpr const char* k444NoDecode = "Indisponible : le GPU de ce PC ne décode pas le HEVC 4:4:4";
inline constexpr const char* k444NoHost = "Indisponible : le host n'a pas de GPU NVIDIA capable d'encoder en 4:4:4";
// Put beside the box in blue while the figures report 4:4:4 in the stream, whatever the box itself
// says.
inline constexpr const char* kActive = "actif";
inline constexpr const char* kDepth = "Profondeur";
inline constexpr const char* kTenBit = "10 bits (dégradés sans bandes)";
inline constexpr const char* kTenBitHover =
    "Moins de bandes dans les dégradés et les fonds sombres, même débit ; H.265 ou AV1, host NVIDIA, sans le 4:4:4";
inline constexpr const char* kTenBitOff = "Indisponible : ce client ne décode pas le 10 bits";
inline constexpr const char* kShort = "Débit insuffisant";
// Chosen while `fps_first` is false; sent to the host as priority 1, and `kKeepFps` as priority 0.
inline constexpr const char* kKeepSize = "garder la résolution";
inline constexpr const char* kKeepSizeHover = "La fréquence baisse (60, puis 30\u00A0img/s) avant la taille";
inline constexpr const char* kKeepFps = "garder la fréquence";
inline constexpr const char* kKeepFpsHover = "La taille baisse avant la fréquence";
inline constexpr const char* kEncoder = "Encodeur";
inline constexpr const char* kEncoderHover = "Encodeur du host pour ce flux (codec, échantillonnage, profondeur)";
inline constexpr const char* kVolume = "Volume";
// Names what the click will do, not the present state, so it appears while the sound is on and
// `kUnmute` while the volume is 0. The page also records the drawn speaker under this name.
inline constexpr const char* kMute = "Couper le son";
inline constexpr const char* kUnmute = "Remettre le son";
inline constexpr const char* kVolumeHover = "Volume du son du host sur cet appareil ; celui du host ne change pas";
// In place of the volume when the sound cannot play here; the hover says why.
inline constexpr const char* kNoSound = "pas de son sur cet appareil";
inline constexpr const char* kPct = " %";
}  // namespace stream

namespace display {
inline constexpr const char* kMargins = "Marges de l'image";
inline constexpr const char* kAuto = "auto";
inline constexpr const char* kAutoHover = "Juste assez pour garder les coins de l'image dans ceux de l'écran";
// The words for the margins share short names with other pages, such as `kAuto` in `stream`; the
// nested namespaces are what keep them apart.
inline constexpr const char* kNone = "aucune";
inline constexpr const char* kNoneHover = "Image jusqu'aux bords, coins rognés";
inline constexpr const char* kManual = "manuelle";
inline constexpr const char* kCurrent = "Marge actuelle : {}\u00A0pt";
// A bare unit that begins with its no-break space, to be put straight after a number.
inline constexpr const char* kPt = "\u00A0pt";
inline constexpr const char* kHandle = "Poignée du menu :";
inline constexpr const char* kLeft = "à gauche";
inline constexpr const char* kRight = "à droite";
inline constexpr const char* kHud = "Mesures à l'écran";
inline constexpr const char* kShow = "Afficher";
// A word is tied to its choice by its position alone, so a new one belongs at the end and a
// reorder changes what the others stand for.
inline constexpr std::array<const char*, 3> kModes = {"jamais", "à la connexion", "toujours"};
inline constexpr const char* kItems = "Éléments";
inline constexpr const char* kStyle = "Style";
inline constexpr std::array<const char*, 2> kStyles = {"bulles", "barre"};
inline constexpr const char* kTransparency = "Transparence";
inline constexpr const char* kSize = "Taille";
inline constexpr const char* kLayout = "Disposition";
inline constexpr std::array<const char*, 2> kLayouts = {"en ligne", "en colonne"};
// Corners in `HudCorner` order: arrow, hover text.
inline constexpr std::array<const char*, 4> kCorners = {"↙", "↖", "↗", "↘"};
// Goes with the arrows above by index: entry 1 is "↖" and "en haut à gauche". Both arrays must
// keep the same order.
inline constexpr std::array<const char*, 4> kCornerHovers = {"en bas à gauche", "en haut à gauche",
                                                             "en haut à droite", "en bas à droite"};
inline constexpr const char* kColour = "Couleur";
// Colour names in `HudColor` order.
inline constexpr std::array<const char*, 6> kColourNames = {"Bleu", "Blanc", "Vert", "Orange", "Rose", "Violet"};
}  // namespace display

namespace keyboard {
inline constexpr const char* kIntro =
    "Clavier tactile de l'appareil : le texte est saisi tel quel sur le host, quelle que soit sa disposition.";
inline constexpr const char* kHide = "Cacher le clavier";
inline constexpr const char* kShow = "Afficher le clavier";
inline constexpr const char* kKeyRow = "Barre Échap, F1…F12 sous l'image :";
// Three answers that complete the sentence of `kKeyRow`, which ends with a colon for that reason.
inline constexpr std::array<const char*, 3> kKeyRows = {"toujours", "avec un clavier physique", "jamais"};
inline constexpr const char* kAutoOpen = "Ouvrir le clavier quand un champ de texte est sélectionné sur le host";
inline constexpr const char* kOpenHelp =
    "Clavier ouvert : Échap, F1 à F12, flèches et Ctrl, Alt, Maj, Win (Cmd, Option sur un Mac) en bas de "
    "l'écran. Une modificatrice touchée reste enfoncée pour la touche ou la lettre suivante.";
inline constexpr const char* kKeep = "Garder Maj, Ctrl, Alt et Win enfoncées";
// The same sentence with a Mac's key names: Option for Alt and Cmd for Win.
inline constexpr const char* kKeepMac = "Garder Maj, Ctrl, Option et Cmd enfoncées";
inline constexpr const char* kReleaseAll = "Tout relâcher";
// The combination is spelled out by hand in the label, so a change of binding has to be repeated
// here.
inline constexpr const char* kRelative = "Souris relative pour les jeux (Ctrl+Alt+Maj+L)";
inline constexpr const char* kRelativeHover =
    "Mouvements bruts de la souris, curseur caché et retenu dans la fenêtre ; s'applique à la fermeture du menu";
}  // namespace keyboard

namespace shortcuts {
// Written like the other rows' keys, but its button sends no key events: it asks for the next
// display directly with a SelectDisplay action, and the row is absent when there is no next
// display.
inline constexpr const char* kNextDisplay = "Ctrl+Alt+Maj+E";
inline constexpr const char* kNextDisplayText = "Écran suivant du host";
// A row's button and description, in the order of the rows.
struct Row {
  // Doubles as the button's label, so it must differ from row to row within a table: ImGui derives
  // a button's ID from its label.
  const char* keys;
  const char* text;
};
// Matched by index with the events in `windows_rows`. The shared array size makes the compiler
// refuse a differing count, but not a differing order: swapping "Win+D" and "Win+E" here alone
// would make each button send the other's keys. The first row goes out as a single Ctrl+Alt+Del
// event instead of a key combination.
inline constexpr std::array<Row, 12> kWindows = {{
    {"Ctrl+Alt+Suppr", "Écran de sécurité (verrouiller, changer d'utilisateur…)"},
    {"Ctrl+Maj+Échap", "Gestionnaire des tâches"},
    {"Alt+Tab", "Fenêtre suivante"},
    {"Alt+F4", "Fermer la fenêtre"},
    {"Win", "Menu Démarrer"},
    {"Win+D", "Afficher le bureau"},
    {"Win+E", "Explorateur de fichiers"},
    {"Win+R", "Exécuter"},
    {"Win+Tab", "Vue des tâches"},
    {"Win+I", "Paramètres"},
    {"Win+Maj+S", "Capture d'écran"},
    {"Impr. écran", "Touche Impr. écran"},
}};
// Matched by index with `mac_rows`, under the same rule. Cmd is sent as the Win key and Option as
// Alt. The rows ending in a letter are sent by character, such as 'q', while the others are sent
// by key.
inline constexpr std::array<Row, 11> kMac = {{
    {"Cmd+Option+Échap", "Forcer à quitter une application"},
    {"Cmd+Tab", "Application suivante"},
    {"Cmd+Espace", "Spotlight (rechercher)"},
    {"Cmd+Q", "Quitter l'application"},
    {"Cmd+W", "Fermer la fenêtre"},
    {"Cmd+H", "Masquer l'application"},
    {"Cmd+M", "Placer la fenêtre dans le Dock"},
    {"Ctrl+Cmd+Q", "Verrouiller l'écran"},
    {"Ctrl+↑", "Mission Control"},
    {"Cmd+Maj+3", "Capture de l'écran"},
    {"Cmd+Maj+4", "Capture d'une zone"},
}};
}  // namespace shortcuts

namespace screens {
// Shown alone: without a list the page draws nothing else, not even the controls for adding a
// display.
inline constexpr const char* kNoList = "Liste des écrans du host pas encore reçue.";
inline constexpr const char* kShared = "Écran partagé :";
// The start of a row, numbered from 1 although the list counts from 0. The three pieces below are
// appended to it when they apply: "1 · 2560x1440 @ 60 Hz · principal".
inline constexpr const char* kRow = "{} · {}x{}";
// Left out when the host gives a refresh rate of 0.
inline constexpr const char* kHz = " @ {}\u00A0Hz";
inline constexpr const char* kPrimary = " · principal";
inline constexpr const char* kVirtual = " · virtuel";
inline constexpr const char* kRemove = "Retirer";
inline constexpr const char* kRemoveHover = "Retirer cet écran virtuel du host";
inline constexpr const char* kAll = "Une fenêtre par écran (Ctrl+Alt+Maj+W)";
inline constexpr const char* kAddTitle = "Ajouter un écran virtuel au host :";
inline constexpr const char* kLikeThis = "Comme cet écran ({}x{} @ {}\u00A0Hz)";
inline constexpr const char* kMode = "{}x{} @ {}\u00A0Hz";
// Goes to the host in the request and is never displayed, so it is a format to keep as it is and
// not a text to reword or translate.
inline constexpr const char* kModeSent = "{}x{}@{}";
inline constexpr const char* kAdd = "Ajouter";
// Appears on hover when the host's list says that no display can be added; the host gives no finer
// reason, hence the two causes in one sentence.
inline constexpr const char* kAddOff = "Impossible : pilote d'écran virtuel absent sur le host, ou plus de place";
}  // namespace screens

namespace host {
inline constexpr const char* kTitle = "Host : {}";
inline constexpr const char* kUnknown = "Matériel inconnu (host d'une version antérieure)";
inline constexpr const char* kCpu = "Processeur";
inline constexpr const char* kCpuText = "{} · {} threads";
inline constexpr const char* kMemory = "Mémoire";
// Adds no unit, so the amount has to be formatted first, with `kMb` or `kGb`.
inline constexpr const char* kRam = "{} de RAM";
inline constexpr const char* kMb = "{}\u00A0Mo";
// Needs a floating-point value and rounds it to a whole number: 15.9 reads as 16. The text for
// megabytes takes the number as it is.
inline constexpr const char* kGb = "{:.0f}\u00A0Go";
inline constexpr const char* kSystem = "Système";
inline constexpr const char* kStreaming = "flux";
inline constexpr const char* kStreamingHover = "Carte qui capture et encode ce flux";
// Has no "Auto" entry, unlike `stream::kCodecs`, so the same codec sits one place lower: H.265 is
// 1 here and 2 there. An index from one table must not be used in the other.
inline constexpr std::array<const char*, 3> kEncoders = {"H.264", "H.265", "AV1"};
inline constexpr const char* k444 = "4:4:4";
inline constexpr const char* kCardHover = "Encodeurs vidéo matériels de la carte ; 4:4:4 : HEVC 4:4:4 (NVENC)";
inline constexpr const char* kTechs = "Technos du flux en cours";
inline constexpr const char* kHwEncode = "Encodage matériel";
inline constexpr const char* kHwDecode = "Décodage matériel";
inline constexpr const char* kEncoder = "Encodeur : {}";
inline constexpr const char* kDecoder = "Décodeur de ce PC : {}";
inline constexpr const char* kNo444 = "4:4:4 : le GPU de ce PC ne le décode pas";
// Both marks are listed in `kPageSymbols`; a replacement has to be added there too for its glyph
// to be baked.
inline constexpr const char* kOn = "✔";
inline constexpr const char* kOff = "—";
}  // namespace host

namespace debug {
inline constexpr const char* kSettings = "Réglages";
inline constexpr const char* kLoss = "Perte simulée";
inline constexpr const char* kLossHover =
    "Paquets vidéo reçus jetés exprès, comme perdus en route (le host le voit) ; remis à 0 au lancement";
inline constexpr const char* kBurst = "Rafales";
inline constexpr const char* kBurstHover = "Paquets jetés d'affilée à chaque perte simulée (même % au total)";
// A unit to put after a number, with an ordinary space in front.
inline constexpr const char* kPackets = " paquets";
inline constexpr const char* kLost = "Images perdues";
inline constexpr const char* kPartial = "décoder les tranches reçues";
inline constexpr const char* kPartialHover =
    "Image perdue : décoder quand même ses tranches arrivées entières. Décoché : l'image perdue est sautée jusqu'à "
    "la réparation";
inline constexpr const char* kKeyframe = "Image clé";
inline constexpr const char* kAsk = "Demander";
inline constexpr const char* kTrials = "Essais";
inline constexpr const char* kRunTrials = "Lancer les essais automatiques";
inline constexpr const char* kTrialsHover =
    "Quelques réglages enchaînés, 30\u00A0s chacun (2 à 3\u00A0min en tout) ; mesures écrites dans le journal du host. "
    "Laisser l'appareil posé, écran allumé.";
inline constexpr const char* kNoStats = "Pas encore de mesures";
inline constexpr const char* kStream = "Flux";
inline constexpr const char* kFormat = "Format";
inline constexpr const char* kFormatText = "{}x{} · {}\u00A0img/s · {}";
inline constexpr const char* kEncoder = "Encodeur";
inline constexpr const char* kDecoder = "Décodeur";
// Meant to follow a decoder's name directly, hence the leading space.
inline constexpr const char* kSoftware = " (logiciel)";
inline constexpr const char* kFigures = "Mesures";
// The frame rate needs a floating-point value. Latency and decoding have no unit here, unlike the
// rate and the RTT, so that they can take either `kMs` with a figure or the dash of `kNoSample`.
inline constexpr const char* kFiguresText = "{:.0f}\u00A0img/s · {}\u00A0Mbit/s · RTT {}\u00A0ms · latence {} · décodage {}";
inline constexpr const char* kMs = "{}\u00A0ms";
inline constexpr const char* kNoSample = "—";
inline constexpr const char* kState = "État";
inline constexpr const char* kWaiting = "attente d'une image clé";
inline constexpr const char* kNormal = "normal";
inline constexpr const char* kDisplay = "Affichage";
inline constexpr const char* kSecond = "1\u00A0s";
inline constexpr const char* kTotal = "total";
inline constexpr const char* kLossRate = "Perte de paquets";
// A finished text for a loss of nothing, with no placeholder; `kRate` is the form that takes a
// figure.
inline constexpr const char* kZero = "0\u00A0%";
inline constexpr const char* kRate = "{}\u00A0%";
// The fifteen counters in the statistics' order: label, hover note.
inline constexpr std::array<std::array<const char*, 2>, 15> kCounters = {{
    {"Paquets reçus", nullptr},
    {"Paquets perdus en route", "trous dans la numérotation"},
    {"Paquets jetés (simulé)", "perte simulée ci-dessus"},
    {"Fragments réparés (FEC)", "reconstruits par la parité"},
    {"Fragments redemandés", "NACK au host"},
    {"Images reçues", nullptr},
    {"dont en parties", "lecture par tranches du host"},
    {"Images clés", nullptr},
    {"Points de reprise", "après invalidation (RFI)"},
    {"Images perdues", nullptr},
    {"dont décodées en partie", "tranches reçues entières"},
    {"Partielles refusées", "par le décodeur"},
    {"Pertes signalées", "FrameLoss au host"},
    {"Images clés demandées", nullptr},
    {"Erreurs de décodage", nullptr},
}};
}  // namespace debug

}  // namespace varnel::overlay::texts
