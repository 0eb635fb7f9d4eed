// The overlay's French texts, in one place.
#pragma once

namespace varnel::overlay::texts {

// The shortcut is only words here: changing it leaves the keys that act as they are. The same goes
// for the two other hovers that name keys.
inline constexpr const char* kMenuHover = "Menu (Ctrl+Alt+Maj+M)";
inline constexpr const char* kKeyboardHover = "Clavier";
inline constexpr const char* kPadHover = "Manette à l'écran";
inline constexpr const char* kMacrosHover = "Macros";
inline constexpr const char* kNextScreenHover = "Écran suivant du host (Ctrl+Alt+Maj+E)";
inline constexpr const char* kDisconnectHover = "Se déconnecter du host";
inline constexpr const char* kDisconnect = "Se déconnecter";
inline constexpr const char* kMenuTitle = "Varnel";
// This sign and the ‹ of kBackToList also stand in kSymbols; a new sign goes there too.
inline constexpr const char* kClose = "×";
inline constexpr const char* kCloseHover = "Fermer (Échap)";
inline constexpr const char* kBackToList = "‹ Menu";
// The warning save_prefs logs when writing fails; prefs.h quotes it word for word, so the two
// change together.
inline constexpr const char* kPrefsNotSaved = "réglages du menu non enregistrés";
inline constexpr const char* kFontLoaded = "police chargée";
inline constexpr const char* kFontMissing = "police absente";
// Symbols the pages draw, baked with the texts.
inline constexpr const char* kSymbols = "⧉‹›×…–—«»’✓✗▶■●○◀▲▼←→↑↓";

// The on-screen pad's captions that only the symbol font has, and the
// gamepad page.
inline constexpr const char* kPadSymbols = "☰−⌂✕□△⧉";
inline constexpr const char* kPadIntro =
    "Manette à l'écran, en bas de l'écran : au doigt (plusieurs à la fois, pour une tablette) ou à la souris. Les "
    "manettes Xbox (XInput) branchées sur ce PC passent aussi au host.";
inline constexpr const char* kPadShow = "Afficher la manette";
inline constexpr const char* kPadHide = "Cacher la manette";
inline constexpr const char* kPadType = "Type :";
// These three names follow the order of PadKind in prefs.h.
inline constexpr const char* kPadXbox = "Xbox";
inline constexpr const char* kPadPlayStation = "PlayStation";
inline constexpr const char* kPadSwitch = "Switch";
// The bottom button reads A, ✕ or B by type, while the host gets the same Xbox button each time.
inline constexpr const char* kPadTypeHover =
    "Libellés seulement : le host voit une manette Xbox, chaque bouton garde sa place (en bas : A Xbox, ✕ "
    "PlayStation, B Switch)";
inline constexpr const char* kPadPhysical = "Manette PlayStation branchée :";
// Of these signs ○ is listed in kSymbols, but ✕, □ and △ in kPadSymbols: the text relies on both
// lists.
inline constexpr const char* kPadAsPsHover =
    "Le host branche une DualShock 4 : boutons ✕ ○ □ △ dans les jeux, pavé tactile et gyroscope";
inline constexpr const char* kPadAsXboxHover =
    "Le host branche une manette Xbox 360 : reconnue par tous les jeux, sans pavé tactile ni gyroscope";
inline constexpr const char* kPadPhysicalHover =
    "Manette PlayStation physique (iPhone, iPad, Mac, Android) : manette vue par le host";
// Lets a mouse, which presses one button at a time, hold several: the first stays down while the
// second is pressed, until each is pressed again.
inline constexpr const char* kPadHold = "Maintenir les boutons";
inline constexpr const char* kPadHoldHover = "Un appui enfonce le bouton, un second le relâche (combinaisons)";
inline constexpr const char* kPadUnplug = "Débrancher la manette à l'écran";

}  // namespace varnel::overlay::texts
