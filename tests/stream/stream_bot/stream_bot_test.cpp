// The bot inside a stream against the test host over loopback: a recipe
// named in the options plays the host's first pad and reads its pictures,
// the pause shortcut lets the pad go and gives it back, a real controller
// takes the pad over, and the stream's end stops the bot.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "stream/gamepad/fake_controllers.h"
#include "stream/stream.h"
#include "stream/stream/stream_fixture.h"
#include "input/test_support.h"
#include "bot/llm.h"
#include "core/time_source.h"
#include "peer/model_endpoint.h"
#include "peer/reliable_host.h"
#include "peer/video_source.h"
#include "support/endless_files.h"
#include "support/eventually.h"
#include "support/output_capture.h"
#include "support/thread_gate.h"
#include "support/threads.h"

namespace varnel::client {
namespace {

using namespace std::chrono_literals;
using input::InputEvent;
using input::PadState;

constexpr uint16_t kUsageB = 0x05;

class StreamBotTest : public stream_test::StreamFixture {
 protected:
  StreamBotTest() : StreamFixture("varnel-stream-bot") {}

  std::filesystem::path recipe(const std::string& source) { return recipe_at("recette.lua", source); }
  std::filesystem::path recipe_at(const std::string& name, const std::string& source) {
    const auto path = home_->path() / name;
    std::ofstream(path) << source;
    return path;
  }

  // The stream with `source` as its bot, once it shows pictures.
  void start(const std::string& source, std::shared_ptr<core::TimeSource> clock = nullptr) {
    start_with({.bot = source,
                .pads = true,
                .set_up =
                    [&](StreamSetup& setup) {
                      setup.bot_limits = session_test::patient_bot_limits();
                      setup.bot_clock = std::move(clock);
                    },
                .until_picture = false});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(stream_->bot(), nullptr);
  }

  // The first pad's states the host took, without repeats of the same state.
  std::vector<PadState> first_pad() const {
    auto messages = inbox_->messages();
    std::ranges::sort(messages, {}, &peer::InputMessage::seq);
    std::vector<PadState> states;
    for (const auto& m : messages)
      for (const auto& e : m.events)
        if (const auto* pad = e.get_if<InputEvent::Pad>(); pad && pad->slot == 0)
          if (states.empty() || states.back() != pad->state) states.push_back(pad->state);
    return states;
  }

  bool host_saw(const std::vector<PadState>& states) {
    return turn_until([&] { return first_pad() == states; });
  }

  bool logged(const std::string& line) {
    return turn_until([&] { return std::ranges::find(stream_->bot_log(), line) != stream_->bot_log().end(); });
  }

  void pause_shortcut() {
    stream_->window_event(*loop_, {stream_->window()->id(),
                                   platform::ModifiersChanged{{.shift = true, .ctrl = true, .alt = true}}});
    stream_->window_event(*loop_, {stream_->window()->id(), platform::KeyboardInput{.usage = kUsageB, .pressed = true}});
    stream_->window_event(*loop_,
                          {stream_->window()->id(), platform::KeyboardInput{.usage = kUsageB, .pressed = false}});
    stream_->window_event(*loop_, {stream_->window()->id(), platform::ModifiersChanged{}});
  }

  // Moves the bot's clock once the recipe waits on it.
  void advance_when_waiting(core::TimeSource::Duration by) {
    ASSERT_TRUE(turn_until([&] { return time_->waiting() > 0; }));
    time_->advance(by);
  }

  std::shared_ptr<core::ManualTime> time_ = std::make_shared<core::ManualTime>();
};

TEST_F(StreamBotTest, APressReachesTheHostAsTheFirstPadsButtonThenItsRelease) {
  start("press('A', 100) log('fini')", time_);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(host_saw({{.buttons = 0x1000}})) << ::testing::PrintToString(first_pad());
  advance_when_waiting(100ms);
  ASSERT_TRUE(logged("fini"));
  EXPECT_TRUE(host_saw({{.buttons = 0x1000}, {}})) << ::testing::PrintToString(first_pad());
}

TEST_F(StreamBotTest, TheRecipeReadsTheHostsPicture) {
  start("local img = frame()\n"
        "local c = rgb(img, 10, 10)\n"
        "log(c[1] .. ' ' .. c[2] .. ' ' .. c[3])");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return stream_->bot()->done(); }));
  const auto& log = stream_->bot_log();
  ASSERT_GE(log.size(), 2u);
  int r = -1, g = -1, b = -1;
  ASSERT_EQ(std::sscanf(log[1].c_str(), "%d %d %d", &r, &g, &b), 3) << log[1];
  const auto expected = peer::generation_colour(1);
  EXPECT_NEAR(r, expected.r, 12);
  EXPECT_NEAR(g, expected.g, 12);
  EXPECT_NEAR(b, expected.b, 12);
}

TEST_F(StreamBotTest, ThePauseShortcutLetsThePadGoAndTheResumeGivesItBack) {
  start("hold('A') while true do wait(20) end");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(host_saw({{.buttons = 0x1000}}));
  pause_shortcut();
  ASSERT_TRUE(logged("en pause"));
  ASSERT_TRUE(host_saw({{.buttons = 0x1000}, {}})) << ::testing::PrintToString(first_pad());
  pause_shortcut();
  ASSERT_TRUE(logged("reprise"));
  EXPECT_TRUE(host_saw({{.buttons = 0x1000}, {}, {.buttons = 0x1000}})) << ::testing::PrintToString(first_pad());
}

TEST_F(StreamBotTest, AControllerAtRestSendsNothingAndOnceMovedTakesThePadOver) {
  const auto pad = pads_.plug();
  start("hold('B') while true do wait(20) end");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(host_saw({{.buttons = 0x2000}}));
  // A few more turns, counted rather than timed: the controller at rest
  // must not show.
  for (int turn = 0; turn < 10 && loop_->run_turn(*dispatch_); ++turn) {
  }
  EXPECT_EQ(first_pad(), (std::vector<PadState>{{.buttons = 0x2000}}));
  pads_.reading(pad).buttons.a = true;
  ASSERT_TRUE(logged("manette touchée : pause (Ctrl+Alt+Maj+B pour reprendre)"));
  ASSERT_TRUE(host_saw({{.buttons = 0x2000}, {.buttons = 0x1000}})) << ::testing::PrintToString(first_pad());
  pads_.reading(pad).buttons.a = false;
  pads_.reading(pad).buttons.x = true;
  ASSERT_TRUE(host_saw({{.buttons = 0x2000}, {.buttons = 0x1000}, {.buttons = 0x4000}}))
      << ::testing::PrintToString(first_pad());
  const auto& log = stream_->bot_log();
  EXPECT_EQ(std::ranges::count(log, std::string("manette touchée : pause (Ctrl+Alt+Maj+B pour reprendre)")), 1);
  EXPECT_TRUE(stream_->bot()->paused());
}

TEST_F(StreamBotTest, ARecipeEndingOnAHeldButtonReleasesItOnce) {
  start("hold('Y') wait(50)", time_);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(host_saw({{.buttons = 0x8000}})) << ::testing::PrintToString(first_pad());
  advance_when_waiting(50ms);
  ASSERT_TRUE(turn_until([&] { return stream_->bot()->done(); }));
  ASSERT_TRUE(host_saw({{.buttons = 0x8000}, {}})) << ::testing::PrintToString(first_pad());
}

TEST_F(StreamBotTest, TheStreamsEndStopsTheBot) {
  start("while true do wait(20) end");
  ASSERT_FALSE(HasFatalFailure());
  auto shared = const_cast<bot::Bot*>(stream_->bot())->shared_handle();
  (void)stream_->end("fin");
  EXPECT_TRUE(shared->stop.load());
  EXPECT_TRUE(test_support::eventually([&] { return shared->done.load(); }));
}

// The system's clock, except that a recipe's thread that sleeps or waits on
// it while the gate is shut stays inside that call, as in a call the system
// blocks, which no hook of the recipe reaches, until the gate opens; and,
// when asked, one that reads it (a recipe reads it first as it begins).
class GatedTime final : public core::TimeSource {
 public:
  explicit GatedTime(bool readings_too = false) : readings_too_(readings_too) {}
  Instant now() const override {
    if (readings_too_) const_cast<GatedTime*>(this)->hold();
    return steady_->now();
  }
  std::chrono::system_clock::time_point wall_now() const override { return steady_->wall_now(); }
  void sleep_until(Instant until) override {
    hold();
    steady_->sleep_until(until);
  }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Instant until) override {
    // Whoever stops the recipe takes this lock: it is not held in the gate.
    lock.unlock();
    hold();
    lock.lock();
    return steady_->wait_until(cv, lock, until);
  }
  void shut() { gate_.shut(); }
  void open() { gate_.open(); }
  // How many recipe threads are held in the gate now.
  size_t holding() const { return gate_.holding(); }

 private:
  void hold() { gate_.hold("bot"); }

  bool readings_too_;
  std::shared_ptr<core::TimeSource> steady_ = core::steady_time();
  test_support::ThreadGate gate_;
};

// A recipe's own file that never ends is read on the recipe's thread, never
// on the stream's, which draws: the window shows pictures while the
// recipe's start waits (held here before its first read), the start is
// refused with the bound's error, and the window goes on drawing.
TEST_F(StreamBotTest, ARecipeFileThatNeverEndsIsReadOffTheWindowsThreadAndRefused) {
  const auto gated = std::make_shared<GatedTime>(true);
  start("", gated);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return stream_->bot()->done(); }));
  const auto proc = home_->path() / "pagemap.lua";
  ASSERT_TRUE(test_support::link_to_proc(proc));
  const auto sparse = home_->path() / "creux.lua";
  ASSERT_TRUE(test_support::make_sparse(sparse, off_t(3) << 30));
  test_support::GrowingFile growing(home_->path() / "grandit.lua", 4 * bot::kMaxRecipeBytes);
  ASSERT_TRUE(test_support::eventually([&] { return growing.size() > bot::kMaxRecipeBytes; }));
  // Pictures drawn from here on: the stream's own count starts again at each
  // second's report, so each look adds what came since the one before.
  uint64_t drawn = 0;
  uint32_t last = presented();
  const auto look = [&] {
    const uint32_t now = presented();
    drawn += now >= last ? now - last : now;
    last = now;
    return drawn;
  };
  for (const auto& recipe : {proc, sparse, growing.path()}) {
    SCOPED_TRACE(recipe.string());
    gated->shut();
    stream_->on_menu(*loop_, overlay::Action::BotStart{recipe.string()});
    ASSERT_NE(stream_->bot(), nullptr) << ::testing::PrintToString(stream_->bot_log());
    ASSERT_TRUE(test_support::eventually([&] { return gated->holding() == 1; }));
    const uint64_t held = look();
    EXPECT_TRUE(turn_until([&] { return look() >= held + 3; })) << "the window stopped drawing";
    gated->open();
    ASSERT_TRUE(turn_until([&] {
      look();
      return std::ranges::find(stream_->bot_log(), "erreur : recette " + recipe.string() + " : fichier de plus de 16 Mio") !=
             stream_->bot_log().end();
    })) << ::testing::PrintToString(stream_->bot_log());
    const uint64_t refused = look();
    EXPECT_TRUE(turn_until([&] { return look() > refused; })) << "the window stopped drawing";
  }
}

// Recipes held inside a call that no hook interrupts (a wait whose clock
// holds the recipe's thread inside it, as a call the system blocks would):
// "Arrêter", another recipe and the stream's end each ask the bot to stop
// and go on, the recipe's thread still inside its call. Had one of them
// waited for that thread, it would never have returned.
TEST_F(StreamBotTest, NoStopWaitsForARecipeStuckInALibraryCall) {
  const auto hostile = [&](const std::string& name, const std::string& body) {
    return recipe_at(name, "log('prêt')\n" + body).string();
  };
  const auto running = [&] { return const_cast<bot::Bot*>(stream_->bot())->shared_handle(); };

  const auto gated = std::make_shared<GatedTime>();
  start("log('prêt')", gated);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(logged("prêt"));
  gated->shut();
  const auto opening = [&] { return gated->holding(); };

  stream_->on_menu(*loop_, overlay::Action::BotStart{hostile("arret.lua", "wait(20)")});
  ASSERT_TRUE(logged("prêt"));
  ASSERT_TRUE(test_support::eventually([&] { return opening() == 1; }));
  auto stopped = running();
  stream_->on_menu(*loop_, overlay::Action::BotStop{});
  EXPECT_EQ(stream_->bot(), nullptr) << "Arrêter";
  EXPECT_TRUE(stopped->stop.load());
  EXPECT_FALSE(stopped->done.load()) << "still inside its call";

  stream_->on_menu(*loop_, overlay::Action::BotStart{hostile("tube.lua", "wait(20)")});
  ASSERT_TRUE(logged("prêt"));
  ASSERT_TRUE(test_support::eventually([&] { return opening() == 2; }));
  auto blocked = running();
  const auto quiet = recipe_at("calme.lua", "").string();
  stream_->on_menu(*loop_, overlay::Action::BotStart{quiet});
  EXPECT_NE(stream_->bot()->shared_handle(), blocked) << "another recipe";
  EXPECT_TRUE(blocked->stop.load());
  EXPECT_FALSE(blocked->done.load()) << "still inside its call";

  stream_->on_menu(*loop_, overlay::Action::BotStart{hostile("tuyau.lua", "wait(20)")});
  ASSERT_TRUE(logged("prêt"));
  ASSERT_TRUE(test_support::eventually([&] { return opening() == 3; }));
  auto endless = running();
  // The end also lets the window, the GUI and the sound go, which take their
  // own time: there the recipe's state tells that nothing waited for it.
  (void)stream_->end("fin");
  EXPECT_TRUE(endless->stop.load());
  EXPECT_FALSE(endless->done.load()) << "still inside its call";
  // The calls return: the recipes see their stop and end.
  gated->open();
  EXPECT_TRUE(test_support::eventually(
      [&] { return stopped->done.load() && blocked->done.load() && endless->done.load(); }));
}

TEST_F(StreamBotTest, AnUnknownRecipeFailsTheSetUp) {
  start_host();
  ASSERT_FALSE(HasFatalFailure());
  auto opts = session_test::quick_opts();
  opts.bot = "nulle-part";
  auto target = direct_target(host_->host().addr().to_string(),
                              transport::handshake::encode_key(host_->host().public_key()), opts);
  ASSERT_TRUE(target);
  auto stream = Stream::create(std::move(*target), loop_->proxy(), {});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().one_line(), "recette du bot introuvable : nulle-part");
}

TEST_F(StreamBotTest, TheMenusStartWhileRunningReleasesTheFirstPadBeforeTheNewBotHoldsIt) {
  start("hold('A') while true do wait(20) end");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(host_saw({{.buttons = 0x1000}})) << ::testing::PrintToString(first_pad());
  const bot::Bot* first = stream_->bot();
  stream_->on_menu(*loop_, overlay::Action::BotStart{(home_->path() / "recette.lua").string()});
  ASSERT_NE(stream_->bot(), nullptr);
  EXPECT_NE(stream_->bot(), first);
  // Queued before the new bot could say anything (the turn may merge it
  // with the new bot's hold before the host sees it).
  ASSERT_FALSE(stream_->input_queue().empty());
  EXPECT_EQ(stream_->input_queue().front(), (InputEvent{InputEvent::Pad{0, PadState{}}}));
  EXPECT_TRUE(logged("« recette » démarré (Ctrl+Alt+Maj+B : pause ou reprise)"));
}

TEST_F(StreamBotTest, AnUnknownRecipeFromTheMenuIsSaidAndLeavesTheRunningBot) {
  start("while true do wait(20) end");
  ASSERT_FALSE(HasFatalFailure());
  const bot::Bot* running = stream_->bot();
  testing::internal::CaptureStderr();
  stream_->on_menu(*loop_, overlay::Action::BotStart{"x"});
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(stream_->bot(), running);
  EXPECT_EQ(stream_->bot_log(), std::vector<std::string>{"recette du bot introuvable : x"});
  EXPECT_NE(said.find("bot : recette du bot introuvable : x\n"), std::string::npos) << said;
}

TEST_F(StreamBotTest, TheMenusInstructionReachesTheRecipeAndItsStopReleasesThePad) {
  start("hold('B') log('lu : ' .. wait_instruction())");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(host_saw({{.buttons = 0x2000}})) << ::testing::PrintToString(first_pad());
  stream_->on_menu(*loop_, overlay::Action::BotInstruction{"   "});
  stream_->on_menu(*loop_, overlay::Action::BotInstruction{"  arrose les cultures "});
  ASSERT_TRUE(logged("> arrose les cultures"));
  ASSERT_TRUE(logged("lu : arrose les cultures"));
  stream_->on_menu(*loop_, overlay::Action::BotStop{});
  EXPECT_EQ(stream_->bot(), nullptr);
  EXPECT_TRUE(host_saw({{.buttons = 0x2000}, {}})) << ::testing::PrintToString(first_pad());
}

TEST_F(StreamBotTest, TheMenusPauseGoesTheShortcutsWay) {
  start("hold('X') while true do wait(20) end");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(host_saw({{.buttons = 0x4000}})) << ::testing::PrintToString(first_pad());
  stream_->on_menu(*loop_, overlay::Action::BotPause{});
  EXPECT_TRUE(stream_->bot()->paused());
  ASSERT_TRUE(host_saw({{.buttons = 0x4000}, {}})) << ::testing::PrintToString(first_pad());
  stream_->on_menu(*loop_, overlay::Action::BotPause{});
  EXPECT_TRUE(host_saw({{.buttons = 0x4000}, {}, {.buttons = 0x4000}})) << ::testing::PrintToString(first_pad());
}

TEST_F(StreamBotTest, TheRecordOptionCapturesTheHostsPicturesWithTheLowestPad) {
  start_host();
  ASSERT_FALSE(HasFatalFailure());
  auto opts = session_test::quick_opts();
  const auto folder = home_->path() / "captures";
  opts.bot_record = folder;
  StreamSetup setup;
  setup.limits = session_test::patient_limits();
  start_stream(opts, std::move(setup));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return std::filesystem::exists(folder / "000001.png"); }));
  std::ifstream lines(folder / "inputs.jsonl");
  std::string first;
  ASSERT_TRUE(turn_until([&] {
    lines.clear();
    lines.seekg(0);
    return bool(std::getline(lines, first));
  }));
  // No pad was sent to the host: every pad field is 0.
  auto line = nlohmann::json::parse(first);
  EXPECT_TRUE(line["ms"].is_number_unsigned());
  line.erase("ms");
  EXPECT_EQ(line.dump(), R"({"buttons":0,"image":"000001.png","lt":0,"lx":0,"ly":0,"rt":0,"rx":0,"ry":0})");
}

TEST_F(StreamBotTest, AnUnwritableRecordFolderFailsTheSetUp) {
  start_host();
  ASSERT_FALSE(HasFatalFailure());
  std::ofstream(home_->path() / "fichier") << "x";
  auto opts = session_test::quick_opts();
  opts.bot_record = home_->path() / "fichier" / "captures";
  auto target = direct_target(host_->host().addr().to_string(),
                              transport::handshake::encode_key(host_->host().public_key()), opts);
  ASSERT_TRUE(target);
  EXPECT_FALSE(Stream::create(std::move(*target), loop_->proxy(), {}));
}

TEST_F(StreamBotTest, ARecipesQuestionReachesTheModelThroughTheHostAndTheMenuSwitchesItsModel) {
  auto started = peer::ModelEndpoint::start();
  ASSERT_TRUE(started) << started.error().one_line();
  auto endpoint = std::move(*started);
  endpoint->answer({"<think>voyons</think> un champ de blé"});
  peer::FullHostConfig host;
  host.facts.bot_models = {"a", "b"};
  host.model_responder = [to_model = bot::llm::http_transport(endpoint->base())](const std::string& body) {
    const std::atomic<bool> waited_for{false};
    auto answer = (*to_model)(core::Bytes(body.begin(), body.end()), waited_for);
    if (!answer) return std::pair<uint32_t, std::string>(502, answer.error().outermost());
    return std::pair<uint32_t, std::string>(answer->status, std::string(answer->body.begin(), answer->body.end()));
  };
  start_host(std::move(host));
  ASSERT_FALSE(HasFatalFailure());
  auto opts = session_test::quick_opts();
  opts.bot = recipe("log('réponse : ' .. ask('Que vois-tu ?', frame()))");
  StreamSetup setup;
  setup.limits = session_test::patient_limits();
  setup.bot_limits = session_test::patient_bot_limits();
  start_stream(opts, std::move(setup));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(logged("réponse : un champ de blé")) << ::testing::PrintToString(stream_->bot_log());
  const auto requests = endpoint->requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests[0].picture);
  EXPECT_EQ(requests[0].picture->media_type, "image/jpeg") << "relayed pictures travel as JPEG";
  EXPECT_TRUE(requests[0].picture->decoded);
  EXPECT_LE(requests[0].picture->width, 480u);

  std::string text;
  {
    test_support::StdoutCapture out;
    stream_->on_menu(*loop_, overlay::Action::BotModel{"b"});
    (void)turn_until([&] { return out.text().find("(choisi : b)") != std::string::npos; });
    text = out.text();
  }
  EXPECT_NE(text.find("modèles du bot reliés au host : a, b (choisi : b)\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace varnel::client
