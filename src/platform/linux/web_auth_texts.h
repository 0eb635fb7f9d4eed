// What the sign-in sheet replies when it gives no callback URL.
#pragma once

namespace varnel::platform::web_auth_texts {

inline constexpr const char* kCancelled = "connexion annulée";
inline constexpr const char* kInterrupted = "connexion interrompue";
inline constexpr const char* kBadUrl = "adresse invalide";
inline constexpr const char* kNoThread = "la feuille de connexion n'a pas pu s'ouvrir";

}  // namespace varnel::platform::web_auth_texts
