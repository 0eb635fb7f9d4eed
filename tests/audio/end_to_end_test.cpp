// The whole audio path on a real SDL device: SDL's "disk" driver writes what
// the output plays to a file, which is then measured.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "audio/playback.h"
#include "audio/volume.h"
#include "audio_test_support.h"

namespace varnel::audio {

namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 20s;  // bounds a hang; measures nothing

// One datagram as the simulated network hands it over.
struct Delivery {
  uint64_t arrival_us;
  uint32_t seq;
};

// What the network did to the host's packets, decided by a seeded source:
// packets lost (never two in a row more than twice), delayed by 20 to 39 ms
// (so neighbours swap places), and now and then duplicated. Every packet
// but the first carries a copy of the one before it.
struct SimulatedNetwork {
  uint32_t packets;
  std::vector<Delivery> deliveries;  // in arrival order
  std::set<uint32_t> lost;
  size_t duplicates = 0;
  size_t reordered = 0;

  explicit SimulatedNetwork(uint32_t count, uint32_t seed) : packets(count) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint64_t> delay_us(20'000, 39'000);
    std::bernoulli_distribution loss(0.10), duplicate(0.05);
    for (uint32_t k = 0; k < count; ++k) {
      uint64_t sent = uint64_t{k} * 10'000;
      bool warm_up = k < 3, last_two = k + 2 >= count;
      // Every tenth packet (from the fifth) is the slowest and always gets
      // through: the buffer sees the full jitter from its tenth packet on.
      bool slowest = k % 10 == 5;
      bool after_two_losses = lost.contains(k - 1) && lost.contains(k - 2);
      if (!warm_up && !last_two && !slowest && !after_two_losses && loss(rng)) {
        lost.insert(k);
        continue;
      }
      uint64_t delay = warm_up ? 20'000 : slowest ? 39'000 : delay_us(rng);
      deliveries.push_back({sent + delay, k});
      if (k >= 10 && !last_two && duplicate(rng)) {
        deliveries.push_back({sent + delay_us(rng), k});
        ++duplicates;
      }
    }
    std::stable_sort(deliveries.begin(), deliveries.end(), [](const Delivery& a, const Delivery& b) {
      return a.arrival_us != b.arrival_us ? a.arrival_us < b.arrival_us : a.seq < b.seq;
    });
    for (size_t i = 1; i < deliveries.size(); ++i)
      if (deliveries[i].seq < deliveries[i - 1].seq) ++reordered;
  }

  // What the jitter buffer must count, provided each packet arrives before
  // its turn to play: a packet lost or late is restored from the next one's
  // copy when that one has arrived, and concealed otherwise.
  jitter::Counters expected() const {
    std::set<uint32_t> have;
    jitter::Counters c;
    for (const Delivery& d : deliveries) {
      ++c.received;
      have.insert(d.seq);
      if (d.seq > 0 && have.insert(d.seq - 1).second) ++c.repaired;
    }
    uint32_t missing = 0;
    for (uint32_t k = 0; k < packets; ++k)
      if (!have.contains(k)) ++missing;
    c.played = packets - missing;
    // After the last packet, four pops conceal before the fifth finds the
    // buffer empty and goes back to buffering.
    c.concealed = missing + 4;
    c.rebuffers = 1;
    return c;
  }
};

// Hands the simulated network's datagrams to the jitter buffer in arrival
// order, keeping the network a few packets ahead of the playback: a datagram
// goes in once the playback has popped enough that it is at most `lead`
// packets ahead. It runs at the start of every output callback, so the
// network moves on exactly as fast as the output consumes, however the
// threads are scheduled: between two callbacks the playback pops at most
// twice (the queue is kept 15 ms full, a callback takes 5.3 ms).
class NetworkFeeder {
 public:
  NetworkFeeder(const SimulatedNetwork& net, const std::vector<core::Bytes>& opus,
                std::shared_ptr<jitter::SharedJitterBuffer> jitter)
      : jitter_(std::move(jitter)) {
    uint32_t newest = 0;
    for (const Delivery& d : net.deliveries) {
      newest = std::max(newest, d.seq);
      auto copy = d.seq > 0 ? std::optional<core::ByteView>(opus[d.seq - 1]) : std::nullopt;
      datagrams_.push_back(
          {test::audio_payload(d.seq, uint64_t{d.seq} * 10'000, opus[d.seq], copy), d.arrival_us, newest});
    }
  }

  void deliver_due() {
    std::lock_guard lock(jitter_->mutex);
    const jitter::Counters& c = jitter_->buffer.counters();
    uint32_t pops = c.played + c.concealed;
    while (next_ < datagrams_.size()) {
      // Two while the buffer still measures the jitter (it holds three at
      // most then), four once it knows it (target 3, five held).
      uint32_t lead = next_ < 10 ? 2 : 4;
      const Datagram& d = datagrams_[next_];
      if (d.newest_so_far > pops + lead) break;
      auto packet = packet::AudioPacket::decode(d.wire);
      if (packet) jitter_->buffer.push(*packet, d.arrival_us);
      ++next_;
    }
    if (next_ == datagrams_.size()) all_delivered_ = true;
  }

  bool all_delivered() const { return all_delivered_; }

 private:
  struct Datagram {
    core::Bytes wire;
    uint64_t arrival_us;
    uint32_t newest_so_far;  // the highest sequence delivered up to this one
  };
  std::shared_ptr<jitter::SharedJitterBuffer> jitter_;
  std::vector<Datagram> datagrams_;
  size_t next_ = 0;
  std::atomic<bool> all_delivered_{false};
};

// Wraps the real output: runs the network before each callback, and sees
// when the output is closed.
class NetworkedOutput final : public platform::AudioOutput {
 public:
  NetworkedOutput(std::unique_ptr<platform::AudioOutput> inner, std::shared_ptr<std::atomic<int>> open_outputs)
      : inner_(std::move(inner)), open_outputs_(std::move(open_outputs)) {
    ++*open_outputs_;
  }
  ~NetworkedOutput() override {
    inner_.reset();
    --*open_outputs_;
  }
  core::Status play() override { return inner_->play(); }

  static PlaybackOptions options(std::shared_ptr<NetworkFeeder> feeder,
                                 std::shared_ptr<std::atomic<int>> open_outputs) {
    return {[feeder, open_outputs](
                const platform::AudioOutputConfig& config, platform::AudioRenderCallback render,
                platform::AudioErrorCallback on_error) -> core::Result<std::unique_ptr<platform::AudioOutput>> {
      auto networked_render = [feeder, render = std::move(render)](std::span<float> out) {
        feeder->deliver_due();
        render(out);
      };
      auto real = platform::open_audio_output(config, std::move(networked_render), std::move(on_error));
      if (!real) return std::unexpected(real.error());
      return std::make_unique<NetworkedOutput>(std::move(*real), open_outputs);
    }};
  }

 private:
  std::unique_ptr<platform::AudioOutput> inner_;
  std::shared_ptr<std::atomic<int>> open_outputs_;
};

std::vector<float> read_floats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(raw.size() / sizeof(float));
  std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
  return out;
}

TEST(AudioPathEndToEnd, AToneThroughALossyNetworkComesOutIntactAndTheDeviceClosesAfterwards) {
  std::filesystem::path dir =
      std::filesystem::path(testing::TempDir()) / ("varnel_audio_e2e_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::path raw = dir / "out.raw";
  // The test environment asks for the silent driver; this test wants the one
  // that writes to a file.
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
  set_stream_volume(kFullVolume);

  constexpr uint32_t kPackets = 200;
  SimulatedNetwork net(kPackets, 20'240'611);
  ASSERT_GT(net.lost.size(), 5u);
  ASSERT_GT(net.duplicates, 0u);
  ASSERT_GT(net.reordered, 0u);
  jitter::Counters expected = net.expected();
  ASSERT_GT(expected.repaired, 0u);
  ASSERT_GT(expected.concealed, 4u) << "the network should lose two in a row somewhere";

  auto packets = test::ToneEncoder().encode_tone(1000.0, kPackets);
  auto jitter = std::make_shared<jitter::SharedJitterBuffer>();
  auto feeder = std::make_shared<NetworkFeeder>(net, packets, jitter);
  auto open_outputs = std::make_shared<std::atomic<int>>(0);
  auto spawned = spawn_playback(jitter, NetworkedOutput::options(feeder, open_outputs));
  ASSERT_TRUE(spawned) << spawned.error().one_line();
  PlaybackThread playback = std::move(*spawned);

  // Once the network has delivered everything, the stream dries up: the
  // buffer conceals four times, then buffers again.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (true) {
    if (feeder->all_delivered()) {
      std::lock_guard lock(jitter->mutex);
      if (jitter->buffer.counters().rebuffers > 0) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  // Let the output play out the last samples.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(jitter->mutex);
    EXPECT_EQ(jitter->buffer.counters(), expected);
  }
  EXPECT_EQ(*open_outputs, 1);

  // The stream releases its audio: the thread ends and the device closes.
  auto released =
      std::async(std::launch::async, [p = std::move(playback)]() mutable { PlaybackThread gone = std::move(p); });
  ASSERT_EQ(released.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(*open_outputs, 0);
  EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
  feeder.reset();
  EXPECT_EQ(jitter.use_count(), 1) << "the playback thread still holds the jitter buffer";

  std::vector<float> played = read_floats(raw);
  auto is_sound = [](float x) { return std::fabs(x) > 0.05f; };
  auto first = std::find_if(played.begin(), played.end(), is_sound);
  auto last = std::find_if(played.rbegin(), played.rend(), is_sound);
  ASSERT_NE(first, played.end()) << "nothing but silence in " << raw;
  size_t begin = static_cast<size_t>(first - played.begin());
  size_t end = played.size() - static_cast<size_t>(last - played.rbegin());
  // The tone lasted 2 s; leave out its first and last 50 ms.
  ASSERT_GT(end - begin, size_t{kPackets - 20} * kSamplesPerPacket);
  std::span<const float> middle(played.data() + begin + 4800, end - begin - 9600);
  auto left = test::left_channel(middle);
  EXPECT_NEAR(test::zero_crossing_hz(left), 1000.0, 5.0);
  double at_tone = test::goertzel_power(left, 1000.0);
  for (double other : {500.0, 1500.0, 2000.0, 3000.0})
    EXPECT_GT(at_tone, 50 * test::goertzel_power(left, other)) << other;

  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnel::audio
