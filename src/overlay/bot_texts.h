// The bot page's and console's texts, in one place.
#pragma once

namespace varnel::overlay::texts {

// With where the console stands, one of the places below.
inline constexpr const char* kBotIntro =
    "Recette qui regarde l'image et joue à la manette (joueur 1), guidée par tes consignes (fenêtre {}). Le modèle "
    "de vision tourne sur un Mac relié au host : sur ce Mac, Varnel → Partager → « Rendre le modèle du bot "
    "disponible ».";
// Named apart from the table because console_whereabouts() also returns it when no place for the
// console can be found; the table's bottom-left cell reuses it so that both answers read alike.
inline constexpr const char* kBotConsoleBottomLeft = "en bas à gauche";
// Where the console stands, by thirds of the screen: top, middle, bottom
// rows; left, middle, right columns.
inline constexpr const char* kBotConsolePlaces[3][3] = {
    {"en haut à gauche", "en haut au milieu", "en haut à droite"},
    {"à gauche", "au milieu de l'écran", "à droite"},
    {kBotConsoleBottomLeft, "en bas au milieu", "en bas à droite"},
};
inline constexpr const char* kBotModel = "Modèle :";
// Shown while the host's model list has not arrived; a list that arrives with no names gives the
// next text instead.
inline constexpr const char* kBotModelsAsked = "liste demandée au host…";
inline constexpr const char* kBotNoModel = "aucun Mac relié à ce host (voir ci-dessus)";
inline constexpr const char* kBotGestures = "Gestes :";
inline constexpr const char* kBotNone = "aucun";
inline constexpr const char* kBotGestureHelp =
    "Pour montrer un geste : barre des macros → ● Enregistrer, joue le geste à la manette seulement, arrête, puis "
    "renomme la macro (« tour de la table ») dans Macros. Le bot la rejoue quand une consigne s'y prête et vérifie à "
    "l'image qu'elle a marché.";
inline constexpr const char* kBotNoRecipe = "Aucune recette livrée (Mac et iPad seulement).";
// The page appends "##" and the recipe's index, so that rows sharing this label still have
// distinct button ids.
inline constexpr const char* kBotLaunch = "Lancer";
inline constexpr const char* kBotStop = "Arrêter";
inline constexpr const char* kBotRunning = "en cours";
inline constexpr const char* kBotPaused = "en pause";
// Takes precedence over the pause: state_text() tests for a finished bot before it looks at
// `paused`.
inline constexpr const char* kBotFinished = "terminé";
// Parsed by fmt at run time, so the compiler does not check it: keep exactly one placeholder, for
// the bot's name.
inline constexpr const char* kBotTitle = "Bot · {}";
// The label tells what a press does: this one stands while the log is open. Both fold glyphs are
// also given to the font ranges in fonts.cpp.
inline constexpr const char* kBotFold = "▾";
inline constexpr const char* kBotFoldHover = "Replier";
inline constexpr const char* kBotUnfold = "▴";
inline constexpr const char* kBotUnfoldHover = "Afficher le journal";
// title_row_width() reserves room for the longer of this and the next label, so pausing does not
// change the width needed.
inline constexpr const char* kBotPause = "Pause";
inline constexpr const char* kBotResume = "Reprendre";
inline constexpr const char* kBotPauseHover = "Ctrl+Alt+Maj+B";
inline constexpr const char* kBotHint = "Consigne (ex. arrose les cultures)";
// Has to fit, with the item spacing, in the 70 points the instruction field leaves free.
inline constexpr const char* kBotSend = "Envoyer";

}  // namespace varnel::overlay::texts
