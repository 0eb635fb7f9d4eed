// The "decode" thread with a real decoder: what it sends back for each job,
// which jobs it drops, how it ends, and its name.
#include "stream/decode_thread.h"

#include <dirent.h>

#include <fstream>

#include "stream/decode/decode_fixture.h"
#include "codec/nal.h"

namespace varnel::client {
namespace {

using namespace decode_test;

// Runs the real decode thread between two channels and checks what comes back for the jobs sent
// in. The fixture keeps the job sender and the result receiver, gives the thread the opposite ends
// and counts its wakes of the loop. A decoder job has to come before the frames of its generation,
// since frames of any other generation give no result. Proving that something was dropped relies
// on the channel's order: a marker frame goes in last, and whatever arrives before it is an
// unexpected result. Letting go of either end held by the fixture makes the thread end.
std::unique_ptr<codec::VtDecoder> h264_decoder() {
  auto d = codec::VtDecoder::with_options(codec::Codec::H264, 160, 96);
  EXPECT_TRUE(d) << d.error().display();
  return std::make_unique<codec::VtDecoder>(std::move(*d));
}

DecodeJob decoder_job(uint32_t generation) { return DecodeJob{DecodeJob::Decoder{h264_decoder(), generation}}; }
DecodeJob frame_job(const core::Bytes& unit, uint32_t generation, uint64_t host_time = 0, bool salvaged = false) {
  return DecodeJob{DecodeJob::Frame{unit, host_time, salvaged, generation}};
}

// Names of the process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    // Skips "." and ".."; the other entries are one directory per thread.
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    // A thread may end between the listing and this read. The name then stays empty, which matches
    // nothing that is looked for.
    std::getline(comm, name);
    names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

class DecodeThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [jtx, jrx] = core::channel<DecodeJob>();
    auto [etx, erx] = core::channel<DecodeOutcome>();
    jobs_.emplace(std::move(jtx));
    results_.emplace(std::move(erx));
    wakes_ = std::make_shared<std::atomic<int>>(0);
    // The callback owns a share of the counter, so the counter stays valid for as long as the
    // thread can call it, even if the fixture is gone first.
    auto started = spawn_decode_thread(std::move(jrx), std::move(etx), LoopProxy([w = wakes_] { w->fetch_add(1); }));
    ASSERT_TRUE(started) << started.error().one_line();
  }

  // A failed ASSERT returns from this helper only; the calling test carries on.
  void send(DecodeJob job) { ASSERT_TRUE(jobs_->send(std::move(job))); }

  // The next result; the limit only bounds a hang.
  std::optional<DecodeOutcome> next_result(std::chrono::milliseconds timeout = 20s) {
    // A timeout and a closed channel both become nullopt here. The test that has to tell them
    // apart calls recv_timeout itself.
    auto got = results_->recv_timeout(timeout);
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  // Proves every earlier job was taken: a marker frame of `generation`
  // comes back, and whatever came before it is returned.
  std::vector<DecodeOutcome> results_until_marker(uint32_t generation, const core::Bytes& marker_unit) {
    // The generation must be that of the thread's current decoder. Otherwise the marker is dropped
    // as well, and the loop runs into the time limit and reports a failure.
    send(frame_job(marker_unit, generation, kMarkerTime));
    std::vector<DecodeOutcome> out;
    while (auto r = next_result()) {
      if (r->host_time_us == kMarkerTime) return out;
      out.push_back(std::move(*r));
    }
    ADD_FAILURE() << "the marker frame never came back";
    return out;
  }

  // Reserved for the marker: a test frame with this time would end the collection early.
  static constexpr uint64_t kMarkerTime = 0xfeedULL;
  std::optional<DecodeJobSender> jobs_;
  std::optional<DecodeResultReceiver> results_;
  std::shared_ptr<std::atomic<int>> wakes_;
};

TEST_F(DecodeThreadTest, EveryFrameComesBackAsOneResultWithTheJobsFactsAndOneWake) {
  const auto& stream = h264_units(4);
  ASSERT_EQ(stream.size(), 4u);
  send(decoder_job(7));
  // Time and the salvaged flag differ between frames, so a result that carried another job's facts
  // would show.
  for (size_t i = 0; i < stream.size(); ++i) send(frame_job(stream[i].bytes, 7, 1000 + i, i == 3));
  for (size_t i = 0; i < stream.size(); ++i) {
    auto r = next_result();
    ASSERT_TRUE(r) << "result " << i;
    auto* picture = std::get_if<std::optional<codec::DecodedFrame>>(&r->result);
    // A null pointer means the variant holds the error text instead. The message is evaluated only
    // when the check fails, which is exactly when std::get<std::string> is valid.
    ASSERT_NE(picture, nullptr) << std::get<std::string>(r->result);
    ASSERT_TRUE(picture->has_value()) << "frame " << i << " gave no picture";
    EXPECT_EQ((*picture)->width, 160u);
    EXPECT_EQ((*picture)->height, 96u);
    EXPECT_EQ(r->host_time_us, 1000 + i);
    EXPECT_EQ(r->generation, 7u);
    EXPECT_EQ(r->salvaged, i == 3);
    EXPECT_GE(r->decode_ms, 0.0);
  }
  // Polled because the wake for the last result may come after that result has been read.
  EXPECT_TRUE(eventually([&] { return wakes_->load() == 4; }));
}

// The second frame already carries the generation of the decoder that follows. It must be dropped
// all the same, not kept until the decoder arrives.
TEST_F(DecodeThreadTest, FramesBeforeTheFirstDecoderAreDropped) {
  const auto& stream = h264_units(3);
  send(frame_job(stream[0].bytes, 0));
  send(frame_job(stream[1].bytes, 1));
  send(decoder_job(1));
  // The marker is a key frame: the decoder needs nothing before it.
  EXPECT_TRUE(results_until_marker(1, stream[0].bytes).empty());
}

// The frames are sent after both decoders, so generation 1 is already replaced when they are
// taken. Any mismatch counts, older or newer.
TEST_F(DecodeThreadTest, FramesOfAnEarlierGenerationQueuedAfterANewDecoderAreNotDecoded) {
  const auto& stream = h264_units(3);
  send(decoder_job(1));
  send(decoder_job(2));
  send(frame_job(stream[0].bytes, 1, 11));
  send(frame_job(stream[1].bytes, 1, 12));
  send(frame_job(stream[0].bytes, 3, 13));  // nor a newer one
  EXPECT_TRUE(results_until_marker(2, stream[0].bytes).empty());
}

TEST_F(DecodeThreadTest, AUnitOfParameterSetsOnlyGivesAResultWithoutAPicture) {
  const auto& stream = h264_units(1);
  // The key frame's SPS and PPS without its slices.
  core::Bytes params;
  for (core::ByteView nal : codec::nal::nal_units(stream[0].bytes)) {
    // The low five bits of the first byte give the H.264 unit type: 7 is an SPS, 8 a PPS.
    const int type = nal[0] & 0x1f;
    if (type != 7 && type != 8) continue;
    // Each unit starts at its header byte, so the start code has to be put back in front of it for
    // the decoder to find the unit.
    params.insert(params.end(), {0, 0, 0, 1});
    params.insert(params.end(), nal.begin(), nal.end());
  }
  ASSERT_FALSE(params.empty());
  send(decoder_job(1));
  send(frame_job(params, 1, 5));
  auto r = next_result();
  ASSERT_TRUE(r);
  auto* picture = std::get_if<std::optional<codec::DecodedFrame>>(&r->result);
  ASSERT_NE(picture, nullptr) << std::get<std::string>(r->result);
  // A result without a picture is not an error: the variant holds an optional, and that optional
  // is empty.
  EXPECT_FALSE(picture->has_value());
  EXPECT_EQ(r->host_time_us, 5u);
}

TEST_F(DecodeThreadTest, ADecodeErrorComesBackAsTheDecodersTextAndTheThreadGoesOn) {
  const auto& stream = h264_units(2);
  // A delta frame first: the decoder has no parameters for it.
  auto reference = h264_decoder();
  // The same unit fails in a separate decoder first, so the expected text comes from the decoder
  // itself instead of being written out here.
  auto expected = reference->decode(stream[1].bytes);
  ASSERT_FALSE(expected) << "a delta frame without parameters decoded";

  send(decoder_job(1));
  send(frame_job(stream[1].bytes, 1, 3));
  auto r = next_result();
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<std::string>(r->result));
  EXPECT_EQ(std::get<std::string>(r->result), expected.error().display());

  // Same decoder, next unit: a key frame decodes.
  send(frame_job(stream[0].bytes, 1, 4));
  auto after = next_result();
  ASSERT_TRUE(after);
  auto* picture = std::get_if<std::optional<codec::DecodedFrame>>(&after->result);
  ASSERT_NE(picture, nullptr);
  EXPECT_TRUE(picture->has_value());
}

TEST_F(DecodeThreadTest, ReleasingTheJobSenderEndsTheThreadWhileItWaits) {
  // Polled so that the test does not depend on how soon the new thread takes its name.
  ASSERT_TRUE(eventually([] {
    auto names = thread_names();
    return std::ranges::find(names, "decode") != names.end();
  })) << "no thread named decode";
  send(decoder_job(1));
  jobs_.reset();
  // The thread held the only result sender: its end disconnects the channel.
  auto got = results_->recv_timeout(20s);
  ASSERT_FALSE(got);
  // Tells a finished thread from one that is merely silent, which would give a timeout.
  EXPECT_EQ(got.error(), core::RecvError::Disconnected);
}

TEST_F(DecodeThreadTest, AResultNobodyReceivesEndsTheThread) {
  const auto& stream = h264_units(1);
  // Released before any job is sent, so the frame's result is certain to find no receiver. The
  // frame is needed because a decoder job alone produces no result.
  results_.reset();
  send(decoder_job(1));
  send(frame_job(stream[0].bytes, 1));
  EXPECT_TRUE(eventually([&] { return jobs_->is_closed(); }));
}

}  // namespace
}  // namespace varnel::client
