// The capture recorder on a clock the test moves: when it captures, what
// files and lines it writes, how it numbers a second recording, and what a
// writer that falls behind or fails leaves behind.
#include "bot/recorder.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bot/frame.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "support/threads.h"

namespace varnel::bot {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
namespace fs = std::filesystem;

class RecorderTest : public testing::Test {
 protected:
  // A recorder's writer drains what was queued after the recorder is gone,
  // on a thread of its own: it must not outlive its test, whose folder goes
  // next, nor run into the program's end, whose exit handlers tear down the
  // crypto library that names its temporary files.
  void TearDown() override {
    EXPECT_TRUE(eventually([] { return test_support::threads_named("bot-rec").empty(); }))
        << "a recorder's writer is still running";
  }

  std::unique_ptr<Recorder> start(const fs::path& folder) {
    auto started = Recorder::start(folder, 250ms, time_);
    EXPECT_TRUE(started) << (started ? "" : started.error().one_line());
    return started ? std::move(*started) : nullptr;
  }

  // A BGRA picture of one grey level.
  void push(Recorder& recorder, uint8_t grey, const input::PadState& pad = {}, uint32_t w = 1920, uint32_t h = 1080) {
    std::vector<uint8_t> bgra(size_t(w) * h * 4, grey);
    recorder.push_frame(bgra, uint64_t(w) * 4, w, h, pad);
  }

  std::vector<nlohmann::json> lines(const fs::path& folder) {
    std::ifstream in(folder / kRecordLines);
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  std::vector<nlohmann::json> lines_when(const fs::path& folder, size_t count) {
    std::vector<nlohmann::json> out;
    (void)eventually([&] {
      out = lines(folder);
      return out.size() >= count;
    });
    return out;
  }

  fs::path folder() const { return home_.path() / "captures" / "partie"; }

  test_support::TempHome home_{"varnel-rec"};
  std::shared_ptr<core::ManualTime> time_ = std::make_shared<core::ManualTime>();
};

TEST_F(RecorderTest, CapturesAtOnceThenEveryPeriodWithThePadAndItsTime) {
  testing::internal::CaptureStdout();
  auto recorder = start(folder());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "enregistrement du bot dans " + folder().string() + "\n");
  ASSERT_TRUE(recorder);
  EXPECT_TRUE(recorder->due()) << "the first picture is taken at once";
  push(*recorder, 10);
  time_->advance(100ms);
  EXPECT_FALSE(recorder->due());
  time_->advance(150ms);
  ASSERT_TRUE(recorder->due());
  const input::PadState pad{.buttons = 0x1001, .left_x = -32768, .left_y = 5, .right_x = 7, .right_y = -1,
                            .left_trigger = 255, .right_trigger = 3};
  push(*recorder, 20, pad);
  recorder.reset();

  const auto written = lines_when(folder(), 2);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].dump(), R"({"buttons":0,"image":"000001.png","lt":0,"lx":0,"ly":0,"ms":0,"rt":0,"rx":0,"ry":0})");
  EXPECT_EQ(written[1].dump(),
            R"({"buttons":4097,"image":"000002.png","lt":255,"lx":-32768,"ly":5,"ms":250,"rt":3,"rx":7,"ry":-1})");
  auto picture = frame::Frame::load_png(folder() / "000002.png");
  ASSERT_TRUE(picture) << picture.error().one_line();
  EXPECT_EQ(picture->width(), 960u) << "reduced by the whole factor";
  EXPECT_EQ(picture->at(0, 0).r, 20);
}

TEST_F(RecorderTest, ASecondRecordingAppendsItsLinesAndNumbersOnAfterThePictures) {
  auto first = start(folder());
  push(*first, 1, {}, 64, 32);
  time_->advance(250ms);
  push(*first, 2, {}, 64, 32);
  first.reset();
  ASSERT_EQ(lines_when(folder(), 2).size(), 2u);

  auto second = start(folder());
  time_->advance(1s);
  push(*second, 3, {}, 64, 32);
  second.reset();
  const auto written = lines_when(folder(), 3);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[2]["image"], "000003.png");
  EXPECT_EQ(written[2]["ms"], 1000) << "time restarts with the recorder";
  EXPECT_EQ(frame::Frame::load_png(folder() / "000001.png")->at(0, 0).r, 1) << "the first one's pictures stay";
  EXPECT_EQ(capture_name(1'234'567), "1234567.png");
}

TEST_F(RecorderTest, AWriterThatFallsBehindLeavesGapsButConsistentLines) {
  // Captures pushed far faster than pictures are encoded: those that found
  // four queued are dropped, and each is then absent from both the files
  // and the lines (how many depends on the machine, so none are counted).
  auto recorder = start(folder());
  for (int i = 0; i < 40; ++i) {
    push(*recorder, uint8_t(i), {}, 1920, 1080);
    time_->advance(250ms);
  }
  recorder.reset();
  std::vector<nlohmann::json> written;
  ASSERT_TRUE(eventually([&] {
    written = lines(folder());
    size_t pictures = 0;
    for (const auto& entry : fs::directory_iterator(folder())) pictures += entry.path().extension() == ".png";
    return pictures == written.size() && !written.empty();
  }));
  uint64_t previous = 0;
  for (const auto& line : written) {
    const std::string image = line["image"];
    EXPECT_TRUE(fs::exists(folder() / image)) << image;
    const uint64_t number = std::stoull(image.substr(0, 6));
    EXPECT_GT(number, previous);
    EXPECT_EQ(line["ms"], (number - 1) * 250) << "each line names its own capture";
    previous = number;
  }
}

TEST_F(RecorderTest, APictureThatFailsToSaveHasNoLineAndTheNextIsWritten) {
  auto recorder = start(folder());
  fs::create_directory(folder() / "000001.png");  // in the way of the first picture
  testing::internal::CaptureStderr();
  push(*recorder, 1, {}, 64, 32);
  time_->advance(250ms);
  push(*recorder, 2, {}, 64, 32);
  recorder.reset();
  const auto written = lines_when(folder(), 1);
  ASSERT_TRUE(eventually([&] { return fs::exists(folder() / "000002.png"); }));
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["image"], "000002.png");
  EXPECT_NE(logged.find("image du bot non enregistrée"), std::string::npos) << logged;
}

TEST_F(RecorderTest, AnUnusableFolderFailsTheStart) {
  std::ofstream(home_.path() / "fichier") << "x";
  EXPECT_FALSE(Recorder::start(home_.path() / "fichier" / "dessous", 250ms, time_));
  fs::create_directories(folder() / kRecordLines);  // inputs.jsonl cannot be opened
  EXPECT_FALSE(Recorder::start(folder(), 250ms, time_));
}

}  // namespace
}  // namespace varnel::bot
