/*
 * Keeps one process-wide State behind a mutex, with a few atomics beside it that are read without
 * the lock. start() installs the waker and runs the thread's link, whose callback is
 * PaceTarget::tick(). A tick records its interval and, while paced, raises g_due and calls the
 * waker; the frame handling then consumes the flag through take_due(). take_period() empties the
 * statistics for the report, and releasing the Guard removes the waker, clears the flag and pauses
 * the link.
 */
#include "render/pace.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/main_thread.h"

namespace varnel::pace {

namespace {

// The module's texts.
// What ticks, as the link names itself.
constexpr const char* kLinkStarted = "rythme d'affichage : {} démarré";
constexpr const char* kOffMainThread = "rythme d'affichage : pas sur le fil principal";

std::atomic<bool> g_due{false};
std::atomic<uint64_t> g_last_tick_stamp{0};
std::atomic<uint32_t> g_links_made{0};
std::atomic<bool> g_paced{false};

// The display link of this thread, kept so that pacing pauses and resumes
// without a new link.
thread_local std::optional<Link> t_link;

std::shared_ptr<spdlog::logger> log() { return core::logger("pace"); }

// Never destroyed: ticks and guards may run while statics go away.
std::optional<State>& record() {
  static auto* slot = new std::optional<State>();
  return *slot;
}

LinkMaker& link_maker() {
  static auto* maker = new LinkMaker(&platform::make_display_link);
  return *maker;
}

Instant pacing_start() {
  static const Instant start = std::chrono::steady_clock::now();
  return start;
}

// The added 1 keeps 0 free to mean that no tick has come: an instant 2.5 ms after the start gives
// 2501. The very first caller reads its clock before pacing_start() fixes the start, so its
// instant can lie earlier and is held at 1.
uint64_t stamp_of(Instant now) {
  const Instant start = pacing_start();
  if (now < start) return 1;
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count()) + 1;
}

float ms_between(Instant earlier, Instant later) {
  if (later < earlier) return 0.0f;
  return std::chrono::duration<float, std::milli>(later - earlier).count();
}

uint32_t rounded(double v) {
  if (!std::isfinite(v) || v <= 0) return 0;
  return uint32_t(std::llround(std::min(v, 4294967295.0)));
}

}  // namespace

namespace detail {

std::mutex& state_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

State& state_locked() {
  auto& slot = record();
  if (!slot) slot.emplace();
  return *slot;
}

}  // namespace detail

// Everything is swapped out under one lock, so lists and counters describe the same stretch of
// time. last_tick stays, so the next period's first interval reaches back to the last tick of this
// one.
Period take_period() {
  return with_state([](State& s) {
    Period p;
    p.vsync_ms = std::exchange(s.vsync_ms, {});
    p.present_ms = std::exchange(s.present_ms, {});
    p.age_ms = std::exchange(s.age_ms, {});
    p.decode_ms = std::exchange(s.decode_ms, {});
    p.ticks = std::exchange(s.ticks, 0);
    p.per_tick = std::exchange(s.per_tick, {});
    p.presented = std::exchange(s.presented, 0);
    p.decoded = std::exchange(s.decoded, 0);
    p.replaced = std::exchange(s.replaced, 0);
    p.forced = std::exchange(s.forced, 0);
    return p;
  });
}

void replaced() {
  with_state([](State& s) { ++s.replaced; });
}

// The exchange reads and clears in one step, so a tick landing in between is not lost; several
// ticks before one call count as a single due.
bool take_due() { return g_due.exchange(false, std::memory_order_acq_rel); }
uint64_t last_tick_stamp() { return g_last_tick_stamp.load(std::memory_order_acquire); }
uint64_t stamp_now() { return stamp_of(std::chrono::steady_clock::now()); }
uint32_t links_made() { return g_links_made.load(std::memory_order_acquire); }
void set_paced(bool paced) { g_paced.store(paced, std::memory_order_release); }
bool paced() { return g_paced.load(std::memory_order_acquire); }

void PaceTarget::tick() const {
  const Instant now = std::chrono::steady_clock::now();
  g_last_tick_stamp.store(stamp_of(now), std::memory_order_release);
  const bool is_paced = paced();
  with_state([&](State& s) {
    if (s.last_tick) s.vsync_ms.push_back(ms_between(*s.last_tick, now));
    s.last_tick = now;
    ++s.ticks;
    ++s.per_tick[std::min<uint32_t>(s.since_tick, 2)];
    s.since_tick = 0;
    if (is_paced) {
      // Raised before the waker runs, so the loop it wakes finds the flag set. The waker is called
      // with the pacing mutex held and would deadlock if it came back into with_state().
      g_due.store(true, std::memory_order_release);
      if (s.waker) s.waker();
    }
  });
}

platform::FrameRateRange frame_rate_range(uint32_t fps) {
  const float rate = float(fps);
  return {std::min(rate * 0.5f, 60.0f), rate, rate};
}

Link make_link(uint32_t fps, bool alt) {
  Link made;
  made.link = link_maker()(frame_rate_range(fps), [] { PaceTarget{}.tick(); }, alt);
  const uint32_t n = g_links_made.fetch_add(1, std::memory_order_acq_rel) + 1;
  log()->info("{} hz={} alt={} n={}", fmt::format(fmt::runtime(kLinkStarted), made.link->name()), fps, alt, n);
  return made;
}

void set_link_maker(LinkMaker maker) { link_maker() = std::move(maker); }

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

void Guard::release() {
  if (!std::exchange(active_, false)) return;
  // Declared outside the lock so that the waker, and whatever it captured, is destroyed after the
  // mutex is released.
  std::function<void()> waker;
  with_state([&](State& s) { waker = std::move(s.waker); s.waker = nullptr; });
  g_due.store(false, std::memory_order_release);
  if (t_link && t_link->link) t_link->link->set_paused(true);
}

Guard start(uint32_t hz, std::function<void()> waker) {
  hz = std::max(hz, 1u);
  if (!platform::on_main_thread()) {
    log()->warn(kOffMainThread);
    return Guard(true);
  }
  // Keeps the former waker alive past the unlock, as release() does.
  std::function<void()> old;
  with_state([&](State& s) {
    old = std::exchange(s.waker, std::move(waker));
    s.hz = hz;
    s.vsync_ms.clear();
    s.present_ms.clear();
    s.age_ms.clear();
    s.decode_ms.clear();
    s.ticks = 0;
    s.per_tick = {};
    s.presented = 0;
    s.decoded = 0;
    s.replaced = 0;
    s.forced = 0;
    s.since_tick = 0;
    // Forgetting the instants keeps the gap between two streams out of the interval lists.
    s.last_tick.reset();
    s.last_present.reset();
    s.last_decoded.reset();
  });
  if (!t_link) t_link = make_link(hz, false);
  if (t_link->link) t_link->link->set_paused(false);
  return Guard(true);
}

bool remake_link(uint32_t fps) {
  const bool has_waker = with_state([](State& s) { return bool(s.waker); });
  if (!has_waker) return false;
  // The old link is dropped before the new one is made, so this thread holds one at most. The
  // parity of links_made() picks the kind: after one link alt is true, after two it is false.
  if (t_link && t_link->link) t_link->link->invalidate();
  t_link.reset();
  t_link = make_link(std::max(fps, 1u), (links_made() & 1) != 0);
  return true;
}

std::optional<LinkFacts> link_facts() {
  if (!t_link || !t_link->link) return std::nullopt;
  return LinkFacts{t_link->link->paused(), t_link->link->timestamp(), t_link->link->duration()};
}

Display display_from(const platform::ScreenReading& reading) {
  // The native sides are sorted first so that only the bounds decide the orientation: native 1170
  // x 2532 with bounds 844 x 390 gives 2532 x 1170. Square bounds count as portrait.
  const double a = std::min(reading.native_width, reading.native_height);
  const double b = std::max(reading.native_width, reading.native_height);
  const bool landscape = reading.bounds_width > reading.bounds_height;
  Display d;
  d.width = rounded(landscape ? b : a);
  d.height = rounded(landscape ? a : b);
  d.fps = uint32_t(std::max(reading.max_fps, 0));
  return d;
}

std::optional<Display> main_display() {
  auto reading = platform::read_main_screen();
  if (!reading) return std::nullopt;
  return display_from(*reading);
}

}  // namespace varnel::pace
