// The presenter's logic over a device that only keeps a journal: the
// surface's configuration, the acquisition states, the upscaling decision and
// its cache, the crop of a lifted picture, the copy path's texture reuse and
// the overlay's texture changes kept over skipped frames.
#include "render/presenter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "render/fake_gpu.h"
#include "render/fsr.h"

namespace varnel::render::gpu {
namespace {

using platform::gpu::AcquireState;
using platform::gpu::PixelFormat;
using platform::gpu::PresentMode;
using testing::FakeDevice;
using testing::floats_of;
using ::testing::ElementsAre;

// The raw pointer watches a device that the presenter owns, so it may be read only while the
// presenter is alive. Tests script the device's answers and read its journal through it.
struct Rig {
  FakeDevice* device = nullptr;
  std::optional<Presenter> presenter;
};

// `adjust` runs before Presenter::create because creation already reads the surface's capabilities
// and configures it; a change made afterwards would come too late for the choice of format and
// present mode.
Rig presenter_for_window(uint32_t width, uint32_t height,
                         std::function<void(FakeDevice&)> adjust = [](FakeDevice&) {}) {
  auto device = std::make_unique<FakeDevice>(width, height);
  adjust(*device);
  Rig rig;
  // Taken before the move: afterwards `device` is null, while the object itself stays at the same
  // address under its new owner.
  rig.device = device.get();
  auto made = Presenter::create(std::move(device));
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
  if (made) rig.presenter.emplace(std::move(*made));
  return rig;
}

// A picture of one colour, its rows `stride` bytes apart.
struct Picture {
  uint32_t width;
  uint32_t height;
  size_t stride;
  std::vector<uint8_t> bytes;

  // `bytes` is sized from the member `stride`, so `stride` must stay declared before it: members
  // are initialised in declaration order. With w = 64, h = 32 and pad = 16, a row takes 64 * 4 +
  // 16 = 272 bytes and the buffer 272 * 32 = 8704.
  Picture(uint32_t w, uint32_t h, uint8_t shade, size_t pad = 0)
      : width(w), height(h), stride(size_t{w} * 4 + pad), bytes(stride * h, shade) {}
  PictureView view() const { return {bytes.data(), width, height, stride}; }
};

std::expected<void, RenderError> draw_without_overlay(Presenter& p) {
  // draw() takes the frame by reference and empties it, so even a frame without overlay needs a
  // named optional.
  std::optional<OverlayFrame> none;
  return p.draw(none);
}

// An overlay frame that sets texture `set` and frees texture `free` (0: none).
std::optional<OverlayFrame> overlay_frame(uint64_t set, uint64_t free, float ppp = 2.0f) {
  OverlayFrame frame;
  frame.pixels_per_point = ppp;
  if (set) frame.textures.set.push_back({set, platform::gpu::OverlayImage{1, 1, {255, 255, 255, 255}}});
  if (free) frame.textures.free.push_back(free);
  return frame;
}

std::vector<std::string> overlay_events(const FakeDevice& device) {
  std::vector<std::string> out;
  for (const auto& e : device.journal->events) {
    // Picture passes and their draws are dropped, so a test can compare the order of acquisitions,
    // overlay work and presents alone.
    if (e.starts_with("overlay") || e == "present" || e.starts_with("acquire")) out.push_back(e);
  }
  return out;
}

// ---- creation ----

TEST(PresenterCreation, ConfiguresThePlainFormatWithoutVsyncAndOneFrameOfLatency) {
  Rig rig = presenter_for_window(800, 600);
  ASSERT_EQ(rig.device->configured.size(), 1u);
  const auto& config = rig.device->configured[0];
  EXPECT_EQ(config.format, PixelFormat::Bgra8Unorm);  // the sRGB format listed first is passed over
  EXPECT_EQ(config.present_mode, PresentMode::Immediate);
  EXPECT_EQ(config.max_frame_latency, 1u);
  EXPECT_EQ(config.width, 800u);
  EXPECT_EQ(config.height, 600u);
}

TEST(PresenterCreation, FallsBackWhenTheSurfaceOffersLittle) {
  Rig rig = presenter_for_window(0, 0, [](FakeDevice& d) {
    // Immediate is not on offer, so the presenter asks for AutoNoVsync and leaves the choice of
    // mode to the backend, instead of naming Fifo itself.
    d.caps = {{PixelFormat::Rgba8UnormSrgb}, {PresentMode::Fifo}};
  });
  const auto& config = rig.device->configured.at(0);
  EXPECT_EQ(config.format, PixelFormat::Rgba8UnormSrgb);  // every format is sRGB: the first stays
  EXPECT_EQ(config.present_mode, PresentMode::AutoNoVsync);
  EXPECT_EQ(config.width, 1u);  // a window of 0 × 0 still configures 1 × 1
  EXPECT_EQ(config.height, 1u);
}

TEST(PresenterCreation, FailsWhenTheSurfaceOffersNothing) {
  // Either list being empty is enough to refuse, with the same error for both, so the loop empties
  // one at a time.
  for (bool no_formats : {true, false}) {
    auto device = std::make_unique<FakeDevice>(100, 100);
    if (no_formats) {
      device->caps.formats.clear();
    } else {
      device->caps.present_modes.clear();
    }
    auto made = Presenter::create(std::move(device));
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), RenderError::gpu("surface non prise en charge"));
    EXPECT_EQ(made.error().message(), "rendu GPU : surface non prise en charge");
  }
}

TEST(PresenterOpening, WindowIsUnavailableOffTheMainThread) {
  int stand_in = 0;  // never reached: the thread is checked first
  std::optional<core::Result<Presenter>> made;
  // join() comes before the result is read, so the two threads do not touch `made` at once. The
  // optional lets the lambda build the Result in place on the other thread.
  std::thread([&] { made.emplace(presenter(platform::gpu::WindowHandle{&stand_in})); }).join();
  ASSERT_TRUE(made.has_value());
  ASSERT_FALSE(made->has_value());
  EXPECT_EQ(made->error().one_line(), "rendu GPU : the underlying handle is not available");
}

// ---- drawing a picture ----

TEST(PresenterDraw, DrawsThePlainPassIntoThePlacedRectangle) {
  // The width limits the scale: 2388 / 1280 = 1.865625 against 1668 / 720, about 2.32. The height
  // becomes 720 * 1.865625 = 1343.25, cut to 1343, and the bars share 1668 - 1343 = 325 rows, so
  // the top lands at 162.
  Rig rig = presenter_for_window(2388, 1668);
  Picture picture(1280, 720, 0x40);
  rig.presenter->upload(picture.view());
  ASSERT_TRUE(draw_without_overlay(*rig.presenter));

  ASSERT_EQ(rig.device->draws.size(), 1u);
  const auto& d = rig.device->draws[0];
  EXPECT_EQ(d.pass, "image");
  EXPECT_EQ(d.target, "surface");
  EXPECT_EQ(d.pipeline, "flux");
  // The journal names a texture by its label and its rank of creation, so "flux#1" is the first
  // texture this device made.
  EXPECT_EQ(d.reads, "flux#1");
  EXPECT_EQ(d.viewport.x, 0);
  EXPECT_EQ(d.viewport.y, 162);
  EXPECT_EQ(d.viewport.width, 2388);
  EXPECT_EQ(d.viewport.height, 1343);
  EXPECT_THAT(floats_of(d.uniforms), ElementsAre(0.0f, 0.0f, 1.0f, 1.0f));
  EXPECT_EQ(rig.device->presents, 1);
}

TEST(PresenterDraw, LiftedPictureDrawsOnlyItsVisibleRowsWithThePlainPass) {
  Rig rig = presenter_for_window(2388, 1668);
  rig.presenter->fsr_on = true;  // wanted, but a lifted picture is never upscaled
  rig.presenter->lift = Lift::Bottom;
  rig.presenter->keyboard_height = 800;
  Picture picture(1280, 720, 0x40);
  rig.presenter->upload(picture.view());
  // The unlifted picture ends at row 162 + 1343 = 1505 and the keyboard leaves 1668 - 800 = 868
  // rows, so the picture rises 1505 - 868 = 637 to rest on the keyboard's edge.
  EXPECT_EQ(rig.presenter->shift(), 637);
  ASSERT_TRUE(draw_without_overlay(*rig.presenter));

  ASSERT_EQ(rig.device->draws.size(), 1u);
  const auto& d = rig.device->draws[0];
  EXPECT_EQ(d.pipeline, "flux");
  EXPECT_EQ(d.viewport.y, 0);
  EXPECT_EQ(d.viewport.height, 868);
  // The lifted top is at 162 - 637 = -475: 475 rows fall above the window and 1343 - 475 = 868
  // remain. The viewport starts at 0, so the crop has to skip those rows; otherwise the picture
  // would be squeezed instead of cut.
  EXPECT_THAT(floats_of(d.uniforms), ElementsAre(0.0f, 475.0f / 1343.0f, 1.0f, 868.0f / 1343.0f));
}

TEST(PresenterDraw, WithoutAPictureOnlyClearsAndPresents) {
  Rig rig = presenter_for_window(640, 480);
  // With no picture there is no rectangle to lift, so the shift is 0. The cleared frame is still
  // presented.
  EXPECT_EQ(rig.presenter->shift(), 0);
  ASSERT_TRUE(draw_without_overlay(*rig.presenter));
  EXPECT_TRUE(rig.device->draws.empty());
  EXPECT_EQ(rig.device->presents, 1);
}

// ---- upscaling ----

TEST(PresenterUpscaling, EnlargedPictureGoesThroughEasuThenRcas) {
  Rig rig = presenter_for_window(2388, 1668);
  rig.presenter->fsr_on = true;
  rig.presenter->sharpness = scaling_values(Scaling::Soft).sharpness;
  Picture picture(1280, 720, 0x40);
  rig.presenter->upload(picture.view());
  ASSERT_TRUE(draw_without_overlay(*rig.presenter));

  ASSERT_EQ(rig.device->draws.size(), 2u);
  const auto& easu = rig.device->draws[0];
  EXPECT_EQ(easu.pass, "easu");
  EXPECT_EQ(easu.target, "fsr#2");
  EXPECT_EQ(easu.pipeline, "easu");
  EXPECT_EQ(easu.reads, "flux#1");
  // made[0] is the video texture. The intermediate has the size of the placed rectangle, 2388 ×
  // 1343, not of the window, so the bars cost no upscaling work.
  const auto& made = rig.device->made.at(1);
  EXPECT_EQ(made.label, "fsr");
  EXPECT_EQ(made.width, 2388u);
  EXPECT_EQ(made.height, 1343u);
  const auto params = floats_of(easu.uniforms);
  ASSERT_EQ(params.size(), 8u);
  EXPECT_FLOAT_EQ(params[0], 1280.0f);
  EXPECT_FLOAT_EQ(params[1], 720.0f);
  // Source pixels per target pixel on each axis: 1280 / 2388 and 720 / 1343. The two differ
  // slightly because the height was cut from 1343.25 to a whole pixel.
  EXPECT_NEAR(params[2], 0.536013, 1e-6);
  EXPECT_NEAR(params[3], 0.536113, 1e-6);
  EXPECT_FLOAT_EQ(params[4], 0.0f);    // origin: the target's left
  EXPECT_FLOAT_EQ(params[5], 162.0f);  // and top
  EXPECT_FLOAT_EQ(params[6], 0.5f);    // "Soft"
  EXPECT_FLOAT_EQ(params[7], 0.0f);

  const auto& rcas = rig.device->draws[1];
  EXPECT_EQ(rcas.pass, "image");
  EXPECT_EQ(rcas.target, "surface");
  EXPECT_EQ(rcas.pipeline, "rcas");
  EXPECT_EQ(rcas.reads, "fsr#2");
  EXPECT_EQ(rcas.viewport.y, 162);
  EXPECT_EQ(rcas.viewport.height, 1343);
}

TEST(PresenterUpscaling, ScalingChoicesSetTheSharpening) {
  struct Case {
    Scaling choice;
    bool fsr_on;
    float sharpness;
    float sharp;
  };
  // A larger sharpness value means a softer picture, as the factor is 2^-sharpness: 1.0 gives 0.5
  // and 0.25 gives 0.8408964. Off is left out of the factor check, since it turns the upscaling
  // off.
  for (const Case& c : {Case{Scaling::Off, false, 0.0f, 0.0f}, Case{Scaling::Soft, true, 1.0f, 0.5f},
                        Case{Scaling::Sharp, true, 0.25f, 0.8408964f}}) {
    const ScalingValues v = scaling_values(c.choice);
    EXPECT_EQ(v.fsr_on, c.fsr_on);
    EXPECT_FLOAT_EQ(v.sharpness, c.sharpness);
    if (c.fsr_on) {
      EXPECT_NEAR(params_for(1, 1, 0, 0, 2, 2, v.sharpness).sharp, c.sharp, 1e-6);
    }
  }
}

TEST(PresenterUpscaling, IntermediateIsKeptUntilTheTargetOrVideoSizeChanges) {
  Rig rig = presenter_for_window(2388, 1668);
  rig.presenter->fsr_on = true;
  Picture first(1280, 720, 0x10);
  Picture second(1280, 720, 0x20);
  rig.presenter->upload(first.view());
  ASSERT_TRUE(draw_without_overlay(*rig.presenter));
  ASSERT_EQ(rig.device->made.size(), 2u);  // "flux" and "fsr"

  // A new picture of the same size: same textures, the EASU pass reads the
  // new pixels.
  rig.presenter->upload(second.view());
  ASSERT_TRUE(draw_without_overlay(*rig.presenter));
  EXPECT_EQ(rig.device->made.size(), 2u);
  EXPECT_EQ(rig.device->draws.back().reads, "fsr#2");
  // Each upscaled frame logs two draws, EASU then RCAS, so the last but one entry is this frame's
  // EASU pass.
  EXPECT_EQ(rig.device->draws[rig.device->draws.size() - 2].reads, "flux#1");

  // Only the window changes: a new intermediate of the new target size.
  rig.presenter->resize(1920, 1200);
  ASSERT_TRUE(draw_without_overlay(*rig.presenter));
  ASSERT_EQ(rig.device->made.size(), 3u);
  EXPECT_EQ(rig.device->made[2].label, "fsr");
  EXPECT_EQ(rig.device->made[2].width, 1920u);
  EXPECT_EQ(rig.device->made[2].height, 1080u);
  EXPECT_EQ(rig.device->draws.back().reads, "fsr#3");
}

TEST(PresenterUpscaling, ReplacedVideoTextureIsReadWithoutANewIntermediate) {
  Rig rig = presenter_for_window(2388, 1668);
  rig.presenter->fsr_on = true;
  Picture picture(1280, 720, 0x10);
  rig.presenter->upload(picture.view());
  ASSERT_TRUE(draw_without_overlay(*rig.presenter));

  // A texture that belongs to one picture, of the same size.
  rig.presenter->set_video(rig.presenter->device().create_texture({"flux (sans copie)", 1280, 720}), 1280, 720, false);
  ASSERT_TRUE(draw_without_overlay(*rig.presenter));
  ASSERT_EQ(rig.device->made.size(), 3u);
  const auto& easu = rig.device->draws[rig.device->draws.size() - 2];
  EXPECT_EQ(easu.pipeline, "easu");
  EXPECT_EQ(easu.reads, "flux (sans copie)#3");
  EXPECT_EQ(easu.target, "fsr#2");
}

TEST(PresenterUpscaling, FramesWithoutUpscalingLeaveTheIntermediateAlone) {
  Rig rig = presenter_for_window(2388, 1668);
  rig.presenter->fsr_on = true;
  Picture picture(1280, 720, 0x10);
  rig.presenter->upload(picture.view());
  ASSERT_TRUE(draw_without_overlay(*rig.presenter));
  // Switching off must not drop the intermediate: when switched on again with the same sizes, the
  // draw finds it and creates nothing, so the count stays at 2.
  rig.presenter->fsr_on = false;
  ASSERT_TRUE(draw_without_overlay(*rig.presenter));
  EXPECT_EQ(rig.device->draws.back().pipeline, "flux");
  rig.presenter->fsr_on = true;
  ASSERT_TRUE(draw_without_overlay(*rig.presenter));
  EXPECT_EQ(rig.device->made.size(), 2u);
  EXPECT_EQ(rig.device->draws.back().reads, "fsr#2");
}

// ---- acquisition ----

struct AcquireCase {
  AcquireState state;
  bool draws;
  bool reconfigures;
};

class Acquisition : public ::testing::TestWithParam<AcquireCase> {};

TEST_P(Acquisition, SkipsOrReconfiguresAsTheSurfaceAnswers) {
  const AcquireCase& c = GetParam();
  Rig rig = presenter_for_window(640, 360);
  Picture picture(320, 180, 0x30);
  rig.presenter->upload(picture.view());
  // The fake uses up one answer per acquisition and then reports Success, so the list governs just
  // the first frame. A skipped frame is no error: draw() succeeds for each state listed below.
  rig.device->answers = {c.state};
  ASSERT_TRUE(draw_without_overlay(*rig.presenter));

  EXPECT_EQ(rig.device->presents, c.draws ? 1 : 0);
  EXPECT_EQ(rig.device->draws.size(), c.draws ? 1u : 0u);
  ASSERT_EQ(rig.device->configured.size(), c.reconfigures ? 2u : 1u);
  if (c.reconfigures) {
    EXPECT_EQ(rig.device->configured[1], rig.device->configured[0]);  // the stored configuration
  }

  // The next frame draws normally, without another configuration.
  ASSERT_TRUE(draw_without_overlay(*rig.presenter));
  EXPECT_EQ(rig.device->presents, c.draws ? 2 : 1);
  EXPECT_EQ(rig.device->configured.size(), c.reconfigures ? 2u : 1u);
}

// Suboptimal still gives a usable image, so it is drawn without reconfiguring; Timeout and
// Occluded only skip the frame; Outdated, Lost and Validation skip it and configure again. The
// last argument names each test after its state, so name_of must give distinct names that
// GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(States, Acquisition,
                         ::testing::Values(AcquireCase{AcquireState::Success, true, false},
                                           AcquireCase{AcquireState::Suboptimal, true, false},
                                           AcquireCase{AcquireState::Timeout, false, false},
                                           AcquireCase{AcquireState::Occluded, false, false},
                                           AcquireCase{AcquireState::Outdated, false, true},
                                           AcquireCase{AcquireState::Lost, false, true},
                                           AcquireCase{AcquireState::Validation, false, true}),
                         [](const auto& info) { return std::string(platform::gpu::name_of(info.param.state)); });

// ---- overlay ----

TEST(PresenterOverlay, SkippedFramesKeepTheirTextureChangesForTheNextDrawnOne) {
  Rig rig = presenter_for_window(640, 360);
  rig.device->answers = {AcquireState::Timeout, AcquireState::Outdated};
  rig.device->journal->events.clear();

  auto first = overlay_frame(1, 0);
  auto second = overlay_frame(2, 7);
  auto third = overlay_frame(3, 8);
  ASSERT_TRUE(rig.presenter->draw(first));
  ASSERT_TRUE(rig.presenter->draw(second));
  ASSERT_TRUE(rig.presenter->draw(third));
  // draw() takes the frame even when it is skipped, and its texture changes wait in the presenter.
  // The later frames do not repeat them, so dropping them would leave textures 1 and 2 unset and 7
  // unreleased.
  EXPECT_FALSE(first.has_value());
  EXPECT_FALSE(second.has_value());
  EXPECT_FALSE(third.has_value());

  // Textures are set oldest first before the drawn frame, freed after it;
  // only the drawn frame's primitives reach the renderer.
  EXPECT_THAT(overlay_events(*rig.device),
              ElementsAre("acquire Timeout", "acquire Outdated", "acquire Success", "overlay set 1 1x1",
                          "overlay set 2 1x1", "overlay set 3 1x1", "present", "overlay free 7", "overlay free 8"));
}

TEST(PresenterOverlay, DrawsTheFramesListsOnTopAtItsScale) {
  Rig rig = presenter_for_window(640, 360);
  Picture picture(320, 180, 0x30);
  rig.presenter->upload(picture.view());
  auto frame = overlay_frame(5, 0, 3.0f);
  frame->lists.emplace_back(IM_NEW(ImDrawList)(nullptr));
  rig.device->journal->events.clear();
  ASSERT_TRUE(rig.presenter->draw(frame));
  // One pass holds both picture and overlay, the overlay second so that it covers the picture.
  // Texture 5 is set before the pass opens, ready for the lists that may use it.
  EXPECT_THAT(rig.device->journal->events,
              ElementsAre("acquire Success", "overlay set 5 1x1", "pass image into surface", "draw flux reads flux#1",
                          "overlay draw 1 lists at 3.00 ppp", "present"));
}

// ---- upload ----

TEST(PresenterUpload, CopyPathReusesOneTextureWhileTheSizeStays) {
  Rig rig = presenter_for_window(1920, 1080);
  Picture a(1920, 1080, 1);
  Picture b(1920, 1080, 2);
  rig.presenter->upload(a.view());
  // Taken after the first upload, which has to create the texture; the 1000 that follow must add
  // none.
  const auto made = rig.device->textures_created();
  for (int i = 0; i < 1000; ++i) {
    rig.presenter->upload((i % 2 ? a : b).view());
    ASSERT_TRUE(draw_without_overlay(*rig.presenter));
  }
  EXPECT_EQ(rig.device->textures_created(), made);

  Picture smaller(1280, 720, 3);
  rig.presenter->upload(smaller.view());
  EXPECT_EQ(rig.device->textures_created(), made + 1);
  EXPECT_EQ(rig.presenter->video()->width, 1280u);
  EXPECT_TRUE(rig.presenter->video()->reusable);
}

TEST(PresenterUpload, UnreadablePictureKeepsThePreviousPixels) {
  Rig rig = presenter_for_window(640, 360);
  Picture picture(64, 32, 9, 16);  // rows padded to 272 bytes
  rig.presenter->upload(picture.view());
  const auto* texture = static_cast<const testing::FakeTexture*>(rig.presenter->video()->texture.get());
  ASSERT_EQ(texture->writes, 1);

  rig.presenter->upload({nullptr, 64, 32, 272});
  // 64 pixels of 4 bytes need 256 per row, so a stride of 200 cannot hold one and the picture is
  // refused.
  rig.presenter->upload({picture.bytes.data(), 64, 32, 200});  // rows narrower than the picture
  EXPECT_EQ(texture->writes, 1);
  EXPECT_EQ(rig.presenter->video()->texture.get(), texture);
}

TEST(PresenterUpload, UnreadablePictureOfANewSizeLeavesABlankTexture) {
  Rig rig = presenter_for_window(640, 360);
  Picture picture(64, 32, 9);
  rig.presenter->upload(picture.view());
  // The stride is right, 48 * 4 = 192, so only the null pointer makes this unreadable. The size
  // change still takes effect: the 64 × 32 texture is replaced and the new one gets no write.
  rig.presenter->upload({nullptr, 48, 16, 192});
  const auto* texture = static_cast<const testing::FakeTexture*>(rig.presenter->video()->texture.get());
  EXPECT_EQ(texture->w, 48u);
  EXPECT_EQ(texture->writes, 0);
}

// ---- surface configuration ----

TEST(PresenterSurface, LatencyAndSizeChangesConfigureOnlyWhenTheyChangeSomething) {
  Rig rig = presenter_for_window(640, 360);
  // Creation counts 1 and the first latency change 2. The repeated latency and the resize to the
  // present size add nothing. 0 × 0 becomes 1 × 1, a real change, and makes 3.
  rig.presenter->set_max_frame_latency(2);
  rig.presenter->set_max_frame_latency(2);
  rig.presenter->resize(640, 360);
  rig.presenter->resize(0, 0);
  ASSERT_EQ(rig.device->configured.size(), 3u);
  EXPECT_EQ(rig.device->configured[1].max_frame_latency, 2u);
  EXPECT_EQ(rig.device->configured[2].width, 1u);
  EXPECT_EQ(rig.device->configured[2].height, 1u);
  EXPECT_EQ(rig.device->configured[2].max_frame_latency, 2u);
}

}  // namespace
}  // namespace varnel::render::gpu
