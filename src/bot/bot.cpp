#include "bot/bot.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "bot/regular_file.h"
#include "bot/script.h"
#include "bot/texts.h"
#include "core/console.h"
#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "core/thread_name.h"
#include "server/http.h"

namespace varnel::bot {
namespace {

using namespace std::chrono_literals;

// Frames are taken at most this often (compared as more than 32,999,999 ns).
constexpr auto kFrameGap = 33ms;

std::string stem_of(const std::filesystem::path& path) {
  if (!path.has_filename()) return "bot";
  const std::string stem = path.stem().string();
  if (stem.empty()) return "bot";
  return core::utf8_lossy(stem);
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  if (path.empty()) return ".";
  return path.parent_path();
}

// Opened on the caller's thread, which may be the stream's: only a regular
// file is opened (a pipe in its place would hold the stream until someone
// wrote to it), and none is read there.
core::Result<ReadFile> open_recipe(const std::filesystem::path& path) {
  auto file = open_regular(path);
  if (file) return std::move(*file);
  if (file.error() == kNotRegular) return core::fail(texts::kNotRegularShort);
  return std::unexpected(core::os_error(file.error()));
}

void run_recipe(const std::string& name, ReadFile file, const std::filesystem::path& path,
                const std::shared_ptr<Shared>& shared, const ModelTransport& transport, const Limits& limits) {
  shared->say(fmt::format(fmt::runtime(texts::kStarted), name));
  auto outcome = script::run_file(std::move(file), path, folder_of(path), shared, transport, limits);
  if (outcome) {
    shared->say(texts::kFinished);
  } else if (shared->stop.load()) {
    core::log_with_error(core::logger("bot"), core::LogLevel::debug, texts::kStoppedLog, outcome.error());
  } else {
    shared->say(fmt::format(fmt::runtime(texts::kFailed), outcome.error().outermost()));
  }
  // Whatever the bot held on the host is let go.
  shared->change_pad([](input::PadState& pad) { pad = {}; });
  shared->mark_done();
}

// The thread "bot-fin", one per bot: the stream never waits for a recipe's
// thread, this one joins it once the recipe has ended. A recipe asked to
// stop that is still running after the grace is inside a call the system
// blocks (Lua and the bot's functions all see the stop): its thread is left
// to end by itself, holding only what it owns and shares.
void join_when_ended(std::thread& recipe, Shared& shared, const std::string& name, std::chrono::seconds grace) {
  shared.wait_done_or_stop();
  if (shared.done.load() || shared.wait_done(shared.clock().now() + grace)) {
    recipe.join();
  } else {
    shared.say(fmt::format(fmt::runtime(texts::kAbandoned), name, grace.count()));
    recipe.detach();
  }
}

}  // namespace

// ---- Shared

Shared::Shared(Wake wake, std::shared_ptr<core::TimeSource> clock)
    : wake_(std::move(wake)), clock_(clock ? std::move(clock) : core::steady_time()) {}

void Shared::say(std::string_view text) {
  std::string line(core::utf8_prefix(text, kLogLineBytes));
  if (line.size() < text.size()) line += texts::kCutMark;
  // A recipe's line often quotes a model's answer.
  core::print_line(stdout, "bot : " + line);
  {
    std::lock_guard lock(log_mutex_);
    if (log_ring_.size() == kLogLines) log_ring_.pop_front();
    log_ring_.push_back(std::move(line));
    ++log_total_;
  }
  wake();
}

std::pair<std::string, uint64_t> Shared::instruction() const {
  std::lock_guard lock(instruction_mutex_);
  return {instruction_text_, instruction_count_};
}

void Shared::set_instruction(std::string_view text) {
  std::lock_guard lock(instruction_mutex_);
  instruction_text_ = std::string(core::trim_unicode(text));
  ++instruction_count_;
}

void Shared::put_frame(frame::FrameRef frame) {
  {
    std::lock_guard lock(frame_mutex_);
    latest_frame_ = std::move(frame);
  }
  frame_ready_.notify_all();
}

frame::FrameRef Shared::next_frame(uint64_t seen, core::TimeSource::Instant until, core::TimeSource::Duration slice) {
  std::unique_lock lock(frame_mutex_);
  while (true) {
    if (latest_frame_ && latest_frame_->number() > seen) return latest_frame_;
    const auto now = clock_->now();
    if (now >= until || stop.load()) return nullptr;
    (void)clock_->wait_until(frame_ready_, lock, std::min(until, now + slice));
  }
}

void Shared::change_pad(const std::function<void(input::PadState&)>& change) {
  bool changed = false;
  {
    std::lock_guard lock(pad_mutex_);
    const input::PadState before = pad_;
    change(pad_);
    if (pad_ != before) {
      pad_changed_ = true;
      changed = true;
    }
  }
  if (changed) wake();
}

input::PadState Shared::pad() const {
  std::lock_guard lock(pad_mutex_);
  return pad_;
}

std::optional<input::PadState> Shared::take_pad_change() {
  std::lock_guard lock(pad_mutex_);
  if (!std::exchange(pad_changed_, false)) return std::nullopt;
  return pad_;
}

std::vector<Gesture> Shared::gestures() const {
  std::lock_guard lock(gesture_mutex_);
  return gesture_list_;
}

bool Shared::replace_gestures(std::vector<Gesture> list) {
  std::lock_guard lock(gesture_mutex_);
  if (list == gesture_list_) return false;
  gesture_list_ = std::move(list);
  return true;
}

uint64_t Shared::log_total() const {
  std::lock_guard lock(log_mutex_);
  return log_total_;
}

std::vector<std::string> Shared::log_lines() const {
  std::lock_guard lock(log_mutex_);
  return {log_ring_.begin(), log_ring_.end()};
}

void Shared::request_stop() {
  {
    // Taken so that a waiter between its check and its wait cannot miss it.
    std::lock_guard a(stop_mutex_);
    stop = true;
  }
  stop_changed_.notify_all();
  ended_or_stopped_.notify_all();
  {
    std::lock_guard b(frame_mutex_);
  }
  frame_ready_.notify_all();
}

namespace {

std::optional<std::chrono::nanoseconds> cpu_time(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return std::nullopt;
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

std::optional<Shared::RecipeCpu> Shared::recipe_cpu() const {
  std::lock_guard lock(cpu_mutex_);
  if (cpu_at_end_.ended) return cpu_at_end_;
  // The thread cannot end meanwhile: it takes this lock on its way out.
  if (!cpu_clock_) return std::nullopt;
  const auto used = cpu_time(*cpu_clock_);
  if (!used) return std::nullopt;
  return RecipeCpu{*used, false, cpu_at_work_end_};
}

void Shared::recipe_thread_began() {
  clockid_t clock{};
  if (::pthread_getcpuclockid(::pthread_self(), &clock) != 0) return;
  std::lock_guard lock(cpu_mutex_);
  cpu_clock_ = clock;
}

void Shared::recipe_thread_ending() {
  const auto used = cpu_time(CLOCK_THREAD_CPUTIME_ID);
  std::lock_guard lock(cpu_mutex_);
  cpu_at_end_ = {used.value_or(std::chrono::nanoseconds{}), true, cpu_at_work_end_};
}

void Shared::recipe_work_ended() {
  const auto used = cpu_time(CLOCK_THREAD_CPUTIME_ID);
  std::lock_guard lock(cpu_mutex_);
  cpu_at_work_end_ = used;
}

bool Shared::sleep_until(core::TimeSource::Instant until) {
  std::unique_lock lock(stop_mutex_);
  while (!stop.load()) {
    if (clock_->now() >= until) return false;
    (void)clock_->wait_until(stop_changed_, lock, until);
  }
  return true;
}

void Shared::mark_done() {
  {
    std::lock_guard lock(stop_mutex_);
    done = true;
  }
  ended_or_stopped_.notify_all();
}

void Shared::wait_done_or_stop() const {
  std::unique_lock lock(stop_mutex_);
  ended_or_stopped_.wait(lock, [&] { return done.load() || stop.load(); });
}

bool Shared::wait_done(core::TimeSource::Instant until) const {
  std::unique_lock lock(stop_mutex_);
  while (!done.load()) {
    if (clock_->now() >= until) return false;
    (void)clock_->wait_until(ended_or_stopped_, lock, until);
  }
  return true;
}

// ---- Bot

core::Result<std::unique_ptr<Bot>> Bot::start(const std::filesystem::path& recipe, Wake wake, ModelTransport transport,
                                              std::shared_ptr<core::TimeSource> clock, Limits limits) {
  auto file = open_recipe(recipe);
  if (!file) return core::fail(fmt::runtime(texts::kRecipeUnreadable), recipe.string(), file.error().outermost());
  auto bot = std::unique_ptr<Bot>(new Bot());
  bot->name_ = stem_of(recipe);
  bot->shared_ = std::make_shared<Shared>(std::move(wake), std::move(clock));
  bot->last_frame_ = bot->shared_->clock().now() - std::chrono::seconds(1);
  // Without a relay the recipe's model client makes its HTTP transport on
  // the recipe's thread, which the program's exit may overtake: the HTTP
  // library, and OpenSSL's state for the thread that sets it up, are set up
  // here instead, on the thread that lives as long as the program.
  if (!transport) server::prepare_http();
  // The recipe's thread goes to its joiner through a shared handle, so
  // that a joiner that cannot start leaves it here to let go.
  auto recipe_thread = std::make_shared<std::thread>();
  try {
    *recipe_thread = std::thread([name = bot->name_, file = std::move(*file), path = recipe, shared = bot->shared_,
                                  transport = std::move(transport), limits]() mutable {
      core::name_this_thread("bot");
      shared->recipe_thread_began();
      run_recipe(name, std::move(file), path, shared, transport, limits);
      shared->recipe_thread_ending();
    });
  } catch (const std::system_error& e) {
    return core::fail(e.what());
  }
  try {
    std::thread([recipe_thread, shared = bot->shared_, name = bot->name_, grace = limits.stop_grace] {
      core::name_this_thread("bot-fin");
      join_when_ended(*recipe_thread, *shared, name, grace);
    }).detach();
  } catch (const std::system_error& e) {
    bot->shared_->request_stop();
    recipe_thread->detach();
    return core::fail(e.what());
  }
  if (::isatty(0)) {
    std::printf("bot : %s\n", texts::kConsoleHint);
    std::fflush(stdout);
    try {
      std::thread([weak = std::weak_ptr<Shared>(bot->shared_)] {
        core::name_this_thread("bot-consigne");
        read_instructions(0, weak);
      }).detach();
    } catch (const std::system_error&) {
      // The overlay's field still takes instructions.
    }
  }
  return bot;
}

Bot::~Bot() {
  if (shared_) shared_->request_stop();
}

bool Bot::wants_frame() const {
  if (shared_->done.load()) return false;
  std::lock_guard lock(last_frame_mutex_);
  return shared_->clock().now() - last_frame_ >= kFrameGap;
}

void Bot::push_frame(std::span<const uint8_t> bgra, uint64_t bytes_per_row, uint32_t width, uint32_t height) {
  // Only the stream's main thread feeds the bot, so the number read here is
  // still the next one when the frame is counted.
  uint64_t number = 0;
  {
    std::lock_guard lock(count_mutex_);
    number = frame_count_ + 1;
  }
  auto reduced = frame::Frame::from_bgra(bgra, bytes_per_row, width, height, number);
  if (!reduced) return;
  {
    std::lock_guard lock(last_frame_mutex_);
    last_frame_ = shared_->clock().now();
  }
  {
    std::lock_guard lock(count_mutex_);
    frame_count_ = number;
  }
  shared_->put_frame(std::make_shared<const frame::Frame>(std::move(*reduced)));
}

std::optional<input::PadState> Bot::take_pad() {
  auto pad = shared_->take_pad_change();
  if (!pad || shared_->paused.load()) return std::nullopt;
  return pad;
}

bool Bot::toggle_pause() {
  bool was = shared_->paused.load();
  while (!shared_->paused.compare_exchange_weak(was, !was)) {
  }
  const bool now_paused = !was;
  shared_->say(now_paused ? texts::kPaused : texts::kResumed);
  return now_paused;
}

void Bot::set_gestures(std::vector<Gesture> list) {
  std::string message;
  if (list.empty()) {
    message = texts::kNoGestures;
  } else {
    std::string names;
    for (const auto& gesture : list) {
      if (!names.empty()) names += ", ";
      names += gesture.name;
    }
    message = fmt::format(fmt::runtime(texts::kGesturesShown), names);
  }
  if (shared_->replace_gestures(std::move(list))) shared_->say(message);
}

// ---- Instructions from a terminal

void read_instructions(int fd, const std::weak_ptr<Shared>& weak) {
  std::string pending;
  char buffer[4096];
  bool at_end = false;
  while (true) {
    size_t newline = pending.find('\n');
    while (newline == std::string::npos && !at_end) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return;
      if (got == 0) {
        at_end = true;
        break;
      }
      pending.append(buffer, size_t(got));
      newline = pending.find('\n');
    }
    std::string line;
    if (newline != std::string::npos) {
      line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
    } else {
      // The last line may lack its line end.
      if (pending.empty()) return;
      line = std::exchange(pending, {});
    }
    if (!core::is_valid_utf8(line)) return;
    auto shared = weak.lock();
    if (!shared || shared->done.load()) return;
    const std::string_view trimmed = core::trim_unicode(line);
    if (trimmed.empty()) continue;
    shared->set_instruction(line);
    shared->say(fmt::format(fmt::runtime(texts::kInstructionEcho), trimmed));
  }
}

}  // namespace varnel::bot
