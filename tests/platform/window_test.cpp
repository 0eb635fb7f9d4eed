// Windows of the event loop: each with its own GL context, its events under
// its own id, hiding and showing as the application's background and
// foreground, and lifetimes that outlast their owners harmlessly.
#include <array>

#include "platform/linux/gl_context.h"
#include "platform/linux/gl_device.h"
#include "platform/linux/sdl_window.h"
#include "shell_rig.h"
#include "support/eventually.h"
#include "support/own_x_server.h"

namespace varnel::platform::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using WindowTest = ShellTest;

// Alpha is left out, so comparisons cover the three colour channels. The defaulted equality lets
// whole arrays of colours be compared, and GoogleTest prints mismatches through operator<<.
struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << fmt::format("rgb({}, {}, {})", c.r, c.g, c.b);
  }
};

// The colours use just 0 and 255, which paint turns into exactly 0.0 and 1.0, so the tests can
// compare for equality without a rounding tolerance.
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb kGreen{0, 255, 0};

// Clears the window's back buffer with its own context.
void paint(Window& window, Rgb colour) {
  // GL calls act on the context current in this thread, so this has to come first. A failed ASSERT
  // leaves paint but not the calling test.
  ASSERT_TRUE(window.make_current().has_value());
  glViewport(0, 0, GLsizei(window.pixel_size().width), GLsizei(window.pixel_size().height));
  glClearColor(colour.r / 255.0f, colour.g / 255.0f, colour.b / 255.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  // Waits for the clear to be carried out. There is no swap afterwards, because read_back looks in
  // the back buffer, whose contents are undefined after one.
  glFinish();
}

// The colours of the back buffer's corners and centre, read with the
// window's own context.
std::array<Rgb, 5> read_back(Window& window) {
  std::array<Rgb, 5> out{};
  // ASSERT macros return void and cannot be used in a function with a result, hence EXPECT here.
  EXPECT_TRUE(window.make_current().has_value());
  const auto [w, h] = window.pixel_size();
  // For a 64 by 48 window these are (0, 0), (63, 0), (0, 47), (63, 47) and (32, 24). Both sides
  // must be at least 1, or there is no last pixel to subtract to.
  const std::array<std::pair<uint32_t, uint32_t>, 5> points{
      {{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}, {w / 2, h / 2}}};
  glReadBuffer(GL_BACK);
  for (size_t i = 0; i < points.size(); ++i) {
    std::array<uint8_t, 4> px{};
    // One RGBA pixel fills the four bytes of px in the order red, green, blue, alpha; the alpha is
    // dropped below.
    glReadPixels(GLint(points[i].first), GLint(points[i].second), 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    out[i] = {px[0], px[1], px[2]};
  }
  return out;
}

std::array<Rgb, 5> all(Rgb colour) { return {colour, colour, colour, colour, colour}; }

TEST_F(WindowTest, TwoWindowsEachDrawWithTheirOwnContext) {
  auto left = window(sized(64, 48));
  auto right = window(sized(80, 40));
  ASSERT_TRUE(left && right);

  // Both windows are painted before either is read. If they shared one back buffer, the blue would
  // have replaced the red by then.
  paint(*left, kRed);
  paint(*right, kBlue);

  EXPECT_EQ(read_back(*left), all(kRed));
  EXPECT_EQ(read_back(*right), all(kBlue));

  // Drawing again in one leaves the other as it was.
  paint(*left, kGreen);
  EXPECT_EQ(read_back(*right), all(kBlue));
  EXPECT_EQ(read_back(*left), all(kGreen));
}

TEST_F(WindowTest, AWindowIsMadeWithItsAttributes) {
  // The third argument asks for a hidden window, which the visible() check below depends on.
  WindowAttributes attributes = sized(320, 200, false);
  // The dash is not ASCII, so reading the title back also shows that UTF-8 survives the round
  // trip.
  attributes.title = "Varnel — 1280x720 60 img/s";
  auto made = window(attributes);
  ASSERT_TRUE(made);

  EXPECT_EQ(made->title(), "Varnel — 1280x720 60 img/s");
  EXPECT_EQ(made->point_size(), (PointSize{320, 200}));
  // Off screen a point is a pixel.
  EXPECT_EQ(made->scale_factor(), 1.0);
  EXPECT_EQ(made->pixel_size(), (PixelSize{320, 200}));
  EXPECT_FALSE(made->visible());
  EXPECT_FALSE(made->fullscreen());

  made->set_title("Varnel");
  EXPECT_EQ(made->title(), "Varnel");
}

TEST_F(WindowTest, FullscreenGoesOnAndOff) {
  auto made = window(sized(160, 90));
  ASSERT_TRUE(made);

  // No turn of the loop comes between the switch and the question, so fullscreen() has to answer
  // correctly straight away.
  ASSERT_TRUE(made->set_fullscreen(true).has_value());
  EXPECT_TRUE(made->fullscreen());
  ASSERT_TRUE(made->set_fullscreen(false).has_value());
  EXPECT_FALSE(made->fullscreen());
}

TEST_F(WindowTest, LeavingFullScreenPutsTheWindowedSizeBack) {
  auto made = window(sized(160, 90));
  ASSERT_TRUE(made);
  start();
  // The events of going in are drained by the turn that follows, so that `said` holds what leaving
  // brings.
  ASSERT_TRUE(made->set_fullscreen(true).has_value());
  (void)turn_polling();

  ASSERT_TRUE(made->set_fullscreen(false).has_value());
  const auto said = turn_polling();

  EXPECT_EQ(made->point_size(), (PointSize{160, 90}));
  // Calling back() on an empty vector is undefined, so the test must stop here if nothing was
  // said.
  ASSERT_FALSE(said.empty());
  // Sizes passed through on the way may be reported too; what counts is that the last report
  // matches the size the window ended up with.
  EXPECT_EQ(said.back(), window_said(made->id(), Resized{made->pixel_size()}));
}

// An X server of the test's own without a window manager: nobody carries a
// switch to full screen out, and nobody gives a window the keyboard.
using BareXWindowTest = test_support::OnOwnXServer<ShellTest>;

TEST_F(BareXWindowTest, AWindowSwitchedToFullScreenKeepsTheSizeItReallyHasAndSaysNoOther) {
  auto made = window(sized(800, 600));
  ASSERT_TRUE(made);
  start();
  const PixelSize before = made->pixel_size();
  ASSERT_EQ(before, (PixelSize{800, 600}));

  // Two rounds, so that state left behind by the first switch in and out would show in the second.
  for (bool full : {true, false, true, false}) {
    SCOPED_TRACE(full ? "into full screen" : "out of it");
    // The call has to succeed even though the size will not change.
    ASSERT_TRUE(made->set_fullscreen(full).has_value());
    for (const auto& line : turn_polling()) {
      // No Resized line at all is fine as well; one that does come must carry the old size.
      if (line.find("Resized") != std::string::npos) {
        EXPECT_EQ(line, window_said(made->id(), Resized{before}));
      }
    }
    EXPECT_EQ(made->pixel_size(), before);
    EXPECT_EQ(made->point_size(), (PointSize{800, 600}));
    // What a GPU device draws into is the window's real size too.
    auto context = sdl::window_gl_context(static_cast<SDL_Window*>(made->gpu_handle().native));
    ASSERT_TRUE(context);
    EXPECT_EQ(context->drawable_size(), (std::pair{800, 600}));
  }
}

TEST_F(BareXWindowTest, AWindowAskedForTheFocusGetsIt) {
  auto other = window(sized(200, 100));
  auto made = window(sized(200, 100));
  ASSERT_TRUE(other && made);
  start();
  // The other window gets the focus first, so that the second half tests a handover and not just a
  // first grant.
  other->focus();
  // Focus changes arrive as events, so each attempt turns the loop before asking again.
  ASSERT_TRUE(test_support::eventually([&] {
    (void)turn_polling();
    return other->has_focus();
  }));

  made->focus();

  EXPECT_TRUE(test_support::eventually([&] {
    (void)turn_polling();
    return made->has_focus();
  }));
  EXPECT_FALSE(other->has_focus());
}

TEST_F(WindowTest, EveryWindowHasItsOwnId) {
  auto a = window(sized(64, 48));
  auto b = window(sized(64, 48));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id(), b->id());
  // SDL uses 0 for no window, and these ids are SDL's own: a later test passes one to
  // SDL_GetWindowFromID.
  EXPECT_NE(a->id(), 0u);
}

TEST_F(WindowTest, AResizeIsToldToTheWindowThatChanged) {
  auto a = window(sized(64, 48));
  auto b = window(sized(64, 48));
  ASSERT_TRUE(a && b);
  start();

  b->request_size({100, 30});
  const auto said = turn_polling();

  const PixelSize now = b->pixel_size();
  EXPECT_EQ(b->point_size(), (PointSize{100, 30}));
  // ElementsAre matches the whole list, so a second report, or one under the id of `a`, would fail
  // here.
  EXPECT_THAT(said, ElementsAre(window_said(b->id(), Resized{now})));
  EXPECT_EQ(a->point_size(), (PointSize{64, 48}));
}

TEST_F(WindowTest, HidingAndShowingAreToldOnceEach) {
  auto main = window(sized(64, 48));
  auto extra = window(sized(64, 48));
  ASSERT_TRUE(main && extra);
  start();
  const WindowId id = main->id();

  main->set_visible(false);
  EXPECT_THAT(turn_polling(), ElementsAre(window_said(id, Occluded{true})));
  EXPECT_FALSE(main->visible());

  // Hiding a window that is already hidden changes nothing and must not be reported again.
  main->set_visible(false);
  EXPECT_THAT(turn_polling(), IsEmpty());

  main->set_visible(true);
  EXPECT_THAT(turn_polling(), ElementsAre(window_said(id, Occluded{false})));
  EXPECT_TRUE(main->visible());
}

TEST_F(WindowTest, AWindowMadeVisibleDoesNotAnnounceItself) {
  // The loop starts before the window is made, so events caused by its creation fall into the turn
  // checked below.
  start();
  auto main = window(sized(64, 48));
  ASSERT_TRUE(main);

  EXPECT_THAT(turn_polling(), ::testing::Not(::testing::Contains(::testing::HasSubstr("Occluded"))));
}

TEST_F(WindowTest, AWindowMadeHiddenIsToldWhenFirstShown) {
  start();
  auto late = window(sized(64, 48, false));
  ASSERT_TRUE(late);
  EXPECT_THAT(turn_polling(), ::testing::Not(::testing::Contains(::testing::HasSubstr("Occluded"))));

  late->set_visible(true);

  // Showing a window for the first time may bring other events along, so this looks for the one
  // line instead of matching the whole list.
  EXPECT_THAT(turn_polling(), ::testing::Contains(window_said(late->id(), Occluded{false})));
}

TEST_F(WindowTest, IconsMustHoldEveryPixel) {
  struct Case {
    uint32_t width, height;
    size_t bytes;
    bool taken;
  };
  // A pixel takes 4 bytes, so 64 × 64 needs exactly 16,384; one byte less or more is refused. A
  // zero side is refused even though zero bytes would match it. The last case needs 2^62 bytes, a
  // product that wraps to 0 in 32 bits, so it checks that the size is computed widely enough.
  for (const Case& c : {Case{64, 64, 16'384, true}, Case{64, 64, 16'383, false}, Case{64, 64, 16'385, false},
                        Case{0, 64, 0, false}, Case{64, 0, 0, false}, Case{2, 3, 24, true},
                        Case{0x4000'0000, 0x4000'0000, 16, false}}) {
    const auto icon = WindowIcon::from_rgba(c.width, c.height, std::vector<uint8_t>(c.bytes, 0x80));
    EXPECT_EQ(icon.has_value(), c.taken) << c.width << "x" << c.height << " with " << c.bytes << " bytes";
  }

  WindowAttributes attributes = sized(64, 48);
  attributes.icon = WindowIcon::from_rgba(64, 64, std::vector<uint8_t>(16'384, 0x80));
  EXPECT_TRUE(window(attributes));
}

// Draws one frame of `colour` with the device and gives what it drew.
std::array<Rgb, 1> device_draws(gl::GlDevice& device, Rgb colour) {
  // Has to be on before the frame is drawn, since last_frame() is read after present().
  device.keep_frames(true);
  const auto [w, h] = device.window_size();
  device.configure({.width = w, .height = h});
  EXPECT_EQ(device.acquire(), gpu::AcquireState::Success);
  device.begin_pass({.label = "essai", .clear = {colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, 1.0}});
  device.end_pass();
  device.present();
  const auto& frame = device.last_frame();
  // A width of 0 means no frame was kept. The black returned then differs from each colour the
  // tests draw, so their comparison fails.
  if (frame.width == 0) return {};
  const uint8_t* px = frame.at(frame.width / 2, frame.height / 2);
  // The kept frame stores blue first, so bytes 2, 1 and 0 give red, green and blue. The array of
  // one lets callers match with ElementsAre.
  return {Rgb{px[2], px[1], px[0]}};
}

std::unique_ptr<gl::GlDevice> open_gl_device(Window& window) {
  auto opened = gpu::open_device(window.gpu_handle());
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
  if (!opened) return nullptr;
  // release() gives up ownership of the general device, and the returned pointer takes it over
  // under the GL type, which has the frame-keeping calls device_draws needs.
  return std::unique_ptr<gl::GlDevice>(dynamic_cast<gl::GlDevice*>(opened->release()));
}

TEST_F(WindowTest, AGpuDeviceDrawsIntoItsWindow) {
  auto main = window(sized(64, 48));
  ASSERT_TRUE(main);
  auto device = open_gl_device(*main);
  ASSERT_TRUE(device);

  EXPECT_THAT(device_draws(*device, kBlue), ElementsAre(kBlue));
}

TEST_F(WindowTest, AWindowHandedFromOneDeviceToTheNextShowsTheNewOnesPicture) {
  auto main = window(sized(64, 48));
  ASSERT_TRUE(main);
  auto first = open_gl_device(*main);
  ASSERT_TRUE(first);
  EXPECT_THAT(device_draws(*first, kRed), ElementsAre(kRed));
  // The first device goes before the next one opens, so the two do not hold the window at the same
  // time.
  first.reset();

  auto next = open_gl_device(*main);
  ASSERT_TRUE(next);

  EXPECT_THAT(device_draws(*next, kBlue), ElementsAre(kBlue));
}

TEST_F(WindowTest, ADeviceKeepsItsWindowUntilItGoesButOutOfSight) {
  auto main = window(sized(64, 48));
  ASSERT_TRUE(main);
  // Kept aside because the Window object is gone by the time SDL is asked about the id.
  const WindowId id = main->id();
  auto device = open_gl_device(*main);
  ASSERT_TRUE(device);
  start();

  // Drops the owner while the device still lives: the SDL window must remain, hidden, and still
  // take a frame.
  main.reset();
  ASSERT_NE(SDL_GetWindowFromID(id), nullptr);
  EXPECT_EQ(SDL_GetWindowFlags(SDL_GetWindowFromID(id)) & SDL_WINDOW_SHOWN, 0u);
  EXPECT_THAT(device_draws(*device, kGreen), ElementsAre(kGreen));
  // Nobody holds the window: its hiding goes to no one.
  EXPECT_THAT(turn_polling(), IsEmpty());

  // The device was the last holder, so the SDL window is destroyed with it.
  device.reset();
  EXPECT_EQ(SDL_GetWindowFromID(id), nullptr);
}

TEST_F(WindowTest, WindowsAndDevicesKeptPastTheLoopAreHarmless) {
  auto main = window(sized(64, 48));
  ASSERT_TRUE(main);
  auto device = open_gl_device(*main);
  ASSERT_TRUE(device);

  // The loop goes first while a window and a device still exist, the reverse of the usual order.
  loop.reset();

  // Without its loop the window answers with empty values: a zero size, an error from
  // make_current() and a null native handle. Hiding and swapping must simply return.
  EXPECT_EQ(main->pixel_size(), (PixelSize{0, 0}));
  EXPECT_FALSE(main->make_current().has_value());
  EXPECT_EQ(main->gpu_handle().native, nullptr);
  main->set_visible(false);
  main->swap();
  device.reset();
  main.reset();

  // The next loop starts clean.
  auto next = create_event_loop();
  ASSERT_TRUE(next.has_value()) << next.error().one_line();
  loop = std::move(*next);
  auto again = window(sized(32, 32));
  ASSERT_TRUE(again);
  // Painting and reading back shows that GL works again after the earlier loop's end, not merely
  // that a window can be created.
  paint(*again, kRed);
  EXPECT_EQ(read_back(*again), all(kRed));
}

TEST_F(WindowTest, WindowsAreMadeOnTheMainThreadOnly) {
  // The outer optional tells whether the thread delivered an answer, the inner result whether a
  // window was made. The join before reading keeps the two threads from touching it at once.
  std::optional<core::Result<std::unique_ptr<Window>>> elsewhere;
  std::thread([&] { elsewhere.emplace(loop->create_window(sized(64, 48))); }).join();

  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_FALSE(elsewhere->has_value());
}

}  // namespace
}  // namespace varnel::platform::testing
