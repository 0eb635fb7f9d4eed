// The audio output over an SDL2 audio device. SDL's audio subsystem is
// initialised once per open output (SDL counts the references), so the
// subsystem goes away with the last output. On SDL's silent "dummy" driver
// the output is a paced silence of our own instead, which asks for sound at
// the real rate (see paced_silence.h).
#include <SDL.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/audio_output.h"
#include "platform/linux/paced_silence.h"

namespace varnel::platform {

namespace {

constexpr const char* kDeviceRemoved = "périphérique audio retiré";
// What failed, in French; SDL's own text, in English, comes as the cause.
constexpr const char* kBlockRefused = "bloc audio de {} trames impossible à demander";
constexpr const char* kNoAudio = "audio du système impossible à démarrer";
constexpr const char* kNotOpened = "sortie audio impossible à ouvrir";
constexpr std::string_view kSilentDriver = "dummy";
constexpr std::string_view kAlsaDriver = "alsa";
constexpr std::string_view kSdl = "SDL";
// Debug log line of what ALSA itself says.
constexpr const char* kAlsaSaid = "ALSA : {}";

// ALSA's error handler (alsa/error.h). SDL loads ALSA itself: the client
// neither links it nor needs its headers.
using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int err, const char* format, ...);
using AlsaSetErrorHandler = int (*)(AlsaErrorHandler handler);

// ALSA prints every failure on standard error, a dozen English lines for
// one output that cannot open on a machine without a sound card, ahead of
// the client's own line: they go to the debug log instead.
[[gnu::format(printf, 5, 6)]] void alsa_said(const char* /*file*/, int /*line*/, const char* /*function*/,
                                             int /*err*/, const char* format, ...) {
  const auto log = core::logger("audio");
  if (!log->should_log(core::LogLevel::debug)) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log->debug(fmt::format(kAlsaSaid, text));
}

// Once SDL has loaded ALSA (only then: nothing is loaded here), ALSA's
// errors go to the debug log. Set again for each output, since SDL may have
// unloaded ALSA with the previous one.
void quiet_alsa() {
  void* alsa = dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD);
  if (alsa == nullptr) return;
  if (auto set = reinterpret_cast<AlsaSetErrorHandler>(dlsym(alsa, "snd_lib_error_set_handler"))) set(&alsa_said);
  dlclose(alsa);  // the reference this call took; SDL keeps its own
}

// SDL's subsystem set-up and device open/close are not safe to run from two
// threads at once; outputs are opened on the playback thread of each stream.
std::mutex& sdl_audio_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The driver SDL chose for the latest output; guarded by sdl_audio_mutex().
std::string& last_driver() {
  static std::string driver;
  return driver;
}

// `what` failed, with SDL's text as the cause.
std::unexpected<core::Error> sdl_failure(const char* what) {
  return std::unexpected(core::Error(SDL_GetError()).context(what));
}

class SdlAudioOutput final : public AudioOutput {
 public:
  SdlAudioOutput(AudioRenderCallback render, AudioErrorCallback on_error)
      : render_(std::move(render)), on_error_(std::move(on_error)) {}

  SdlAudioOutput(const SdlAudioOutput&) = delete;
  SdlAudioOutput& operator=(const SdlAudioOutput&) = delete;

  ~SdlAudioOutput() override {
    // Returns once its thread is gone: no callback runs after this.
    silence_.reset();
    std::lock_guard lock(sdl_audio_mutex());
    if (device_ != 0) {
      SDL_DelEventWatch(&SdlAudioOutput::watch_events, this);
      // Returns once SDL's audio thread is gone: no callback runs after this.
      SDL_CloseAudioDevice(device_);
    }
    if (subsystem_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }

  core::Status open(const AudioOutputConfig& config) {
    if (config.buffer_frames && (*config.buffer_frames == 0 || *config.buffer_frames > UINT16_MAX))
      return core::fail(kBlockRefused, *config.buffer_frames);
    std::lock_guard lock(sdl_audio_mutex());
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return sdl_failure(kNoAudio);
    subsystem_ = true;

    const char* driver = SDL_GetCurrentAudioDriver();
    last_driver() = driver != nullptr ? driver : "";
    if (driver != nullptr && std::string_view(driver) == kSilentDriver) {
      silence_ = std::make_unique<sdl::PacedSilence>(config, std::move(render_));
      return {};
    }
    if (driver != nullptr && std::string_view(driver) == kAlsaDriver) quiet_alsa();

    SDL_AudioSpec want{};
    want.freq = config.sample_rate;
    want.format = AUDIO_F32SYS;
    want.channels = static_cast<Uint8>(config.channels);
    // 0 lets SDL pick its default block size.
    want.samples = static_cast<Uint16>(config.buffer_frames.value_or(0));
    want.callback = &SdlAudioOutput::fill;
    want.userdata = this;

    SDL_AudioSpec have{};
    // No allowed changes: SDL converts to and rebuffers for the device, so the
    // callback always sees this exact format and block size.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device_ == 0) return sdl_failure(kNotOpened);
    SDL_AddEventWatch(&SdlAudioOutput::watch_events, this);
    return {};
  }

  core::Status play() override {
    if (silence_) return silence_->start();
    SDL_PauseAudioDevice(device_, 0);
    return {};
  }

 private:
  static void SDLCALL fill(void* user, Uint8* stream, int len) {
    auto* self = static_cast<SdlAudioOutput*>(user);
    size_t samples = len > 0 ? static_cast<size_t>(len) / sizeof(float) : 0;
    self->render_(std::span<float>(reinterpret_cast<float*>(stream), samples));
  }

  // A lost device is the one failure a running SDL output reports.
  static int SDLCALL watch_events(void* user, SDL_Event* event) {
    auto* self = static_cast<SdlAudioOutput*>(user);
    if (event->type == SDL_AUDIODEVICEREMOVED && event->adevice.iscapture == 0 &&
        event->adevice.which == self->device_ && self->on_error_)
      self->on_error_(kDeviceRemoved);
    return 1;
  }

  AudioRenderCallback render_;
  AudioErrorCallback on_error_;
  SDL_AudioDeviceID device_ = 0;
  std::unique_ptr<sdl::PacedSilence> silence_;  // in place of a device on the silent driver
  bool subsystem_ = false;
};

}  // namespace

std::string audio_output_name() {
  std::lock_guard lock(sdl_audio_mutex());
  return last_driver().empty() ? std::string(kSdl) : fmt::format("{} ({})", kSdl, last_driver());
}

// SDL keeps each thread's error text in thread-local storage that only
// threads made by SDL free on exit.
AudioThreadState::~AudioThreadState() { SDL_TLSCleanup(); }

core::Result<std::unique_ptr<AudioOutput>> open_audio_output(const AudioOutputConfig& config,
                                                             AudioRenderCallback render, AudioErrorCallback on_error) {
  auto output = std::make_unique<SdlAudioOutput>(std::move(render), std::move(on_error));
  if (auto opened = output->open(config); !opened) return std::unexpected(std::move(opened.error()));
  return output;
}

}  // namespace varnel::platform
