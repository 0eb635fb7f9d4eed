// Every text the decoder can show, in one place. The names of platform calls
// are part of the failure texts ("{} : OSStatus {}"), so they live here too.
#pragma once

namespace varnel::codec::texts {

inline constexpr const char* kUnsupported = "configuration non supportée : {}";
inline constexpr const char* kBackend = "erreur du backend : {}";

inline constexpr const char* kNoAv1 = "pas de décodage AV1 matériel sur cet appareil";
inline constexpr const char* kPictureBeforeParameters = "image reçue avant les paramètres du flux";
inline constexpr const char* kEmptyFormat = "description du format vide";
inline constexpr const char* kDecodeFailed = "décodage VideoToolbox : OSStatus {}";
inline constexpr const char* kSessionCreated = "session VideoToolbox créée";

// "{} : OSStatus {}" with the failing call's name and its signed status.
inline constexpr const char* kCallFailed = "{} : OSStatus {}";
inline constexpr const char* kCallFormat = "description du format (SPS/PPS)";
inline constexpr const char* kCallSessionCreate = "VTDecompressionSessionCreate";
inline constexpr const char* kCallBlockBuffer = "CMBlockBufferCreateWithMemoryBlock";
inline constexpr const char* kCallSampleBuffer = "CMSampleBufferCreateReady";
inline constexpr const char* kCallDecodeFrame = "VTDecompressionSessionDecodeFrame";
inline constexpr const char* kCallDataCreate = "CFDataCreate";
inline constexpr const char* kCallStringCreate = "CFStringCreateWithBytes";

}  // namespace varnel::codec::texts
