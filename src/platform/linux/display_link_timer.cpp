#include "platform/linux/display_link_timer.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/thread_name.h"

namespace varnel::platform::sdl {

namespace {

// A link with no usable rate ticks at the common refresh rate.
constexpr double kDefaultRate = 60.0;

class SteadyTickClock final : public TickClock {
 public:
  Nanos now() const override {
    return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
  }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, Nanos deadline) override {
    wake.wait_until(lock, std::chrono::steady_clock::time_point(
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline)));
  }
};

Nanos period_of(const FrameRateRange& range) {
  double rate = range.preferred;
  if (!std::isfinite(rate) || rate < 1.0) rate = kDefaultRate;
  return Nanos(static_cast<int64_t>(std::llround(1e9 / rate)));
}

uint64_t next_link_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

// Live links by id: an event may outlive the link that posted it.
struct Registry {
  std::mutex mutex;
  std::map<uint64_t, TimerLink*> links;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

std::shared_ptr<TickClock> steady_tick_clock() { return std::make_shared<SteadyTickClock>(); }

uint32_t display_link_event_type() {
  static const uint32_t type = SDL_RegisterEvents(1);
  return type;
}

bool post_sdl_tick(uint64_t link_id) {
  const uint32_t type = display_link_event_type();
  if (type == uint32_t(-1)) return false;
  SDL_Event event{};
  event.type = type;
  event.user.data1 = reinterpret_cast<void*>(static_cast<uintptr_t>(link_id));
  return SDL_PushEvent(&event) == 1;
}

bool handle_display_link_event(const SDL_Event& event) {
  const uint32_t type = display_link_event_type();
  if (type == uint32_t(-1) || event.type != type) return false;
  const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(event.user.data1));
  TimerLink* link = nullptr;
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().links.find(id);
    if (it != registry().links.end()) link = it->second;
  }
  // Links are made and destroyed on the main thread, which is running this.
  if (link != nullptr) link->deliver();
  return true;
}

TimerLink::TimerLink(const FrameRateRange& range, std::function<void()> on_tick, std::shared_ptr<TickClock> clock,
                     TickPoster poster)
    : id_(next_link_id()),
      period_(period_of(range)),
      on_tick_(std::move(on_tick)),
      clock_(std::move(clock)),
      poster_(std::move(poster)) {
  {
    std::lock_guard lock(registry().mutex);
    registry().links[id_] = this;
  }
  thread_ = std::thread([this] { run(); });
}

TimerLink::~TimerLink() {
  invalidate();
  std::lock_guard lock(registry().mutex);
  registry().links.erase(id_);
}

void TimerLink::set_paused(bool paused) {
  std::lock_guard lock(mutex_);
  paused_ = paused;
  wake_.notify_all();
}

bool TimerLink::paused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

double TimerLink::timestamp() const { return double(last_tick_ns_.load(std::memory_order_relaxed)) / 1e9; }

double TimerLink::duration() const { return double(period_.count()) / 1e9; }

void TimerLink::invalidate() {
  invalid_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void TimerLink::deliver() {
  pending_.store(false, std::memory_order_release);
  if (invalid_.load(std::memory_order_acquire) || paused()) return;
  last_tick_ns_.store(clock_->now().count(), std::memory_order_relaxed);
  if (on_tick_) on_tick_();
}

void TimerLink::fire() {
  if (pending_.exchange(true, std::memory_order_acq_rel)) return;
  if (!poster_(id_)) pending_.store(false, std::memory_order_release);
}

void TimerLink::run() {
  core::name_this_thread("display-link");
  std::unique_lock lock(mutex_);
  Nanos next = clock_->now() + period_;
  while (!stop_) {
    if (paused_) {
      while (!stop_ && paused_) wake_.wait(lock);
      // A resumed link starts a new grid from now.
      next = clock_->now() + period_;
      continue;
    }
    while (!stop_ && !paused_ && clock_->now() < next) clock_->wait_until(lock, wake_, next);
    if (stop_ || paused_) continue;
    lock.unlock();
    fire();
    lock.lock();
    next += period_;
    const Nanos now = clock_->now();
    if (next <= now) next += ((now - next) / period_ + 1) * period_;
  }
}

}  // namespace varnel::platform::sdl

namespace varnel::platform {

std::unique_ptr<DisplayLink> make_display_link(const FrameRateRange& range, std::function<void()> on_tick, bool) {
  // One kind of link here: `alt` makes the same timer.
  return std::make_unique<sdl::TimerLink>(range, std::move(on_tick), sdl::steady_tick_clock(), &sdl::post_sdl_tick);
}

}  // namespace varnel::platform
