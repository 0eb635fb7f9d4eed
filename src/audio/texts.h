// Every text the audio path can show or log, in one place.
#pragma once

namespace varnel::audio::texts {

// Standard error, when the stream goes on without sound; {} is the
// AudioError's display form.
inline constexpr const char* kAudioDisabled = "audio désactivé côté client : {}\n";

// Display forms of AudioError.
inline constexpr const char* kCodecError = "Opus : {}";
// What plays the sound, as the platform names it, then the failure.
inline constexpr const char* kOutputError = "{} : {}";

// Logged at info when the output refuses the short fixed period and the
// default one is used instead.
inline constexpr const char* kPeriodRefused = "période audio refusée, celle par défaut";
// Logged at debug with the system's own text of each refusal, when no
// output opens at all.
inline constexpr const char* kNoOutputLog = "pas de sortie audio";

// Logged at warning when the running output reports an error.
inline constexpr const char* kOutputFailure = "sortie audio";

}  // namespace varnel::audio::texts
