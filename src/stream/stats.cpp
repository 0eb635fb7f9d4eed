/*
 * Turns two readings of the network totals, plus what the display, audio and frame paths gathered
 * in between, into one report, then hands that report out. The gather functions at the bottom read
 * or drain shared counters; compose_report takes its figures from its arguments alone, and
 * StatsClock supplies the previous reading and the totals so far, then replaces both. Printing,
 * sending and re-making the display link are left to deliver. The pacing summary is the one piece
 * of state kept here, a process-wide slot behind its own mutex. A reading that was drained has to
 * go into a report, because its counts are gone from the source.
 */
#include "stream/stats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "session/net.h"
#include "session/texts.h"
#include "audio/output.h"
#include "platform/main_thread.h"

namespace varnel::client {

namespace {

// The patterns are plain run-time strings, so fmt cannot check them while compiling; one that does
// not suit its arguments throws fmt::format_error when the line is built.
template <class... Args>
std::string format(const char* pattern, Args&&... args) {
  return fmt::format(fmt::runtime(pattern), std::forward<Args>(args)...);
}

// Events between two readings of a running total; a total found lower
// than before (a reset, or a loss taken back) counts as none.
uint64_t since(uint64_t before, uint64_t now) { return now >= before ? now - before : 0; }

// A bare cast would keep the low 32 bits and turn 4294967296 into 0; this gives 4294967295.
uint32_t to_u32(uint64_t v) { return uint32_t(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max())); }

// Truncates towards zero into a u32; what does not fit (negative, NaN,
// too large) gives the nearer bound or 0.
uint32_t truncate_u32(double v) {
  // Written as a negated test because each comparison with NaN is false: NaN leaves here along
  // with zero and negatives, before a cast that would be undefined for it.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return uint32_t(v);
}

// Compares b with the room left above a, since testing a + b itself would come after the wrap.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// JSON has no number for NaN or infinity, so those become null.
nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

// The 0.0 start makes the sum run in double; an integer 0 would truncate it at every step.
double mean(const std::vector<float>& v) {
  if (v.empty()) return 0;
  return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
}

// A list sorted once, read at a few percentiles.
class Sorted {
 public:
  // A value that is not a number sorts last, so the order stays a strict one.
  explicit Sorted(std::vector<float> v) : v_(std::move(v)) {
    std::sort(v_.begin(), v_.end(), [](float a, float b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
  }
  // Takes the value at the nearest rank, without interpolation. With 60 values and p = 0.95 the
  // index is 59 × 0.95 = 56.05, rounded to 56, the 57th smallest. A half rounds up, so the median
  // of two values is the larger one.
  double at(double p) const {
    if (v_.empty()) return 0;
    const double index = std::round(double(v_.size() - 1) * p);
    return v_[std::min(size_t(index), v_.size() - 1)];
  }
  double max() const { return v_.empty() ? 0 : v_.back(); }

 private:
  std::vector<float> v_;
};

std::string times_text(const MsWindow& w) {
  const auto avg = w.average();
  if (!avg) return texts::kNoTimes;
  return format(texts::kTimes, *avg, w.min_ms, w.max_ms);
}

// There is no default case, so a compiler can point out a new state that lacks a text; until it
// has one, it reads as the last text.
const char* app_state_text(AppState state) {
  switch (state) {
    case AppState::Active:
      return texts::kAppActive;
    case AppState::Inactive:
      return texts::kAppInactive;
    case AppState::Background:
      return texts::kAppBackground;
    case AppState::Other:
      break;
  }
  return texts::kAppOther;
}

// Off the main thread the link was not looked up at all (see stall_facts), so an empty link there
// must not be reported as "no link". The duration is multiplied by 1000 for display: 0.0167 shows
// as 16.7, or 16,7 with the comma.
std::string stall_text(const StallFacts& f, core::DecimalMark mark) {
  if (!f.on_main_thread) return texts::kOffMainThread;
  const std::string link = f.link ? format(texts::kLinkFacts, f.links_made, f.link->paused,
                                           core::fixed(f.link->timestamp, 3, mark),
                                           core::fixed(f.link->duration * 1000.0, 1, mark))
                                  : std::string(texts::kNoLink);
  const std::string app = format(texts::kAppFacts, app_state_text(f.app), f.window_class.value_or(texts::kNoWindow));
  return format(texts::kTwoFacts, link, app);
}

// Both members stay empty when the display gave no tick and no frame was decoded or presented.
struct PacingOutcome {
  std::optional<std::string> line;
  std::optional<uint32_t> remake_link_fps;
};

// The line with its decimals marked as given: a point for the console and
// the host, a comma for the Debug page.
PacingOutcome pacing_line(const PacingReading& r, const StallFacts& stall, double elapsed, core::DecimalMark mark) {
  auto ms = [mark](double value) { return core::fixed(value, 1, mark); };
  const pace::Period& p = r.period;
  const char* mode = r.paced ? texts::kModePaced : texts::kModeOnArrival;
  // The caller has already raised elapsed to at least 1, so these divisions cannot meet zero.
  const double presented_rate = std::round(double(p.presented) / elapsed);
  const double arrived_rate = std::round(double(p.decoded) / elapsed);
  PacingOutcome out;
  if (p.ticks > 0) {
    // The mean interval becomes a rate: 16.67 ms gives 1000 / 16.67, about 60. The 0.1 floor keeps
    // that division away from zero.
    const double refresh = p.vsync_ms.empty() ? 0.1 : std::max(mean(p.vsync_ms), 0.1);
    std::string suffix;
    if (p.forced > 0)
      suffix = format(texts::kReplaced, p.replaced) + format(texts::kFallback, p.forced);
    else if (p.replaced > 0)
      suffix = format(texts::kReplaced, p.replaced);
    // Each Sorted orders its own copy, because the same reading is formatted a second time with
    // the other decimal mark.
    const Sorted presents(p.present_ms);
    const Sorted arrivals(p.decode_ms);
    const Sorted durations(p.age_ms);
    out.line = format(texts::kPacingLine, mode, 1000.0 / refresh, r.max_fps, presented_rate, arrived_rate,
                      p.per_tick[0], p.per_tick[1], p.per_tick[2], ms(mean(p.age_ms)), ms(durations.max()),
                      ms(presents.at(0.5)), ms(presents.at(0.95)), ms(presents.max()), ms(arrivals.at(0.95)),
                      ms(arrivals.max()), suffix);
  } else if (p.presented > 0 || p.decoded > 0) {
    // Frames moved but the link gave no tick, so a new link is asked for, at 1 or more even if the
    // rate was read as 0. The request is made only for facts gathered on the main thread, where
    // deliver can carry it out.
    const uint32_t max_fps = std::max(r.max_fps, 1u);
    if (stall.on_main_thread) out.remake_link_fps = max_fps;
    const std::string suffix = p.forced > 0 ? format(texts::kFallback, p.forced) : std::string();
    out.line =
        format(texts::kPacingNoTick, mode, max_fps, stall_text(stall, mark), presented_rate, arrived_rate, suffix);
  }
  return out;
}

// Allocated once and not freed, so a thread still running while the program's statics are
// destroyed finds a live mutex.
std::mutex& summary_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Returns a reference into shared state: hold summary_mutex for as long as it is used.
std::optional<std::string>& summary_slot() {
  static auto* slot = new std::optional<std::string>();
  return *slot;
}

}  // namespace

// Each counter is loaded on its own, so the reading is not one consistent instant: a packet may
// show in one counter and not yet in another. The next difference picks up the rest.
NetReading read_net(const NetCounters& c, uint64_t rtt_us) {
  const auto load = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  NetReading r;
  r.rx_bytes = load(c.rx_bytes);
  r.rtt_us = rtt_us;
  const auto set = [&](EventCounter which, const std::atomic<uint64_t>& a) { r.counts[size_t(which)] = load(a); };
  set(EventCounter::RxPackets, c.rx_packets);
  set(EventCounter::LostPackets, c.lost_packets);
  set(EventCounter::SimDropped, c.sim_dropped);
  set(EventCounter::RebuiltShards, c.rebuilt_shards);
  set(EventCounter::NackedShards, c.nacked_shards);
  set(EventCounter::Frames, c.frames);
  set(EventCounter::MultiPartFrames, c.multi_part_frames);
  set(EventCounter::Keyframes, c.keyframes);
  set(EventCounter::RecoveryPoints, c.recovery_points);
  set(EventCounter::FramesLost, c.frames_lost);
  set(EventCounter::Salvaged, c.salvaged);
  set(EventCounter::PartialRefused, c.partial_refused);
  set(EventCounter::LossReports, c.loss_reports);
  set(EventCounter::KeyframeRequests, c.keyframe_requests);
  set(EventCounter::DecodeErrors, c.decode_errors);
  return r;
}

NetReading read_net(const Net& net) { return read_net(net.counters, net.rtt_us.load(std::memory_order_relaxed)); }

// Empties the period as it reads it, so a second call within the same report would find only what
// came in between. The three values are taken one after the other, not under one lock.
PacingReading take_pacing() {
  PacingReading r;
  r.period = pace::take_period();
  r.max_fps = pace::with_state([](pace::State& s) { return s.hz; });
  r.paced = pace::paced();
  return r;
}

StallFacts stall_facts(AppState app, std::optional<std::string> window_class) {
  StallFacts f;
  f.on_main_thread = platform::on_main_thread();
  f.links_made = pace::links_made();
  // The link belongs to the main thread; elsewhere the field stays empty and on_main_thread tells
  // why.
  if (f.on_main_thread) f.link = pace::link_facts();
  f.app = app;
  f.window_class = std::move(window_class);
  return f;
}

AudioReading take_audio(audio::jitter::SharedJitterBuffer& jitter) {
  AudioReading r;
  {
    // Counters, depth and target come from one hold of the lock, so they describe the same moment.
    // The output's own counts are read after it is released.
    std::lock_guard lock(jitter.mutex);
    r.counters = jitter.buffer.take_counters();
    r.depth = jitter.buffer.depth();
    r.target = jitter.buffer.target();
  }
  r.silence_samples = audio::output::take_short();
  r.burst_samples = audio::output::take_burst();
  return r;
}

StatsReport compose_report(const NetReading& before, const NetReading& now, const EventCounts& totals,
                           const StatsInputs& in, double elapsed) {
  // A short period is stretched rather than scaled up: 30 frames in 0.25 s report as 30 per
  // second, not 120.
  if (!(elapsed >= 1.0)) elapsed = 1.0;  // NaN included
  StatsReport report;

  EventCounts last{};
  for (size_t i = 0; i < kEventCounters; ++i) last[i] = since(before.counts[i], now.counts[i]);
  const uint64_t bytes = since(before.rx_bytes, now.rx_bytes);
  const uint64_t received = count_of(last, EventCounter::RxPackets);
  const uint64_t lost = count_of(last, EventCounter::LostPackets);
  const uint64_t frames_lost = count_of(last, EventCounter::FramesLost);

  // The session's statistics object.
  const double rtt_us = double(now.rtt_us);
  const auto latency = in.latency.average();
  report.snapshot = nlohmann::json::object();
  report.snapshot["fps"] = finite_or_null(std::round(double(in.presented) / elapsed));
  // Dividing by 100,000 gives tenths of a megabit, which are rounded and then divided by 10:
  // 1,234,567 bytes in one second are 98.8 tenths, shown as 9.9.
  report.snapshot["mbps"] = finite_or_null(std::round(double(bytes) * 8.0 / elapsed / 100'000.0) / 10.0);
  report.snapshot["rtt_ms"] = finite_or_null(std::round(rtt_us / 100.0) / 10.0);
  report.snapshot["latency_ms"] = latency ? finite_or_null(std::round(*latency * 10.0) / 10.0) : nlohmann::json(nullptr);
  // The running total from the current reading, unlike the HUD's frames_lost, which covers this
  // report alone.
  report.snapshot["lost_frames"] = count_of(now.counts, EventCounter::FramesLost);

  // The HUD.
  HudFigures& hud = report.hud;
  hud.latency_ms = latency;
  hud.decode_ms = in.decode.average();
  hud.fps = double(in.presented) / elapsed;
  hud.mbps = double(bytes) * 8.0 / elapsed / 1'000'000.0;
  hud.rtt_ms = rtt_us / 1000.0;
  hud.frames_lost = frames_lost;
  hud.last = last;
  // Totals are built from the differences, so a counter that was reset does not pull them down.
  for (size_t i = 0; i < kEventCounters; ++i) hud.totals[i] = saturating_add(totals[i], last[i]);
  hud.waiting_keyframe = in.waiting_keyframe;

  // Display pacing.
  PacingOutcome pacing = pacing_line(in.pacing, in.stall, elapsed, core::DecimalMark::Point);
  report.pacing = std::move(pacing.line);
  // The same reading is formatted again only for the decimal mark; the request for a new link is
  // taken from the first call.
  if (auto shown = pacing_line(in.pacing, in.stall, elapsed, core::DecimalMark::Comma).line)
    report.pacing_shown = core::units_held(*shown);
  report.remake_link_fps = pacing.remake_link_fps;
  if (report.pacing) report.lines.push_back(format(texts::kPacingConsole, *report.pacing));

  // The summary sent to the host.
  const std::string latency_text = times_text(in.latency);
  const std::string decode_text = times_text(in.decode);
  report.summary = format(texts::kSummary, in.trial_label ? format(texts::kTrialPrefix, *in.trial_label) : "",
                          hud.fps, hud.mbps, latency_text, decode_text, hud.rtt_ms, lost, saturating_add(received, lost),
                          frames_lost, report.pacing ? format(texts::kSummaryPacing, *report.pacing) : "");
  if (!in.focused) report.summary += texts::kNoFocus;

  auto& r = report.receiver;
  // Lost packets count as sent: 990 received and 10 lost give 10 / 1000 = 0.01. With neither, the
  // loss is 0 rather than 0 / 0.
  const double sent = double(received) + double(lost);
  r.set_loss(sent == 0 ? 0.0f : float(double(lost) / sent));
  r.set_jitter_us(0);
  r.set_frames_decoded(in.presented);
  r.set_frames_dropped(to_u32(frames_lost));
  r.set_decode_us(hud.decode_ms ? truncate_u32(*hud.decode_ms * 1000.0) : 0);
  r.set_render_us(0);
  r.set_summary(report.summary);

  report.lines.push_back(format(texts::kClientConsole, hud.fps, hud.mbps, latency_text, decode_text, hud.rtt_ms,
                                frames_lost, count_of(last, EventCounter::Salvaged),
                                count_of(last, EventCounter::RebuiltShards)));

  if (in.audio) {
    const AudioReading& a = *in.audio;
    const auto& c = a.counters;
    // With nothing played and nothing concealed the audio line is left out.
    if (c.played > 0 || c.concealed > 0)
      report.lines.push_back(format(texts::kAudioConsole, c.received, c.played, a.depth * 10, a.target * 10,
                                    c.concealed, c.repaired, c.late, c.skipped, a.silence_samples / 96,
                                    a.burst_samples / 96));
  }
  return report;
}

// Exactly one second is due, 999 ms is not.
bool StatsClock::due(StatsInstant now) const { return now - last_ >= std::chrono::seconds(1); }

// Does not ask due() itself. The period is measured from the last call, so a late report covers a
// longer time and is divided by it, and no report is made up for afterwards. The stored reading is
// replaced only after compose_report has used it.
StatsReport StatsClock::take(StatsInstant now, const NetReading& net, const StatsInputs& inputs) {
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  StatsReport report = compose_report(before_, net, totals_, inputs, elapsed);
  totals_ = report.hud.totals;
  before_ = net;
  last_ = now;
  return report;
}

void deliver(const StatsReport& report, Net& net, std::FILE* out) {
  // A brokered session's signalling thread sends the latest of these.
  if (const auto& paths = net.paths(); paths && paths->stats) paths->stats->set(report.snapshot);
  // The thread is asked again here, since composing and delivering are separate calls.
  if (report.remake_link_fps && platform::on_main_thread()) pace::remake_link(*report.remake_link_fps);
  for (const auto& line : report.lines) fmt::print(out, "{}\n", line);
  std::fflush(out);
  proto::control::ControlMessage message;
  *message.mutable_receiver_report() = report.receiver;
  net.send(message);
  // A report without a pacing summary clears the previous one, so the Debug page does not keep an
  // outdated line.
  set_display_summary(report.pacing_shown);
}

void set_display_summary(std::optional<std::string> summary) {
  std::lock_guard lock(summary_mutex());
  summary_slot() = std::move(summary);
}

// Returns a copy made under the lock; the caller holds nothing that a later set could change.
std::optional<std::string> display_summary() {
  std::lock_guard lock(summary_mutex());
  return summary_slot();
}

}  // namespace varnel::client
