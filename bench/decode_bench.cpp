// Decode plus BGRA conversion of one access unit, per codec, at 720p and
// 1080p, on this machine's decoder back-end (software unless the machine has
// VAAPI). Streams are encoded at set-up (20 Mbit/s at 1080p, 10 at 720p)
// with grain over the whole picture, so that the encoder spends its whole
// bit rate: a worst case for the decoder. Each iteration is one
// unit, in stream order, cycling back to the first key frame; p50 and p95
// are reported as counters in milliseconds (a 60 Hz frame lasts 16.7 ms).
// cpu_p50_ms/cpu_p95_ms count the calling thread's processor time only:
// less sensitive to a busy machine, and nearly the whole cost when the
// decoder has one slice to work on (decoder and scaler helper threads are
// not counted).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "codec/media_fixture.h"
#include "codec/vt_decoder.h"

namespace {

using varnel::codec::Codec;
using varnel::codec::VtDecoder;
namespace media = varnel::codec::media;

struct Stream {
  std::vector<media::EncodedUnit> units;
  std::string error;
};

// H.264 comes with one slice per picture, as hardware encoders send it by
// default, unless `slices` asks for more (the decoder then works on them in
// parallel). Without grain the picture is the plain bars with the moving
// square, which costs the encoder few bits, like a quiet desktop.
const Stream& stream_for(Codec codec, int width, int height, int slices, bool grain) {
  static std::map<std::tuple<Codec, int, int, int, bool>, Stream> cache;
  auto key = std::make_tuple(codec, width, height, slices, grain);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  media::StreamParams params;
  params.codec = codec;
  params.width = width;
  params.height = height;
  params.frames = 120;
  params.key_interval = 120;
  params.fast = false;
  params.grain = grain;
  params.bit_rate = height >= 1080 ? 20'000'000 : 10'000'000;
  params.encoder_threads = codec == Codec::H264 ? slices : 4;
  Stream stream;
  if (auto units = media::encode(params)) {
    stream.units = std::move(*units);
  } else {
    stream.error = units.error();
  }
  return cache.emplace(key, std::move(stream)).first->second;
}

void BM_DecodeToBgra(benchmark::State& state, Codec codec, int width, int height, int slices = 1,
                     bool grain = true) {
  const Stream& stream = stream_for(codec, width, height, slices, grain);
  if (!stream.error.empty()) {
    state.SkipWithError(stream.error.c_str());
    return;
  }
  auto decoder = VtDecoder::with_options(codec, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  if (!decoder) {
    state.SkipWithError(decoder.error().display().c_str());
    return;
  }
  // The first unit opens the session; that is not what is measured.
  if (auto first = decoder->decode(stream.units[0].bytes); !first || !*first) {
    state.SkipWithError("first unit gave no picture");
    return;
  }

  auto thread_cpu_ms = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
  };
  std::vector<double> ms;
  std::vector<double> cpu_ms;
  size_t bytes = 0;
  size_t n = 1;
  for (auto _ : state) {
    const auto& unit = stream.units[n];
    const double cpu_start = thread_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    auto result = decoder->decode(unit.bytes);
    const auto end = std::chrono::steady_clock::now();
    cpu_ms.push_back(thread_cpu_ms() - cpu_start);
    if (!result || !*result) {
      state.SkipWithError(result ? "unit gave no picture" : result.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize((*result)->buffer.data());
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1000.0);
    bytes += unit.bytes.size();
    n = (n + 1) % stream.units.size();
  }
  if (ms.empty()) return;
  auto at = [](std::vector<double>& v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
  };
  state.counters["p50_ms"] = at(ms, 0.50);
  state.counters["p95_ms"] = at(ms, 0.95);
  state.counters["max_ms"] = ms.back();
  state.counters["cpu_p50_ms"] = at(cpu_ms, 0.50);
  state.counters["cpu_p95_ms"] = at(cpu_ms, 0.95);
  state.counters["unit_kB"] = static_cast<double>(bytes) / ms.size() / 1000.0;
  state.counters["hardware"] = decoder->hardware() ? 1 : 0;
}

#define DECODE_BENCH(name, ...)                                                                       \
  BENCHMARK_CAPTURE(BM_DecodeToBgra, name, __VA_ARGS__)->UseManualTime()->Unit(benchmark::kMillisecond) \
      ->MinTime(2.0)

DECODE_BENCH(H264_720p, Codec::H264, 1280, 720);
DECODE_BENCH(H264_1080p, Codec::H264, 1920, 1080);
DECODE_BENCH(H264_1080p_4_slices, Codec::H264, 1920, 1080, 4);
DECODE_BENCH(H264_1080p_no_grain, Codec::H264, 1920, 1080, 1, false);
DECODE_BENCH(H265_720p, Codec::H265, 1280, 720);
DECODE_BENCH(H265_1080p, Codec::H265, 1920, 1080);
DECODE_BENCH(Av1_720p, Codec::Av1, 1280, 720);
DECODE_BENCH(Av1_1080p, Codec::Av1, 1920, 1080);

}  // namespace
