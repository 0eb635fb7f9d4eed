// The shell without a window: what start-up puts into it, how the loop's
// turns are paced, how raw pointer movement becomes relative motion, how job
// results are applied at a wake, and what the window events do while no
// stream runs.
#include "shell/quiet_loop.h"
#include "shell/shell.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "store/identity.h"
#include "core/console.h"
#include "core/text.h"
#include "shell/texts.h"
#include "support/large_list.h"
#include "support/full_disk.h"
#include "support/output_capture.h"
#include "support/paused_write.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace varnel::shell {
namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;

using shell_test::QuietLoop;

// The server and user name here are the values the start-up rows expect back in the login fields,
// so changing them means changing those rows too.
server::Account sample_account() {
  return {.server = "https://comptes.example", .username = "alice", .device_id = core::Uuid(), .server_sign_pk = "cle"};
}

// The id is all zero octets except the last, which is id_byte. Two hosts built with the same byte
// therefore have equal ids whatever their names, and host("", false, 3).id can stand for the id of
// host("a", true, 3).
server::HostSummary host(std::string name, bool online, uint8_t id_byte = 0) {
  core::Uuid::Octets octets{};
  octets[15] = id_byte;
  return {.id = core::Uuid(octets), .name = std::move(name), .owner = "", .online = online, .wake = std::nullopt,
          .can_power = false};
}

// Folds name and online flag into one string, so that a single vector comparison checks content,
// order and state: an online "a" gives "a+", an offline "b" gives "b-".
std::vector<std::string> names_of(const std::vector<server::HostSummary>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(h.name + (h.online ? "+" : "-"));
  return out;
}

// ---- start-up

enum class AccountFile { None, Valid, Unparsable };

// One start: what is on disk and in the environment beforehand (account, direct_host, sso), then
// what the new shell must hold. An unparsable account expects the same screen and fields as no
// account at all.
struct StartCase {
  const char* name;
  AccountFile account;
  bool direct_host;
  std::optional<std::string> sso;
  ShellView view;
  std::string server_field;
  std::string user_field;
  bool sso_mode;
};

class StartupTest : public ::testing::TestWithParam<StartCase> {};

// The order matters: the temporary home comes first so that data_dir() is asked for with it in
// place, then the files and the variable are written, and only then is the shell built, because
// start-up is when they are read.
TEST_P(StartupTest, PutsTheFirstScreenAndTheLoginFormTogether) {
  const StartCase& c = GetParam();
  test_support::TempHome home("varnel-shell");
  ASSERT_TRUE(home.made());
  auto dir = identity::data_dir();
  ASSERT_TRUE(dir) << dir.error().one_line();
  if (c.account == AccountFile::Valid) {
    ASSERT_TRUE(sample_account().save());
  }
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // broken text is on disk before the shell starts.
  if (c.account == AccountFile::Unparsable) std::ofstream(*dir / "account.json") << "{ pas du json";
  if (c.direct_host) {
    ASSERT_TRUE(direct_hosts::save({{.name = "bureau", .address = "10.0.0.2", .key = "clé"}}));
  }
  // Declared before the shell, so the variable outlives it and is dropped before the temporary
  // home goes.
  ScopedEnv sso("VARNEL_APP_TEST_SSO", c.sso);

  Shell shell({}, Startup::from_env());

  EXPECT_EQ(shell.view, c.view);
  EXPECT_EQ(shell.server_field, c.server_field);
  EXPECT_EQ(shell.user_field, c.user_field);
  // No row expects a password: neither a stored account nor a sign-on address fills that field.
  EXPECT_EQ(shell.password_field, "");
  EXPECT_EQ(shell.sso, c.sso_mode);
  // In sign-on mode a login is already pending when the constructor returns; in the other rows
  // nothing is pending.
  EXPECT_EQ(shell.login_pending, c.sso_mode);
  EXPECT_EQ(shell.account.has_value(), c.account == AccountFile::Valid);
  EXPECT_EQ(shell.direct_hosts.size(), c.direct_host ? 1u : 0u);
  EXPECT_TRUE(shell.repaint) << "the first turn must paint";
  EXPECT_FALSE(shell.window);
  EXPECT_FALSE(shell.status || shell.error || shell.notice);
}

// A stored account or a direct host is enough to open on the host list. The sign-on address wins
// over the stored server in the server field, while the user name still comes from the account. In
// the last row each of the two invalid bytes becomes one U+FFFD. Its literal is split after \xfe
// because a hex escape takes every hex digit that follows, and the b of "b.example" would be read
// as part of it.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupTest,
    ::testing::Values(
        StartCase{"nothing_stored", AccountFile::None, false, std::nullopt, ShellView::Login, "", "", false},
        StartCase{"one_direct_host", AccountFile::None, true, std::nullopt, ShellView::Hosts, "", "", false},
        StartCase{"an_account", AccountFile::Valid, false, std::nullopt, ShellView::Hosts, "https://comptes.example",
                  "alice", false},
        StartCase{"an_unparsable_account_is_none", AccountFile::Unparsable, false, std::nullopt, ShellView::Login, "",
                  "", false},
        StartCase{"sso_over_a_stored_account", AccountFile::Valid, false, "https://sso.example", ShellView::Hosts,
                  "https://sso.example", "alice", true},
        StartCase{"sso_with_invalid_utf8", AccountFile::None, false, std::string("https://a\xff\xfe" "b.example"),
                  ShellView::Login, "https://a\uFFFD\uFFFDb.example", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// What a crash or a kill left in the data directory goes at start; the save
// another client has in progress there stays and lands.
TEST(StartupCleaning, RemovesTheTemporaryFilesOfCutWritesAndKeepsAWriteInProgress) {
  test_support::TempHome home("varnel-shell");
  ASSERT_TRUE(home.made());
  auto dir = identity::data_dir();
  ASSERT_TRUE(dir) << dir.error().one_line();
  // Two leftovers carry a ".tmp-" suffix after the name of the file they were meant to become, one
  // large and one a single byte; both must go. The plain notes.txt next to them must stay.
  std::ofstream(*dir / "macros.json.tmp-Q7rT2x") << std::string(1 << 16, 'm');
  std::ofstream(*dir / "hosts.json.tmp-AAAAAA") << "[";
  std::ofstream(*dir / "notes.txt") << "à garder";
  // Holds a write of menu.json open halfway, so its temporary file exists while start-up cleans
  // the directory. Start-up has to tell this live file from the two dead ones.
  test_support::PausedWrite other(*dir / "menu.json", "{}");
  const auto in_progress = other.temporary();
  ASSERT_FALSE(in_progress.empty());

  (void)Startup::from_env();

  // A directory is listed in no fixed order, hence the sort before each comparison with an exact
  // list.
  std::vector<std::string> left = test_support::names_starting(*dir, "");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{in_progress.filename().string(), "notes.txt"}));
  // Letting the paused write finish shows that the cleaning did not pull the file from under it:
  // the temporary name disappears and menu.json takes its place.
  ASSERT_TRUE(other.release());
  left = test_support::names_starting(*dir, "");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"menu.json", "notes.txt"}));
}

// ---- pacing of the loop

struct FlowCase {
  // repaint_in is an offset from the test's own now, with nullopt for no deadline. wake_in is
  // compared only when kind is WaitUntil, so the 0ms of the Wait and Poll rows is filler.
  const char* name;
  bool taps;
  std::optional<std::chrono::milliseconds> repaint_in;
  bool repaint;
  platform::ControlFlow::Kind kind;
  std::chrono::milliseconds wake_in;  // for WaitUntil
};

class ControlFlowTest : public ::testing::TestWithParam<FlowCase> {};

// One instant is taken and passed in, so the expected deadline can be compared exactly, without
// tolerance for the time the test itself takes.
TEST_P(ControlFlowTest, FollowsTheTapsAndTheRepaintDeadline) {
  const FlowCase& c = GetParam();
  const Instant now = std::chrono::steady_clock::now();
  std::optional<Instant> at;
  if (c.repaint_in) at = now + *c.repaint_in;
  const platform::ControlFlow flow = shell_control_flow(now, c.taps, at, c.repaint);
  ASSERT_EQ(flow.kind(), c.kind);
  if (c.kind == platform::ControlFlow::Kind::WaitUntil) {
    EXPECT_EQ(flow.deadline(), now + c.wake_in);
  }
}

using K = platform::ControlFlow::Kind;
// With taps the wait is at most 50 ms: a deadline at 500 ms still wakes at 50, one at 20 ms wakes
// at 20. A requested repaint turns into Poll only when a deadline is set as well; without one the
// flag changes nothing, and the loop waits just as it would when idle.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlFlowTest,
    ::testing::Values(FlowCase{"taps_no_deadline", true, std::nullopt, false, K::WaitUntil, 50ms},
                      FlowCase{"taps_no_deadline_repaint", true, std::nullopt, true, K::WaitUntil, 50ms},
                      FlowCase{"taps_deadline_repaint", true, 500ms, true, K::Poll, 0ms},
                      FlowCase{"taps_later_deadline", true, 500ms, false, K::WaitUntil, 50ms},
                      FlowCase{"taps_earlier_deadline", true, 20ms, false, K::WaitUntil, 20ms},
                      FlowCase{"idle", false, std::nullopt, false, K::Wait, 0ms},
                      FlowCase{"idle_repaint_without_deadline", false, std::nullopt, true, K::Wait, 0ms},
                      FlowCase{"deadline_repaint", false, 500ms, true, K::Poll, 0ms},
                      FlowCase{"deadline", false, 500ms, false, K::WaitUntil, 500ms}),
    [](const auto& info) { return std::string(info.param.name); });

// delay is what the GUI asked for and after is the expected distance from now; nullopt in after
// means that no repaint is scheduled.
struct DeadlineCase {
  const char* name;
  std::optional<std::chrono::nanoseconds> delay;
  std::optional<std::chrono::nanoseconds> after;
};

class RepaintDeadlineTest : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(RepaintDeadlineTest, ComesFromTheGuisRequestedDelay) {
  const DeadlineCase& c = GetParam();
  const Instant now = std::chrono::steady_clock::now();
  const std::optional<Instant> at = repaint_deadline(now, c.delay);
  // Compares presence first and stops on a mismatch, so the dereference of c.after below cannot
  // meet an empty optional.
  ASSERT_EQ(at.has_value(), c.after.has_value());
  if (at) {
    EXPECT_EQ(*at - now, *c.after);
  }
}

// The delay has a floor of 16 ms and an exclusive ceiling of 10 s. Zero is raised to 16 ms, and 16
// ms plus 1 ns passes unchanged; 10 s less 1 ns is kept, while exactly 10 s counts as no request.
// The nanosecond steps pin down which side each bound belongs to.
INSTANTIATE_TEST_SUITE_P(
    Rules, RepaintDeadlineTest,
    ::testing::Values(DeadlineCase{"none_asked", std::nullopt, std::nullopt},
                      DeadlineCase{"zero_is_one_frame_later", 0ns, 16ms},
                      DeadlineCase{"sixteen_ms_exactly", 16ms, 16ms},
                      DeadlineCase{"just_over_sixteen_ms", 16ms + 1ns, 16ms + 1ns},
                      DeadlineCase{"just_under_ten_s", 10s - 1ns, 10s - 1ns},
                      DeadlineCase{"ten_s_is_none", 10s, std::nullopt},
                      DeadlineCase{"an_hour_is_none", 3600s, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// x and y place the inner area within the outer one in pixels, and scale is pixels per point. The
// four numbers of want run left, right, top, bottom.
struct InsetCase {
  const char* name;
  double x, y;
  platform::PixelSize outer, inner;
  double scale;
  Insets want;
};

class InsetsTest : public ::testing::TestWithParam<InsetCase> {};

TEST_P(InsetsTest, AreThePointsAroundTheContentClampedTo0To127) {
  const InsetCase& c = GetParam();
  EXPECT_EQ(insets_of(c.x, c.y, c.outer, c.inner, c.scale), c.want);
}

// For the notch row, left is 132 / 3 = 44, right is (2532 - 132 - 2268) / 3 = 44, top is 0 and
// bottom is (1170 - 0 - 1107) / 3 = 21. In "too_large", left is 600 and right is 1000 - 600 - 100
// = 300, both cut to 127. In "negative", right and bottom come to -100 and are raised to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, InsetsTest,
    ::testing::Values(InsetCase{"none", 0, 0, {800, 600}, {800, 600}, 1.0, {0, 0, 0, 0}},
                      InsetCase{"notch_and_home_bar", 132, 0, {2532, 1170}, {2268, 1107}, 3.0, {44, 44, 0, 21}},
                      InsetCase{"too_large", 600, 0, {1000, 500}, {100, 500}, 1.0, {127, 127, 0, 0}},
                      InsetCase{"negative", 0, 0, {800, 600}, {900, 700}, 1.0, {0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

struct SurfaceCase {
  const char* name;
  std::optional<platform::PixelSize> window;
  platform::PixelSize want;
};

class SurfaceSizeTest : public ::testing::TestWithParam<SurfaceCase> {};

// Each side is raised to at least 1 on its own, so a window of 0 by 300 gives 1 by 300 and keeps
// its height. With no window at all the size is 1 by 1.
TEST_P(SurfaceSizeTest, HasNoEmptySide) {
  EXPECT_EQ(surface_size(GetParam().window), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SurfaceSizeTest,
    ::testing::Values(SurfaceCase{"ordinary", platform::PixelSize{1280, 720}, {1280, 720}},
                      SurfaceCase{"zero_width", platform::PixelSize{0, 300}, {1, 300}},
                      SurfaceCase{"zero_both", platform::PixelSize{0, 0}, {1, 1}},
                      SurfaceCase{"no_window", std::nullopt, {1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- raw pointer movement

struct MotionCase {
  // An empty want means that no event may be produced, which differs from an event with zero
  // movement.
  const char* name;
  bool grabbed;
  platform::MouseDelta delta;
  std::optional<input::InputEvent::MouseMotion> want;
};

class RelativeMotionTest : public ::testing::TestWithParam<MotionCase> {};

TEST_P(RelativeMotionTest, RoundsAndClampsEachAxisWhileGrabbed) {
  const MotionCase& c = GetParam();
  const auto got = relative_motion(c.grabbed, c.delta);
  ASSERT_EQ(got.has_value(), c.want.has_value());
  // Both being empty is a pass; returning here keeps the dereferences below from touching an empty
  // optional.
  if (!got) return;
  const auto* motion = got->get_if<input::InputEvent::MouseMotion>();
  ASSERT_NE(motion, nullptr);
  EXPECT_EQ(*motion, *c.want);
}

// Halves round away from zero: -0.5 becomes -1 and 2.5 becomes 3, while 0.4 becomes 0. The result
// is then held to the signed 16-bit range, so 40000.2 gives 32767 and -40000.7 gives -32768. A NaN
// on one axis drops the whole event, even though the other axis moved by 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelativeMotionTest,
    ::testing::Values(MotionCase{"beyond_16_bits_and_half_away", true, {40000.2, -0.5}, {{32767, -1}}},
                      MotionCase{"negative_beyond_16_bits", true, {-40000.7, 2.5}, {{-32768, 3}}},
                      MotionCase{"small_moves", true, {0.4, -1.6}, {{0, -2}}},
                      MotionCase{"still", true, {0, 0}, std::nullopt},
                      MotionCase{"not_grabbed", false, {12, 5}, std::nullopt},
                      MotionCase{"not_a_number", true, {std::nan(""), 1}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the GUI's look

struct ColourCase {
  const char* name;
  Rgba premultiplied;
  StraightColour want;
};

class StraightColourTest : public ::testing::TestWithParam<ColourCase> {};

// The tolerance of 0.002 is about half of one 8-bit step (1 / 255 is roughly 0.0039), so a channel
// that is off by a whole step fails.
TEST_P(StraightColourTest, UndoesThePremultiplication) {
  const ColourCase& c = GetParam();
  const StraightColour got = straight(c.premultiplied);
  EXPECT_NEAR(got.r, c.want.r, 0.002);
  EXPECT_NEAR(got.g, c.want.g, 0.002);
  EXPECT_NEAR(got.b, c.want.b, 0.002);
  EXPECT_NEAR(got.a, c.want.a, 0.002);
}

// Each channel is divided by alpha, and alpha by 255: for the hovered stroke, blue is 153 / 153 =
// 1 and alpha is 153 / 255 = 0.6. A channel of 200 over an alpha of 100 would give 2 and is held
// at 1. Zero alpha must give plain zeros rather than the result of a division by zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, StraightColourTest,
    ::testing::Values(ColourCase{"opaque", {0xE6, 0xF1, 0xFB, 255}, {0xE6 / 255.f, 0xF1 / 255.f, 0xFB / 255.f, 1}},
                      ColourCase{"hovered_stroke", {23, 109, 153, 153}, {23 / 153.f, 109 / 153.f, 1, 0.6f}},
                      ColourCase{"selection_fill", {14, 64, 89, 89}, {14 / 89.f, 64 / 89.f, 1, 89 / 255.f}},
                      ColourCase{"channel_above_alpha_is_clamped", {200, 0, 0, 100}, {1, 0, 0, 100 / 255.f}},
                      ColourCase{"transparent", {0, 0, 0, 0}, {0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GuiContextTest, ANewContextCarriesTheApplicationsLookAndItsFontAtlas) {
  const std::shared_ptr<GuiContext> ctx = new_ctx();
  ASSERT_NE(ctx->get(), nullptr);
  // ImGui's style and IO are read from whichever context is current, so the scope has to be
  // entered before the calls below.
  GuiScope scope(*ctx);
  const ImGuiStyle& style = ImGui::GetStyle();
  EXPECT_EQ(style.WindowRounding, 14.0f);
  EXPECT_EQ(style.FrameRounding, 10.0f);
  EXPECT_EQ(style.PopupRounding, 10.0f);
  EXPECT_EQ(style.ItemSpacing.x, 10.0f);
  EXPECT_EQ(style.ItemSpacing.y, 10.0f);
  EXPECT_EQ(style.FramePadding.x, 14.0f);
  EXPECT_EQ(style.FramePadding.y, 8.0f);
  EXPECT_EQ(style.WindowBorderSize, 1.0f);
  // The palette is sampled by one channel per colour, each a different one: red of the text, blue
  // of the window background, green of the border.
  EXPECT_NEAR(style.Colors[ImGuiCol_Text].x, 0xE6 / 255.0f, 1e-6);
  EXPECT_NEAR(style.Colors[ImGuiCol_WindowBg].z, 0x1C / 255.0f, 1e-6);
  EXPECT_NEAR(style.Colors[ImGuiCol_Border].y, 0x26 / 255.0f, 1e-6);
  // The atlas has to be built and tied to its texture id before the first frame, since nothing has
  // been drawn in this context yet.
  EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ImGui::GetIO().Fonts->TexID), uintptr_t{kFontTexture});
}

// A 16-bit index reaches 65,536 vertices, and ImGui needs either wider indices or vertex offsets
// to go beyond that within one window. The count check makes sure the drawing really passed the
// limit, as otherwise the test would prove nothing.
TEST(GuiContextTest, OneWindowMayDrawPastWhatSixteenBitIndicesReach) {
  const std::shared_ptr<GuiContext> ctx = new_ctx();
  GuiScope scope(*ctx);
  const ImDrawData& data = test_support::draw_past_sixteen_bit_indices(800, 600, IM_COL32(0, 255, 0, 255));
  EXPECT_GT(data.TotalVtxCount, test_support::kSixteenBitVertices);
}

// The current context is global to ImGui, so creating, entering, leaving and destroying a second
// one are checked one after the other. The inner scope ends before the second context is dropped,
// so a context is not destroyed while it is current.
TEST(GuiContextTest, MakingOrDroppingAContextLeavesTheCurrentOneInPlace) {
  const std::shared_ptr<GuiContext> first = new_ctx();
  GuiScope scope(*first);
  {
    const std::shared_ptr<GuiContext> second = new_ctx();
    EXPECT_EQ(ImGui::GetCurrentContext(), first->get());
    {
      GuiScope inner(*second);
      EXPECT_EQ(ImGui::GetCurrentContext(), second->get());
    }
    EXPECT_EQ(ImGui::GetCurrentContext(), first->get());
  }
  EXPECT_EQ(ImGui::GetCurrentContext(), first->get());
}

// ---- job results at a wake

class ShellWithoutWindow : public ::testing::Test {
 protected:
  // The home and the shell are members and already exist by now; this only stops a test whose
  // temporary home could not be made.
  void SetUp() override { ASSERT_TRUE(home_.made()); }

  // A host-list result read for the account signed in here (signing it in).
  Done listed(std::expected<std::vector<server::HostSummary>, std::string> result) {
    // The result is stamped with the account of this moment. A test that changes shell_.account
    // after calling this holds a result that has become stale.
    if (!shell_.account) shell_.account = server::Account{.server = "https://varnel.exemple.fr", .username = "alice"};
    return Done{Done::Hosts{std::move(result), shell_.account->server, shell_.account->username}};
  }

  // Members are built in this order, so the temporary home is in place before the shell is
  // constructed and is removed only after the shell is gone.
  test_support::TempHome home_{"varnel-shell"};
  QuietLoop loop_;
  Shell shell_{{}, Startup{}};
};

// Two results write the error line and the later one must win, so "dernier" in place of "premier"
// shows the order. The notice from the middle result must survive the error that follows it.
TEST_F(ShellWithoutWindow, AppliesEveryResultWaitingAtAWakeInTheOrderSent) {
  shell_.status = "Lecture des hosts…";
  // Cleared so that the true seen after the wake can only come from the event.
  shell_.repaint = false;
  (void)shell_.jobs_tx.send(Done{Done::Login{std::unexpected(std::string("premier"))}});
  (void)shell_.jobs_tx.send(Done{Done::PowerOff{std::string("bureau")}});
  (void)shell_.jobs_tx.send(listed(std::unexpected(std::string("dernier"))));

  // One wake stands for three queued results: the handler has to drain the channel, not take one
  // result per wake.
  shell_.event(loop_, platform::Wake{});

  EXPECT_EQ(shell_.error, "dernier");
  EXPECT_EQ(shell_.notice, "Arrêt de bureau demandé.");
  EXPECT_FALSE(shell_.status);
  EXPECT_TRUE(shell_.repaint);
  EXPECT_FALSE(shell_.jobs_rx.try_recv()) << "a result was left for a later wake";
}

// The list goes in as b-, z+, a+ (3), a- (4), a+ (5). Online hosts come first, sorted by name,
// giving a (3), a (5), z, then the offline a and b. The two online "a" hosts compare equal, so
// only their ids can show that the sort is stable.
TEST_F(ShellWithoutWindow, KeepsTheHostListOnlineFirstThenByNameAndLeavesEqualHostsInTheirOrder) {
  std::vector<server::HostSummary> list{host("b", false, 1), host("z", true, 2), host("a", true, 3),
                                        host("a", false, 4), host("a", true, 5)};
  shell_.error = "ancienne erreur";
  shell_.on_done_main(loop_, listed(list));
  EXPECT_EQ(names_of(shell_.hosts), (std::vector<std::string>{"a+", "a+", "z+", "a-", "b-"}));
  EXPECT_EQ(shell_.hosts[0].id, host("", false, 3).id);
  EXPECT_EQ(shell_.hosts[1].id, host("", false, 5).id);
  EXPECT_EQ(shell_.error, "ancienne erreur") << "a list does not touch the error line";

  // An error result sets the error line and leaves the five hosts of the previous list as they
  // were.
  const std::string unreachable = "/api/v1/agent/hosts : serveur injoignable";
  shell_.on_done_main(loop_, listed(std::unexpected(unreachable)));
  EXPECT_EQ(shell_.hosts.size(), 5u) << "an error keeps the previous list";
  EXPECT_EQ(shell_.error, unreachable);
}

// A list asked for before the account changed comes back after the
// request of the new one: it is dropped, and the status line stays the
// newer request's.
TEST_F(ShellWithoutWindow, AHostListOfAnEarlierAccountLeavesEverythingAsTheNewerRequestSetIt) {
  // The cases differ from the earlier account in one part at a time, the user or the server, since
  // a result is applied only when both match. The error case shows that a stale failure is dropped
  // just like a stale list.
  struct Case {
    const char* name;
    server::Account now;
    std::expected<std::vector<server::HostSummary>, std::string> result;
  };
  const Case cases[] = {
      {"a list for another user", {.server = "https://varnel.exemple.fr", .username = "bob"},
       std::vector{host("ancien", true, 1)}},
      {"an error for another user", {.server = "https://varnel.exemple.fr", .username = "bob"},
       std::unexpected(std::string("/api/v1/agent/hosts : serveur injoignable"))},
      {"a list from another server", {.server = "https://autre.exemple.fr", .username = "alice"},
       std::vector{host("ancien", true, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signs out first so that listed() signs alice in again; otherwise the account left by the
    // previous case would stamp this result.
    shell_.account.reset();
    Done earlier = listed(c.result);
    // The switch has to come after the result is built and before it is delivered, because that
    // gap is the situation under test.
    shell_.account = c.now;
    shell_.hosts = {host("nouveau", true, 2)};
    shell_.status = "Lecture des hosts…";
    shell_.error.reset();
    shell_.on_done_main(loop_, std::move(earlier));
    EXPECT_EQ(shell_.status, "Lecture des hosts…");
    EXPECT_EQ(names_of(shell_.hosts), std::vector<std::string>{"nouveau+"});
    EXPECT_FALSE(shell_.error);
  }
}

// The open host is found in the new list by its id, 7 in both, as name and online state have
// changed. Only the first half of the pair is replaced; the profile is kept.
TEST_F(ShellWithoutWindow, AListRefreshesTheOpenDetailsHostButNotItsProfile) {
  host_profile::HostProfile profile;
  profile.name = "profil gardé";
  shell_.detail.emplace(host("ancien nom", false, 7), profile);
  shell_.on_done_main(loop_, listed(std::vector{host("nouveau nom", true, 7)}));
  ASSERT_TRUE(shell_.detail);
  EXPECT_EQ(shell_.detail->first.name, "nouveau nom");
  EXPECT_TRUE(shell_.detail->first.online);
  EXPECT_EQ(shell_.detail->second.name, "profil gardé");
}

TEST_F(ShellWithoutWindow, ASignInShowsTheHostsWhateverTheViewAndAsksForThemWithANewSession) {
  // The sign-in job saved the account it hands over; its server refuses
  // connections at once.
  server::Account account = sample_account();
  account.server = "http://127.0.0.1:1";
  ASSERT_TRUE(account.save());
  // Starts from a view other than the login screen, so that landing on the host list is a real
  // change.
  shell_.view = ShellView::Settings;
  shell_.password_field = "secret";
  shell_.on_done_main(loop_, Done{Done::Login{account}});
  EXPECT_EQ(shell_.view, ShellView::Hosts) << shell_.error;
  EXPECT_EQ(shell_.password_field, "");
  EXPECT_EQ(shell_.notice, "Connecté en tant que alice.");
  EXPECT_EQ(shell_.account, account);
  ASSERT_TRUE(shell_.session) << "the host list is read through a session of the new account";
  EXPECT_EQ(shell_.session->account(), account);
  EXPECT_EQ(shell_.status, "Lecture des hosts…");
  // Waits for the background job to report, so that it is not still running when the shell and the
  // temporary home are torn down. The result is taken off the channel and not applied, which
  // leaves the state checked above alone.
  EXPECT_TRUE(shell_.jobs_rx.recv_timeout(std::chrono::seconds(30))) << "the host-list job never ended";
}

// A failed connection clears the progress text as well as setting the error; otherwise the window
// would go on announcing a connection that has ended.
TEST_F(ShellWithoutWindow, AFailedDirectConnectionEndsOnTheErrorLineWithoutAStream) {
  shell_.status = "Connexion à bureau…";
  shell_.on_done_main(loop_, Done{Done::Direct{std::unexpected(std::string("adresse introuvable : nulle.part"))}});
  EXPECT_FALSE(shell_.stream);
  EXPECT_FALSE(shell_.status);
  EXPECT_EQ(shell_.error, "adresse introuvable : nulle.part");
}

// Storing into the error line is what prints, so text() is read after each step and grows by one
// line each time. Line breaks inside a message become one space per character: the final \r\n
// turns into two spaces before the newline that ends the printed line.
TEST_F(ShellWithoutWindow, PrintsEveryErrorItShowsOnStandardErrorAtOnceOneLineEach) {
  const std::string unreachable = "/api/v1/auth/login : serveur injoignable";
  test_support::StderrCapture err;
  shell_.on_done_main(loop_, Done{Done::Login{std::unexpected(unreachable)}});
  EXPECT_EQ(err.text(), unreachable + "\n") << "not printed when stored";

  shell_.on_done_main(loop_, listed(std::unexpected(std::string("réponse du serveur :\nligne 2\r\n"))));
  EXPECT_EQ(shell_.error, "réponse du serveur :\nligne 2\r\n") << "the line keeps the text as it came";

  // A session that fails to open reports through the same error line, so its text, whatever it is,
  // must be the third line printed.
  EXPECT_EQ(shell_.open_session(), nullptr);
  ASSERT_TRUE(shell_.error);
  EXPECT_EQ(err.text(), unreachable + "\nréponse du serveur : ligne 2  \n" + *shell_.error + "\n");

  shell_.error.reset();
  EXPECT_FALSE(shell_.error);
  EXPECT_EQ(std::ranges::count(err.text(), '\n'), 3) << "clearing the line printed something";
}

TEST_F(ShellWithoutWindow, AServersReasonOnTheErrorLineIsPrintedEscaped) {
  test_support::StderrCapture err;
  const std::string reason = "session terminée par le host (\x1b[2J\x1b[31mpiraté\xe2\x81\xa6)";
  shell_.on_done_main(loop_, Done{Done::Direct{std::unexpected(reason)}});
  EXPECT_EQ(shell_.error, reason) << "the window shows the text as it came";
  EXPECT_EQ(err.text(), "session terminée par le host (\\u{1b}[2J\\u{1b}[31mpiraté\\u{2066})\n");
}

// A server may call a user, a host or a reason by a megabyte: the console
// gets the start of each line, cut as a view cuts it, never the megabyte.
TEST_F(ShellWithoutWindow, MegabyteOutsideTextsReachTheConsoleCut) {
  const std::string huge(1024 * 1024, 'n');
  // store puts the huge text in through a notice, a status or an error result. Notices and
  // statuses print to standard output, errors to standard error, and on_stderr says which one to
  // expect.
  struct Case {
    const char* what;
    std::function<void(Shell&)> store;
    std::string start;  // the line's own words before the outside text
    bool on_stderr = false;
  };
  const std::vector<Case> cases = {
      {"signed in", [&](Shell& s) { s.notice = fmt::format(texts::kLoggedIn, huge); }, "Connecté en tant que "},
      {"connecting", [&](Shell& s) { s.status = connecting_status(huge); }, "Connexion à "},
      {"the host's reason",
       [&](Shell& s) {
         s.on_done_main(loop_, Done{Done::Direct{std::unexpected("session terminée par le host (" + huge + ")")}});
       },
       "session terminée par le host (", true},
      {"the server's message",
       [&](Shell& s) { s.on_done_main(loop_, listed(std::unexpected("/api/v1/agent/hosts : " + huge + " (erreur 500)"))); },
       "/api/v1/agent/hosts : ", true},
  };
  for (const Case& c : cases) {
    std::string out;
    std::string err;
    {
      // Both captures end with this block, before the checks, so that a failure message from the
      // test framework goes to the real output and not into a capture.
      test_support::StdoutCapture stdout_capture;
      test_support::StderrCapture stderr_capture;
      c.store(shell_);
      out = stdout_capture.text();
      err = stderr_capture.text();
    }
    const std::string& printed = c.on_stderr ? err : out;
    // The limit applies to the whole line, its own opening words included. Whatever follows the
    // huge text, such as " (erreur 500)", lies past the cut and is therefore absent from the
    // expected line.
    const std::string expected =
        core::cut_chars(c.start + huge, core::kLongestLine) + "\n";
    EXPECT_EQ(printed.size(), expected.size()) << c.what;
    // Compared as a boolean with a short excerpt, because an equality check would print both long
    // strings in full on failure.
    EXPECT_TRUE(printed == expected) << c.what << ": " << printed.substr(0, 80) << "…";
    EXPECT_TRUE(printed.ends_with("…\n")) << c.what;
    EXPECT_EQ((c.on_stderr ? out : err), "") << c.what;
  }
}

// The check runs beside other work, so its result must not clear a status that belongs to another
// request, as a finished connection does.
TEST_F(ShellWithoutWindow, AnUpdateCheckLeavesTheStatusLine) {
  shell_.status = "Lecture des hosts…";
  shell_.on_done_main(loop_, Done{Done::UpdateCheck{std::nullopt}});
  EXPECT_EQ(shell_.status, "Lecture des hosts…");
}

// A profile is first written to the store. A reload would bring it into shell_.profiles, so the
// map staying empty shows that end_stream() returned without reading anything.
TEST_F(ShellWithoutWindow, EndingWithoutAStreamDoesNothingNotEvenReloadTheProfiles) {
  shell_.error = "inchangée";
  (void)host_profile::update("clé", [](host_profile::HostProfile& p) { p.last_used = 42; });
  shell_.end_stream();
  EXPECT_TRUE(shell_.profiles.empty()) << "the profiles were reloaded";
  EXPECT_EQ(shell_.error, "inchangée");
  EXPECT_FALSE(shell_.window);
}

// The event carries the same id as window_id, and a last direct host is set, so only the absence
// of a stream keeps the resume slots empty. Becoming visible again asks for a repaint and starts
// no connection.
TEST_F(ShellWithoutWindow, AHiddenWindowWithoutAStreamFillsNoResumeSlot) {
  shell_.window_id = 7;
  shell_.last_direct = direct_hosts::DirectHost{"bureau", "10.0.0.2", "clé"};
  shell_.window_event(loop_, {7, platform::Occluded{true}});
  EXPECT_TRUE(shell_.occluded);
  EXPECT_FALSE(shell_.resume_direct);
  EXPECT_FALSE(shell_.resume_host);

  shell_.repaint = false;
  shell_.window_event(loop_, {7, platform::Occluded{false}});
  EXPECT_FALSE(shell_.occluded);
  EXPECT_TRUE(shell_.repaint);
  EXPECT_FALSE(shell_.status) << "nothing was to be taken up again";
}

// The request to repaint stays set, so it is still pending when a window exists.
TEST_F(ShellWithoutWindow, PaintsNothingWithoutAWindow) {
  shell_.repaint = true;
  shell_.paint();
  EXPECT_TRUE(shell_.repaint);
  EXPECT_FALSE(shell_.repaint_at);
}

// The profile is stored under the key "clé" and not under the host's id, so it has to be found
// through its device_id text. A host with no such profile gets a default one, not what the
// previous details left behind.
TEST_F(ShellWithoutWindow, OpensTheDetailsWithTheProfileOfTheHostsDeviceId) {
  const server::HostSummary known = host("bureau", true, 9);
  host_profile::HostProfile profile;
  profile.name = "bureau";
  profile.device_id = known.id.to_string();
  profile.last_used = 1234;
  shell_.profiles["clé"] = profile;

  shell_.open_detail(known);
  ASSERT_TRUE(shell_.detail);
  EXPECT_EQ(shell_.view, ShellView::HostDetails);
  EXPECT_EQ(shell_.detail->second.last_used, 1234u);

  shell_.open_detail(host("inconnu", true, 10));
  EXPECT_EQ(shell_.detail->first.name, "inconnu");
  EXPECT_EQ(shell_.detail->second, host_profile::HostProfile{});
}

// Nobody is signed in here, so no session can be made: the caller gets null and must test for it,
// while the view and the error line tell the user.
TEST_F(ShellWithoutWindow, ASessionThatCannotOpenShowsWhyAndTheLoginView) {
  shell_.view = ShellView::Settings;
  EXPECT_EQ(shell_.open_session(), nullptr);
  EXPECT_EQ(shell_.view, ShellView::Login);
  EXPECT_TRUE(shell_.error);
}

TEST_F(ShellWithoutWindow, AQuitLeavesTheLoop) {
  shell_.event(loop_, platform::Quit{});
  EXPECT_TRUE(loop_.exiting());
}

// Resumed is the point where the window is made, and the quiet loop cannot provide one. The shell
// then has to leave the loop with a non-zero exit status instead of running on without a window.
TEST_F(ShellWithoutWindow, AWindowThatCannotBeMadeEndsTheLoopWithAFailure) {
  shell_.event(loop_, platform::Resumed{});
  EXPECT_TRUE(loop_.exiting());
  EXPECT_NE(shell_.exit_status(), 0);
  EXPECT_FALSE(shell_.window);
}

}  // namespace
}  // namespace varnel::shell
