// Every text the decoder can show, in one place. The back-end names its own
// calls, status numbers and decoder ("avcodec_open2", "AVERROR",
// "libavcodec h264"); these texts take them in.
#pragma once

namespace varnel::codec::texts {

inline constexpr const char* kUnsupported = "configuration non supportée : {}";
inline constexpr const char* kBackend = "erreur du backend : {}";

inline constexpr const char* kNoAv1 = "pas de décodage AV1 matériel sur cet appareil";
inline constexpr const char* kPictureBeforeParameters = "image reçue avant les paramètres du flux";
inline constexpr const char* kEmptyFormat = "description du format vide";
// The decoder's name, then the kind and number of its status.
inline constexpr const char* kDecodeFailed = "décodage {} : {} {}";
// The decoder's name.
inline constexpr const char* kSessionCreated = "session {} créée";

// The failing call's name, then the kind and number of its status.
inline constexpr const char* kCallFailed = "{} : {} {}";
inline constexpr const char* kCallFormat = "description du format (SPS/PPS)";

}  // namespace varnel::codec::texts
