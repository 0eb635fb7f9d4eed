// The audio path's costs: Opus decoding and concealment per 10 ms packet,
// a jitter-buffer push and pop per packet, and the latency of the playback
// path from a packet entering the jitter buffer to its first audible sample
// leaving the render callback, with an output that asks for 256 frames every
// 5.33 ms as a low-latency device does.
#include <benchmark/benchmark.h>
#include <opus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/decoder.h"
#include "audio/format.h"
#include "audio/jitter.h"
#include "audio/packet.h"
#include "audio/playback.h"

namespace {

namespace audio = varnel::audio;
using varnel::core::Bytes;
using varnel::core::ByteView;
using Clock = std::chrono::steady_clock;

// Codec benchmarks encode their synthetic packets before timing starts, then loop over them so
// that decoding is what gets measured. The latency benchmark instead runs the playback path live:
// the benchmark thread encodes and pushes packets into a shared jitter buffer at a fixed pace,
// while a paced output thread calls the render callback and listens for the first loud block. The
// two threads meet through a mutex-guarded probe, which must be armed after the silent lead-in. An
// encoder carries state between packets, so a stream has to be encoded in order.
struct EncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
using Encoder = std::unique_ptr<OpusEncoder, EncoderFree>;

Encoder make_encoder(int application, int bitrate) {
  int status = 0;
  Encoder e(opus_encoder_create(audio::kSampleRate, audio::kChannels, application, &status));
  opus_encoder_ctl(e.get(), OPUS_SET_BITRATE(bitrate));
  return e;
}

// Music-like material: a chord with a slow tremolo plus a little noise.
std::vector<Bytes> encode_material(size_t packets, int bitrate) {
  // One encoder serves the whole run, because each packet is coded against the state left by the
  // packets before it.
  Encoder enc = make_encoder(OPUS_APPLICATION_AUDIO, bitrate);
  std::vector<Bytes> out;
  uint32_t noise = 12345;
  std::vector<float> pcm(audio::kSamplesPerPacket);
  for (size_t k = 0; k < packets; ++k) {
    for (size_t i = 0; i < audio::kFramesPerPacket; ++i) {
      // Time runs on across packets instead of restarting at zero, so the tones have no phase jump
      // at packet borders.
      double t = static_cast<double>(k * audio::kFramesPerPacket + i) / audio::kSampleRate;
      double v = 0.2 * std::sin(2 * std::numbers::pi * 220 * t) + 0.15 * std::sin(2 * std::numbers::pi * 277 * t) +
                 0.1 * std::sin(2 * std::numbers::pi * 330 * t);
      v *= 0.75 + 0.25 * std::sin(2 * std::numbers::pi * 3 * t);
      noise = noise * 1664525u + 1013904223u;
      // The shift leaves 24 bits, so the quotient lies in [0, 1) and n in [-0.01, 0.01). With the
      // chord peaking below 0.45, samples stay well inside full scale.
      double n = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.02;
      pcm[2 * i] = static_cast<float>(v + n);
      pcm[2 * i + 1] = static_cast<float>(0.9 * v - n);
    }
    Bytes packet(1500);
    int len = opus_encode_float(enc.get(), pcm.data(), static_cast<int>(audio::kFramesPerPacket), packet.data(), 1500);
    // Opus returns a negative code on failure. Clamping it to 0 gives an empty packet, where a
    // direct cast to size_t would ask for an enormous one.
    packet.resize(static_cast<size_t>(std::max(len, 0)));
    out.push_back(std::move(packet));
  }
  return out;
}

void BM_OpusDecodePacket(benchmark::State& state) {
  auto packets = encode_material(500, static_cast<int>(state.range(0)));
  auto decoder = audio::codec::Decoder::create();
  std::vector<float> frame(audio::kSamplesPerPacket);
  size_t k = 0;
  for (auto _ : state) {
    auto ok = decoder->decode(ByteView(packets[k]), frame);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(frame.data());
    // After packet 499 the stream jumps back to packet 0, while the decoder keeps its state.
    k = (k + 1) % packets.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["kbps"] = static_cast<double>(state.range(0)) / 1000.0;
}
BENCHMARK(BM_OpusDecodePacket)->Arg(64'000)->Arg(128'000)->Arg(256'000);

// Concealment of one lost packet, after real audio.
void BM_OpusConcealPacket(benchmark::State& state) {
  auto packets = encode_material(500, 128'000);
  auto decoder = audio::codec::Decoder::create();
  std::vector<float> frame(audio::kSamplesPerPacket);
  size_t k = 0;
  for (auto _ : state) {
    // The real decode runs off the clock. It puts one good packet before each concealment, so the
    // timing is for an isolated loss and not for a growing run of them.
    state.PauseTiming();
    (void)decoder->decode(ByteView(packets[k]), frame);
    k = (k + 1) % packets.size();
    state.ResumeTiming();
    // An empty optional in place of a packet asks the decoder to conceal.
    auto ok = decoder->decode(std::nullopt, frame);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_OpusConcealPacket);

// One push (with the depth statistics over 200 delays) and one pop, as the
// receive loop and the playback thread do every 10 ms.
void BM_JitterPushPop(benchmark::State& state) {
  Bytes opus(160, 0x5a);
  audio::jitter::JitterBuffer jb;
  uint32_t seq = 0;
  uint32_t noise = 1;
  for (auto _ : state) {
    Bytes wire;
    // The fields before the payload take 1 + 1 + 4 + 8 + 2 = 16 bytes, so the wire packet is 176
    // bytes. Widening seq before multiplying keeps the microsecond timestamp from wrapping at 32
    // bits.
    varnel::core::ByteWriter(wire).u8(2).u8(0).u32le(seq).u64le(uint64_t{seq} * 10'000).u16le(160).bytes(opus);
    auto packet = audio::packet::AudioPacket::decode(wire);
    noise = noise * 1664525u + 1013904223u;
    // The arrival time is made up: a fixed 20,000 µs after the timestamp plus the top 14 bits of
    // the noise, 0 to 16,383 µs. The delay statistics therefore see varying input.
    jb.push(*packet, uint64_t{seq} * 10'000 + 20'000 + (noise >> 18));
    auto pop = jb.pop();
    benchmark::DoNotOptimize(pop);
    ++seq;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_JitterPushPop);

// An output that calls back for 256 frames every 5.333 ms on its own thread.
class PacedOutput final : public varnel::platform::AudioOutput {
 public:
  explicit PacedOutput(varnel::platform::AudioRenderCallback render) : render_(std::move(render)) {}
  ~PacedOutput() override {
    // The flag must be set before the join, or the loop would not end. The join must finish before
    // the members go, since the thread uses render_ and stop_ through this.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  varnel::core::Status play() override {
    thread_ = std::thread([this] {
      // 256 stereo frames make 512 interleaved floats.
      std::vector<float> block(512);
      auto next = Clock::now();
      while (!stop_) {
        render_(block);
        // The deadline advances from the previous deadline, not from the current time, so render
        // time does not add up as drift. After a late block, sleep_until returns at once and the
        // loop catches up.
        next += std::chrono::microseconds(5'333);
        std::this_thread::sleep_until(next);
      }
    });
    return {};
  }

 private:
  varnel::platform::AudioRenderCallback render_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the latency benchmark shares with the output's callback.
struct LatencyProbe {
  std::mutex mutex;
  std::condition_variable heard_signal;
  bool armed = false;
  Clock::time_point pushed;
  // Empty until the first loud block after arming. Later loud blocks leave it alone, so it holds
  // the earliest hearing.
  std::optional<Clock::duration> heard;
};

void BM_PlaybackLatency(benchmark::State& state) {
  // Low-delay mode keeps the encoder's own lookahead (reported apart) small.
  Encoder enc = make_encoder(OPUS_APPLICATION_RESTRICTED_LOWDELAY, 128'000);
  int lookahead = 0;
  opus_encoder_ctl(enc.get(), OPUS_GET_LOOKAHEAD(&lookahead));
  // Callers pass seq as k, which keeps the tone continuous from one packet to the next. The shared
  // encoder also means that packets must be sent in the order they were encoded.
  auto encode = [&](float amplitude, size_t k) {
    std::vector<float> pcm(audio::kSamplesPerPacket);
    for (size_t i = 0; i < audio::kFramesPerPacket; ++i) {
      double t = static_cast<double>(k * audio::kFramesPerPacket + i) / audio::kSampleRate;
      pcm[2 * i] = pcm[2 * i + 1] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * t));
    }
    Bytes packet(1500);
    int len = opus_encode_float(enc.get(), pcm.data(), static_cast<int>(audio::kFramesPerPacket), packet.data(), 1500);
    packet.resize(static_cast<size_t>(std::max(len, 0)));
    return packet;
  };

  auto probe = std::make_shared<LatencyProbe>();
  auto jitter = std::make_shared<audio::jitter::SharedJitterBuffer>();
  // This factory stands in for opening a device. It wraps the render callback in a listener and
  // hands that to the paced output.
  audio::PlaybackOptions options{[probe](const varnel::platform::AudioOutputConfig&,
                                         varnel::platform::AudioRenderCallback render,
                                         varnel::platform::AudioErrorCallback)
                                     -> varnel::core::Result<std::unique_ptr<varnel::platform::AudioOutput>> {
    auto listening = [probe, render = std::move(render)](std::span<float> out) {
      // Rendering comes first, since the listener inspects what it wrote. The instant of hearing
      // is thus the end of the callback that delivered the loud block.
      render(out);
      // The threshold is a tenth of the tone's 0.5 amplitude.
      bool loud = std::any_of(out.begin(), out.end(), [](float x) { return std::fabs(x) > 0.05f; });
      std::lock_guard lock(probe->mutex);
      if (probe->armed && loud && !probe->heard) {
        probe->heard = Clock::now() - probe->pushed;
        probe->heard_signal.notify_all();
      }
    };
    return std::make_unique<PacedOutput>(std::move(listening));
  }};
  auto playback = audio::spawn_playback(jitter, std::move(options));

  uint32_t seq = 0;
  auto next_send = Clock::now();
  // Sends one packet at the host's pace; gives the instant it went in.
  auto send = [&](const Bytes& opus) {
    std::this_thread::sleep_until(next_send);
    next_send += std::chrono::milliseconds(10);
    Bytes wire;
    varnel::core::ByteWriter(wire)
        .u8(2)
        .u8(0)
        .u32le(seq)
        .u64le(uint64_t{seq} * 10'000)
        .u16le(static_cast<uint16_t>(opus.size()))
        .bytes(opus);
    auto packet = audio::packet::AudioPacket::decode(wire);
    // Read before taking the lock, so waiting for the jitter buffer counts as latency, while
    // building and parsing the packet does not.
    auto now = Clock::now();
    {
      std::lock_guard lock(jitter->mutex);
      // The buffer is told a constant 20 ms delay whatever the real send time, so this thread's
      // scheduling noise does not enter its delay statistics.
      jitter->buffer.push(*packet, uint64_t{seq} * 10'000 + 20'000);
    }
    ++seq;
    return now;
  };

  std::vector<double> latencies_ms;
  for (auto _ : state) {
    // 200 ms of silence settle the buffer and the decoder.
    for (int i = 0; i < 20; ++i) send(encode(0.0f, seq));
    Bytes loud = encode(0.5f, seq);
    {
      std::lock_guard lock(probe->mutex);
      probe->armed = true;
      // A result left from the previous iteration would block a new one and end the wait below
      // after a single packet.
      probe->heard.reset();
    }
    Clock::time_point pushed = send(loud);
    {
      std::lock_guard lock(probe->mutex);
      probe->pushed = pushed;
    }
    // Keep the stream going while waiting to hear it.
    std::optional<Clock::duration> heard;
    // At 10 ms a packet, 30 packets bound the wait to about 300 ms. Polling once per packet does
    // not coarsen the result, because the callback takes the time itself.
    for (int i = 0; i < 30 && !heard; ++i) {
      send(encode(0.5f, seq));
      std::lock_guard lock(probe->mutex);
      heard = probe->heard;
    }
    {
      std::lock_guard lock(probe->mutex);
      probe->armed = false;
    }
    // A tone that was not heard counts as the full 300 ms wait, so it shows in the percentiles
    // instead of vanishing from them.
    double ms = heard ? std::chrono::duration<double, std::milli>(*heard).count() : 300.0;
    latencies_ms.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto pct = [&](double p) {
    // For 40 sorted values, 0.50 picks index 20 and 0.95 picks index 38. The clamp only matters
    // for p near 1, and the list must not be empty.
    return latencies_ms[std::min(latencies_ms.size() - 1, static_cast<size_t>(p * latencies_ms.size()))];
  };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p95_ms"] = pct(0.95);
  state.counters["max_ms"] = latencies_ms.back();
  // The lookahead is in samples at 48 kHz, so 120 samples would read as 2.5 ms.
  state.counters["codec_lookahead_ms"] = lookahead / 48.0;
  // Playback is still running here, so the buffer may only be read under its mutex.
  std::lock_guard lock(jitter->mutex);
  state.counters["target_packets"] = static_cast<double>(jitter->buffer.target());
}
// Manual time reports the measured latency instead of the loop's duration. An iteration sends at
// least 22 packets, so 40 of them take close to 9 seconds or more.
BENCHMARK(BM_PlaybackLatency)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
