// The French texts of the macro bar, the macro page and the input editor,
// in one place. Templates take their values through fmt.
#pragma once

namespace varnel::overlay::macro_texts {

// Durations.
inline constexpr const char* kMs = "{}\u00A0ms";
inline constexpr const char* kSeconds = "{}\u00A0s";
inline constexpr const char* kMinutes = "{}\u00A0min {:02}\u00A0s";
inline constexpr const char* kMsSuffix = "\u00A0ms";
inline constexpr const char* kPercentSuffix = " %";

// Input names.
inline constexpr const char* kFunctionKey = "F{}";
inline constexpr const char* kOption = "Option";
inline constexpr const char* kCmd = "Cmd";
inline constexpr const char* kUnknownKey = "Touche {:#04x}{}";
inline constexpr const char* kExtendedSuffix = " (E0)";
inline constexpr const char* kMouseButton = "Bouton {}";
inline constexpr const char* kPadButton = "Manette {}";
inline constexpr const char* kStick = "Stick {} {} {}\u00A0%";
inline constexpr const char* kStickLeft = "gauche";
inline constexpr const char* kStickRight = "droit";
inline constexpr const char* kStickLeftName = "Stick gauche";
inline constexpr const char* kStickRightName = "Stick droit";

// Step sentences.
inline constexpr const char* kModPrefix = "{}+";
inline constexpr const char* kPress = "Appuyer sur {}";
inline constexpr const char* kHold = "Maintenir {} {}";
inline constexpr const char* kWait = "Pause {}";
inline constexpr const char* kDown = "Enfoncer {}";
inline constexpr const char* kUp = "Relâcher {}";

// Input editor.
inline constexpr const char* kKeyboard = "Clavier";
inline constexpr const char* kMouse = "Souris";
inline constexpr const char* kPad = "Manette";
inline constexpr const char* kKey = "Touche";
inline constexpr const char* kButton = "Bouton";
inline constexpr const char* kButtons = "Boutons";
inline constexpr const char* kTriggers = "Gâchettes";
inline constexpr const char* kDpad = "Croix";
inline constexpr const char* kSystem = "Système";
inline constexpr const char* kStickClicks = "Clics des sticks";
inline constexpr const char* kSticks = "Sticks";
inline constexpr const char* kDirection = "Direction";
inline constexpr const char* kTilt = "Inclinaison";
inline constexpr const char* kWith = "Avec";
inline constexpr const char* kCtrl = "Ctrl";
inline constexpr const char* kShift = "Maj";
inline constexpr const char* kAlt = "Alt";
inline constexpr const char* kWin = "Win";

// A save the file does not hold yet: its reason, then what happens.
inline constexpr const char* kSaveFailure = "{}. Les macros restent ici et l'écriture sera retentée.";
// A list the file cannot hold: nothing retries until the user shortens it.
inline constexpr const char* kSaveRefused =
    "{}. Les macros restent ici, mais ne seront enregistrées qu'une fois la liste allégée : supprimez des macros ou des "
    "étapes.";
// A list past what even a file set aside beside it holds.
inline constexpr const char* kSaveLostAtExit =
    "{}. Les macros restent ici jusqu'à la fermeture, où elles seront perdues si la liste n'est pas allégée d'ici là : "
    "supprimez des macros ou des étapes.";

// The macro bar.
inline constexpr const char* kRecording = "Enregistrement";
inline constexpr const char* kRecordingStatus = "{}:{:02}, {} action{}";
inline constexpr const char* kKeepHover = "Terminer et garder la macro";
inline constexpr const char* kDiscardHover = "Abandonner l'enregistrement";
inline constexpr const char* kNoMacro = "Aucune macro";
inline constexpr const char* kCreate = "Créer…";
inline constexpr const char* kPauseHover = "Pause";
inline constexpr const char* kResumeHover = "Reprendre";
inline constexpr const char* kPlayHover = "Lecture";
inline constexpr const char* kLoopHover = "Lire en boucle";
inline constexpr const char* kStopHover = "Arrêter";
inline constexpr const char* kPlaying = "Lecture";
inline constexpr const char* kPaused = "En pause";
inline constexpr const char* kStopped = "Arrêtée";
inline constexpr const char* kLoopTurn = "{}, tour {}";
inline constexpr const char* kEditHover = "Modifier les macros";
inline constexpr const char* kRecordHover = "Enregistrer : touches, clics et manette envoyés au host";
inline constexpr const char* kCloseHover = "Fermer (arrête la macro)";

// The macro page.
inline constexpr const char* kIntro =
    "Suites de touches, de clics et de pauses, gardées sur cet appareil. Lancées, elles se pilotent depuis la "
    "barre en haut de l'écran (lecture, pause, boucle).";
inline constexpr const char* kSummary = "{} étape{}, {}";
inline constexpr const char* kLaunch = "Lancer";
inline constexpr const char* kEdit = "Modifier";
inline constexpr const char* kCopy = "Copier";
inline constexpr const char* kCopyHover = "Dupliquer";
inline constexpr const char* kDelete = "Supprimer";
inline constexpr const char* kNoMacros = "Aucune macro pour l'instant.";
inline constexpr const char* kNewMacro = "+ Nouvelle macro";
inline constexpr const char* kNewName = "Macro {}";
inline constexpr const char* kCopyName = "{} (copie)";
inline constexpr const char* kLoop = "Lire en boucle";
inline constexpr const char* kName = "Nom";
inline constexpr const char* kStepNumber = "{}.";
inline constexpr const char* kRemoveStepHover = "Retirer l'étape";
inline constexpr const char* kFirstStep = "Ajoutez une première étape.";
inline constexpr const char* kAddPress = "+ Appui";
inline constexpr const char* kAddHold = "+ Maintien";
inline constexpr const char* kAddWait = "+ Pause";
inline constexpr const char* kTurnLength =
    "Durée d'un tour : {} (appui bref : {}\u00A0ms, puis {}\u00A0ms avant l'étape suivante).";
inline constexpr const char* kSave = "Enregistrer";
inline constexpr const char* kCancel = "Annuler";
inline constexpr const char* kTry = "Essayer";
inline constexpr const char* kTryHover = "Enregistre et lance la macro";
inline constexpr const char* kBlankName = "Macro";
inline constexpr const char* kKindPress = "Appui";
inline constexpr const char* kKindHold = "Maintien";
inline constexpr const char* kKindDown = "Enfoncer";
inline constexpr const char* kKindUp = "Relâcher";
inline constexpr const char* kKindWait = "Pause";
inline constexpr const char* kDuration = "Durée";

}  // namespace varnel::overlay::macro_texts
