// The stream's once-a-second statistics report: what the network thread,
// the frame handling, display pacing and the audio path counted since the
// previous report becomes per-second figures for the HUD and the Debug
// page, console lines ("affichage : ", "client : ", "audio : "), and a
// ReceiverReport that lets the host's encoder adapt.
//
// The work is split so that the figures can be checked without a window or
// a network: the stream gathers a plain reading of everything each second
// (gather helpers below), `StatsClock::take` turns the previous and the
// current readings into a `StatsReport` without touching anything shared,
// and `deliver` prints it, sends it and re-makes a stalled display link.
//
// The network counters are running totals that the network thread only
// ever adds to (the packet-loss count also steps back for a late packet);
// a report works on the difference with the previous reading, and a counter
// found lower than before counts as no events in that second, so a reset or
// a step back never shows as a huge or negative figure.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stream/ms_window.h"
#include "audio/jitter.h"
#include "proto/control.h"
#include "render/pace.h"

namespace varnel::client {

class Net;
struct NetCounters;

using StatsInstant = std::chrono::steady_clock::time_point;

// The fifteen event counters, in the order the Debug page lists them.
enum class EventCounter : size_t {
  RxPackets,         // packets received
  LostPackets,       // gaps in the packet numbering
  SimDropped,        // dropped by the loss simulation
  RebuiltShards,     // fragments rebuilt from parity
  NackedShards,      // fragments asked for again
  Frames,            // frames assembled
  MultiPartFrames,   // of which in several parts
  Keyframes,         // key frames received
  RecoveryPoints,    // recovery points received
  FramesLost,        // frames given up as lost
  Salvaged,          // of which decoded in part
  PartialRefused,    // partial frames the decoder refused
  LossReports,       // FrameLoss messages sent
  KeyframeRequests,  // KeyframeRequest messages sent
  DecodeErrors,
};
inline constexpr size_t kEventCounters = 15;
using EventCounts = std::array<uint64_t, kEventCounters>;

[[nodiscard]] constexpr uint64_t count_of(const EventCounts& counts, EventCounter which) {
  return counts[static_cast<size_t>(which)];
}

// The network side's figures at one instant: running totals only.
struct NetReading {
  uint64_t rx_bytes = 0;
  uint64_t rtt_us = 0;  // of the last Pong; 0 before the first
  EventCounts counts{};
};

// Reads the session's counters, byte total and round trip (relaxed loads).
[[nodiscard]] NetReading read_net(const NetCounters& counters, uint64_t rtt_us);
[[nodiscard]] NetReading read_net(const Net& net);

// One report's worth of display pacing.
struct PacingReading {
  pace::Period period;
  uint32_t max_fps = 0;  // the screen's highest refresh rate, as pacing was started with
  bool paced = false;    // pictures wait for the display link
};

// Takes the pacing lists and counters out (leaving them empty) with the
// screen's rate, under the pacing lock, and the paced flag.
[[nodiscard]] PacingReading take_pacing();

// What the application looks like to the user, for the stalled-display
// check: on this platform the window's focus, or hidden.
enum class AppState { Active, Inactive, Background, Other };

// What the stalled-display check describes.
struct StallFacts {
  bool on_main_thread = false;
  uint32_t links_made = 0;
  std::optional<pace::LinkFacts> link;  // the main thread's display link
  AppState app = AppState::Other;
  std::optional<std::string> window_class;  // none without a main window
};

// Reads the display-link facts of the calling thread; `window_class` is
// the kind of the main window ("SDL" on this platform), none without one.
[[nodiscard]] StallFacts stall_facts(AppState app, std::optional<std::string> window_class);

// The audio path's counters of one report.
struct AudioReading {
  audio::jitter::Counters counters;
  uint64_t depth = 0;   // packets held now
  uint64_t target = 0;  // packets to hold
  uint64_t silence_samples = 0;
  uint64_t burst_samples = 0;
};

// Takes and resets the jitter buffer's counters (under its lock) and the
// audio output's silence counters.
[[nodiscard]] AudioReading take_audio(audio::jitter::SharedJitterBuffer& jitter);

// Everything a report reads besides the network totals; each window covers
// the time since the previous report.
struct StatsInputs {
  uint32_t presented = 0;  // frames presented
  MsWindow latency;
  MsWindow decode;
  PacingReading pacing;
  StallFacts stall;
  std::optional<AudioReading> audio;        // none when the session plays no audio
  std::optional<std::string> trial_label;   // the automatic trial step running
  bool focused = true;                      // the stream window has the focus
  bool waiting_keyframe = false;            // after a decode error
};

// The figures the overlay's HUD and Debug page show.
struct HudFigures {
  std::optional<double> latency_ms;
  std::optional<double> decode_ms;
  double fps = 0;
  double mbps = 0;
  double rtt_ms = 0;
  uint64_t frames_lost = 0;
  EventCounts last{};    // the last report's window
  EventCounts totals{};  // since the stream started
  bool waiting_keyframe = false;
};

struct StatsReport {
  HudFigures hud;
  // The session's statistics object (fps, mbps, rtt_ms, latency_ms,
  // lost_frames), for a session that keeps a statistics slot.
  nlohmann::json snapshot;
  // The display-pacing summary, none when the display had nothing to say;
  // with its decimals marked with a point, and as the Debug page shows it,
  // with a comma.
  std::optional<std::string> pacing;
  std::optional<std::string> pacing_shown;
  // The refresh rate of a new display link, when the stalled-display check
  // ran on the main thread and asks for one.
  std::optional<uint32_t> remake_link_fps;
  std::string summary;
  proto::control::ReceiverReport receiver;
  // The console lines, in the order they are printed.
  std::vector<std::string> lines;
};

// The report over `elapsed_s` seconds (taken as at least 1) between the
// readings `before` and `now`; `totals` are the event totals up to `before`.
[[nodiscard]] StatsReport compose_report(const NetReading& before, const NetReading& now, const EventCounts& totals,
                                         const StatsInputs& inputs, double elapsed_s);

// When the reports fall due, and what they carry over from one to the next.
class StatsClock {
 public:
  explicit StatsClock(StatsInstant start, NetReading at_start = {}) : last_(start), before_(at_start) {}

  // A second has passed since the last report.
  [[nodiscard]] bool due(StatsInstant now) const;
  // The report for the time since the last one; the next one starts now.
  [[nodiscard]] StatsReport take(StatsInstant now, const NetReading& net, const StatsInputs& inputs);

  [[nodiscard]] const EventCounts& totals() const { return totals_; }

 private:
  StatsInstant last_;
  NetReading before_;
  EventCounts totals_{};
};

// Prints the report's lines on `out`, keeps its pacing summary for the
// Debug page, re-makes the display link when the report asks for it, and
// sends the ReceiverReport through `net`.
void deliver(const StatsReport& report, Net& net, std::FILE* out = stdout);

// The latest display-pacing summary, process-wide, for the Debug page.
void set_display_summary(std::optional<std::string> summary);
[[nodiscard]] std::optional<std::string> display_summary();

}  // namespace varnel::client
