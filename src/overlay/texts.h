// The overlay's French texts, in one place.
#pragma once

namespace varnel::overlay::texts {

inline constexpr const char* kMenuHover = "Menu (Ctrl+Alt+Maj+M)";
inline constexpr const char* kKeyboardHover = "Clavier";
inline constexpr const char* kPadHover = "Manette à l'écran";
inline constexpr const char* kMacrosHover = "Macros";
inline constexpr const char* kNextScreenHover = "Écran suivant du host (Ctrl+Alt+Maj+E)";
inline constexpr const char* kDisconnectHover = "Se déconnecter du host";
inline constexpr const char* kDisconnect = "Se déconnecter";
inline constexpr const char* kMenuTitle = "Varnel";
inline constexpr const char* kClose = "×";
inline constexpr const char* kCloseHover = "Fermer (Échap)";
inline constexpr const char* kBackToList = "‹ Menu";
inline constexpr const char* kPrefsNotSaved = "réglages du menu non enregistrés";
inline constexpr const char* kFontLoaded = "police chargée";
inline constexpr const char* kFontMissing = "police absente";
// Symbols the pages draw, baked with the texts.
inline constexpr const char* kSymbols = "⧉‹›×…–—«»’✓✗▶■●○◀▲▼←→↑↓";

}  // namespace varnel::overlay::texts
