// The stream's side of the overlay: the figures of each pass, the pass
// itself, the routing of the main window's events between the overlay and
// the host, and the actions the overlay hands back.
#include <cstdio>

#include <fmt/format.h>

#include "core/log.h"
#include "session/choices.h"
#include "stream/overlay_figures.h"
#include "stream/stream.h"
#include "session/rules/loss_sim.h"
#include "session/texts.h"
#include "store/host_profile.h"

namespace varnel::client {
namespace {

namespace pc = proto::control;

// No system keyboard reports its frame on this desktop: its generation
// never moves.
constexpr uint64_t kKeyboardGeneration = 0;

// Flushed at once, so that the line shows even when stdout is a buffered pipe or file. No newline
// is added here.
void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// The stream choices the stream page's selection stands for.
host_profile::Choices choices_of(const overlay::StreamSelection& s) {
  // Fields not set below keep their defaults, so the result can say "not chosen" as well as name a
  // choice.
  host_profile::Choices c;
  switch (s.resolution.kind) {
    case overlay::ResolutionKind::Auto:
      c.resolution = "auto";
      break;
    case overlay::ResolutionKind::Native:
      c.resolution = "native";
      break;
    case overlay::ResolutionKind::Client:
      c.resolution = "client";
      break;
    case overlay::ResolutionKind::Fixed:
      // A fixed size becomes text, 1920 by 1080 giving "1920x1080"; the other kinds are stored as
      // words.
      c.resolution = fmt::format("{}x{}", s.resolution.width, s.resolution.height);
      break;
  }
  // Chroma is written only once the user has picked one; until then want_444 is ignored and the
  // field stays as constructed.
  if (s.chroma_chosen) c.chroma = s.want_444 ? "444" : "420";
  if (s.fps_first) c.priority = "fps";
  c.fps = s.fps;
  c.codec = s.codec;
  c.max_mbps = s.max_mbps;
  c.scale = s.scale;
  c.ten_bit = s.ten_bit;
  return c;
}

}  // namespace

std::string Stream::host_summary() const { return host_summary(clock_->wall_now()); }

// A wall clock set before 1970 gives a negative count, which would turn into a huge unsigned
// number; it is passed as 0 instead.
std::string Stream::host_summary(std::chrono::system_clock::time_point wall) const {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  return host_profile::summary(frames_->host_profile(), secs > 0 ? uint64_t(secs) : 0);
}

overlay::Figures Stream::overlay_figures() const { return overlay_figures(clock_->wall_now()); }

// Built afresh for each call from the window, the display, the frames and the playback. Whatever
// is absent, such as the window or the host's configuration, leaves its fields at their defaults.
overlay::Figures Stream::overlay_figures(std::chrono::system_clock::time_point wall) const {
  overlay::Figures f;
  if (window_) {
    const auto points = window_->point_size();
    f.width_pt = float(points.width);
    f.height_pt = float(points.height);
    f.pixels_per_point = float(window_->scale_factor());
  }
  if (const auto screen = pace::main_display()) {
    f.screen_size = std::pair{screen->width, screen->height};
    f.screen_hz = screen->fps;
  }
  // A pointer into the stream, not a copy: the figures must not outlive it.
  f.probe = &probe_view_;
  f.displays = frames_->display_list();
  if (const auto& config = frames_->config()) {
    f.video_width = config->width();
    f.video_height = config->height();
  }
  f.host_summary = host_summary(wall);
  if (playback_) f.no_sound = playback_->disabled();
  if (const auto& hardware = frames_->host_hardware(); hardware && !f.host_hardware) {
    // The overlay reads the host's system from it (Mac key labels).
    f.host_hardware.emplace();
    f.host_hardware->set_os(hardware->os);
  }
  // The placed rectangle is in pixels and the overlay lays out in points, so the edges are divided
  // by the scale: a right edge at 2560 with scale 2 becomes 1280. placed_size keeps the pixels.
  if (const auto placed_rect = placed(); placed_rect && window_) {
    const double scale = window_->scale_factor();
    const auto& r = placed_rect->rect;
    f.video_rect = render::RectPt{float(r.left / scale), float(r.top / scale), float(r.right / scale),
                                  float(r.bottom / scale)};
    f.placed_size = std::pair{uint32_t(r.width()), uint32_t(r.height())};
  }
  // Each value is read by itself; a change made on another thread between two loads may show up
  // half in this pass and wholly in the next.
  const auto& sim = net_rules::loss_sim_settings();
  f.loss_pct = sim.loss_pct.load(std::memory_order_relaxed);
  f.burst_len = sim.burst_len.load(std::memory_order_relaxed);
  f.all_displays = all_displays_;
  f.relative_mouse = relative_mouse_;
  f.fullscreen = window_ && window_->fullscreen();
  figures_for_pages(f);
  bot_figures(f);
  return f;
}

// Adds what the settings pages show to the figures overlay_figures has begun. It runs before
// bot_figures and, when the host's hardware is known, replaces the host_hardware set there with
// the full description.
void Stream::figures_for_pages(overlay::Figures& f) const {
  if (const auto screen = pace::main_display())
    f.screen = overlay::ScreenFigures{screen->width, screen->height, screen->fps};
  if (const auto& config = frames_->config()) {
    f.codec = codec_text(config->codec());
    f.chroma444 = config->chroma444();
    f.chroma444_available = config->chroma444_available();
    f.encoder = config->encoder();
    f.stream_fps = config->fps();
    f.reduction = reduction_of(*config);
  }
  if (const auto& label = frames_->decoder_label()) f.decoder = overlay::DecoderFigures{label->name, label->hardware};
  if (const auto& hardware = frames_->host_hardware()) f.host_hardware = host_info_of(*hardware);
  f.host_name = host_name_;
  f.stats = last_stats_;
  f.device_decodes_444 = decodes_444();
  f.decodes_av1 = decodes_av1();
  f.decodes_10bit = decodes_10bit();
  f.display_summary = display_summary();
}

// Runs one pass of the overlay, which must exist. The order counts: input is taken in before the
// run and the GUI's output applied after it, and the menu's state is noted first because the run
// itself may open it.
overlay::RunOutput Stream::overlay_pass() {
  if (gui_input_) gui_input_->take_input();
  // The generation is a constant here, so it is marked as seen in every pass.
  keyboard_generation_seen_ = kKeyboardGeneration;
  overlay_->hardware_keyboard = hw_keyboard();
  const bool menu_was_open = overlay_->menu_open;
  // One wall time for the pass: the host's line and the bandwidth test's
  // line count the ages of one measurement alike.
  const auto wall = clock_->wall_now();
  const overlay::Figures figures = overlay_figures(wall);
  auto out = overlay_->run(figures, clock_->now(), wall);
  note_menu_pass(figures, out.frame);
  // Opened from the handle bar: the host lets go of everything, as with the
  // shortcut.
  if (!menu_was_open && overlay_->menu_open) release_everything();
  if (gui_input_) gui_input_->apply_output();
  // The pass has met the requests made so far; a later repaint it wants comes through repaint_at.
  overlay_->redraw = false;
  overlay_repaint_at_ = out.repaint_at;
  // The pass may want another look for the pointer, or have moved the
  // controls from under it.
  apply_cursor();
  return out;
}

// Logs the pass at debug level when its open state, draw command count or texture count has
// changed. The pointer and the window size are printed but not compared, so moving the mouse alone
// writes nothing.
void Stream::note_menu_pass(const overlay::Figures& figures, const render::gpu::OverlayFrame& frame) {
  MenuPass pass{.open = overlay_->menu_open, .textures = frame.textures.set.size() + frame.textures.free.size()};
  // Counts draw commands, not triangles: two lists of 3 and 5 commands give 8.
  for (const auto& list : frame.lists) pass.primitives += size_t(list->CmdBuffer.Size);
  // Only a pass that differs from the one before: one line a frame would
  // drown everything else.
  if (last_menu_pass_ == pass) return;
  last_menu_pass_ = pass;
  const std::string pointer = overlay_->pointer_present ? fmt::format("{:.0f},{:.0f}", overlay_->pointer_pos.first,
                                                                      overlay_->pointer_pos.second)
                                                        : "-";
  core::logger("client")->debug("{} open={} primitives={} textures={} ppp={} screen={}x{} pointer={}",
                                texts::kMenuPass, pass.open, pass.primitives, pass.textures, frame.pixels_per_point,
                                figures.width_pt, figures.height_pt, pointer);
}

// Carries out one action from the overlay. It is taken by value because the input events are moved
// out of it; the alternatives not named here fall through to bot_menu.
void Stream::on_menu(platform::EventLoop& loop, overlay::Action action) {
  using A = overlay::Action;
  std::visit(
      [&](auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, A::Input>) {
          for (auto& event : a.events) {
            // The overlay addresses its pad by a placeholder slot. It is replaced before the event
            // is queued, for the removal as for the state, so that both name the same controller
            // to the host.
            if (auto* pad = event.template get_if<input::InputEvent::Pad>();
                pad && pad->slot == overlay::kOnScreenPadSlot)
              pad->slot = on_screen_slot();
            if (auto* gone = event.template get_if<input::InputEvent::PadRemoved>();
                gone && gone->slot == overlay::kOnScreenPadSlot)
              gone->slot = on_screen_slot();
            input_.push_back(std::move(event));
          }
        } else if constexpr (std::is_same_v<T, A::Config>) {
          say(fmt::format(fmt::runtime(texts::kMenuConfig), pc::debug_form(a.request)));
          pc::ControlMessage message;
          *message.mutable_config_request() = a.request;
          // The request goes out before the overlay is looked at: without one there is no
          // selection to store, but the host is still asked.
          net_->send(message);
          if (!overlay_) return;
          const auto choices = choices_of(overlay_->sel);
          // Advanced choices marked as this host's own go into its profile, and all others into
          // the preferences shared by every host. The frames get the updated profile only in the
          // first case, as the second does not touch it.
          if (overlay_->sel.advanced && overlay_->sel.per_host) {
            const auto profile = host_profile::update(host_key_text_, [&](host_profile::HostProfile& p) {
              p.choices = choices;
              p.own = true;
            });
            frames_->set_host_profile(profile);
          } else {
            auto prefs = host_profile::Prefs::load();
            if (overlay_->sel.advanced) {
              prefs.choices = choices;
            } else {
              // The simple level sets only resolution and scale. The rest stays as stored, so a
              // codec or bitrate limit chosen at the advanced level is still there on the return
              // to it.
              prefs.choices.resolution = choices.resolution;
              prefs.choices.scale = choices.scale;
            }
            prefs.save();
          }
          net_->set_choices(choices);
        } else if constexpr (std::is_same_v<T, A::SelectDisplay>) {
          select_display(a.index);
        } else if constexpr (std::is_same_v<T, A::AllDisplays>) {
          toggle_all_displays();
        } else if constexpr (std::is_same_v<T, A::AddDisplay>) {
          say(fmt::format(fmt::runtime(texts::kMenuAddDisplay), a.mode));
          pc::ControlMessage message;
          message.mutable_display_request()->set_add(a.mode);
          net_->send(message);
        } else if constexpr (std::is_same_v<T, A::RemoveDisplay>) {
          say(fmt::format(fmt::runtime(texts::kMenuRemoveDisplay), a.id));
          pc::ControlMessage message;
          message.mutable_display_request()->set_remove(a.id);
          net_->send(message);
        } else if constexpr (std::is_same_v<T, A::Fullscreen>) {
          toggle_fullscreen();
        } else if constexpr (std::is_same_v<T, A::RelativeMouse>) {
          relative_mouse_ = a.on;
        } else if constexpr (std::is_same_v<T, A::Keyframe>) {
          // Only raises a flag on the session; nothing is sent from here.
          net_->keyframe_request = true;
        } else if constexpr (std::is_same_v<T, A::Bench>) {
          bench_step(0);
        } else if constexpr (std::is_same_v<T, A::DeviceKeyboard>) {
          // No system keyboard reports its frame here; the stream never
          // lowers the request by itself.
          if (window_) window_->set_text_input(a.shown);
        } else if constexpr (std::is_same_v<T, A::BotModel>) {
          pc::ControlMessage message;
          message.mutable_bot_model_select()->set_name(a.name);
          message.mutable_bot_model_select()->set_query(false);
          net_->send(message);
        } else if constexpr (std::is_same_v<T, A::SettingsLevel>) {
          settings_level(a.advanced, a.per_host);
        } else if constexpr (std::is_same_v<T, A::Retest>) {
          say(texts::kMenuRetest);
          net_->retest = true;
        } else if constexpr (std::is_same_v<T, A::LossSim>) {
          auto& sim = net_rules::loss_sim_settings();
          // Three separate stores: a reader may briefly see the new loss with the old burst
          // length.
          sim.loss_pct.store(a.loss_pct, std::memory_order_relaxed);
          sim.burst_len.store(a.burst_len, std::memory_order_relaxed);
          sim.decode_partial.store(a.decode_partial, std::memory_order_relaxed);
        } else if constexpr (std::is_same_v<T, A::Paced>) {
          pace::set_paced(a.on);
          // Loaded again just before the change, so that saving does not put back older values of
          // the other preferences.
          auto stored = host_profile::Prefs::load();
          stored.paced = a.on;
          stored.save();
        } else if constexpr (std::is_same_v<T, A::Disconnect>) {
          quit(loop);
        } else {
          bot_menu(action.kind);
        }
      },
      action.kind);
}

// Switches between the simple level, the device's advanced settings and the host's own. The level
// is stored first, then the choices that follow from it are worked out and handed to the overlay,
// the session and the host, so that all three hold the same ones.
void Stream::settings_level(bool advanced, bool per_host) {
  auto prefs = host_profile::Prefs::load();
  // Read before it is overwritten: the profile update below needs to know the level that was left.
  const bool was_advanced = prefs.advanced;
  prefs.advanced = advanced;
  prefs.save();
  const auto profile = host_profile::update(host_key_text_, [&](host_profile::HostProfile& p) {
    // The own mark changes only when the level was advanced and stays so. Going from advanced to
    // simple and back therefore leaves the host's mark and choices as they were.
    if (!was_advanced || !advanced) return;
    // A host that gets its own settings starts from the device's effective ones, so the switch by
    // itself changes no choice. One already marked as own keeps what it has.
    if (per_host && !p.own.value_or(false)) p.choices = prefs.effective();
    p.own = per_host;
  });
  frames_->set_host_profile(profile);
  const auto choices = session_choices(opts_, host_key_);
  // The profile may still say own at the simple level, where it has no effect: advanced=false
  // gives false whatever is stored.
  const bool own = advanced && profile.own.value_or(false);
  say(fmt::format(fmt::runtime(texts::kMenuLevel),
                  own ? texts::kLevelHost : (advanced ? texts::kLevelDevice : texts::kLevelSimple)));
  const auto screen = pace::main_display();
  std::optional<Size> client;
  if (screen) client = Size{screen->width, screen->height};
  const auto request = full_request(choices, client);
  if (overlay_) overlay_->restore(choices, screen.has_value(), advanced, own);
  net_->set_choices(choices);
  pc::ControlMessage message;
  *message.mutable_config_request() = request;
  net_->send(message);
}

// Routing of the main window's events: what the overlay takes goes to its
// GUI and not to the host.
bool Stream::overlay_takes(const platform::WindowEventKind& event) {
  // With no overlay every event is the host's. In general true means the event is used up here,
  // and false that it goes on to the host, even if the GUI has seen it too.
  if (!overlay_) return false;
  overlay::Overlay& o = *overlay_;
  // Event positions come in pixels while the overlay's areas are in points, hence the divisions by
  // scale below: x=300 at scale 1.5 is 200 points.
  const double scale = window_ ? window_->scale_factor() : 1.0;
  const auto now = clock_->now();
  const float width = window_ ? float(window_->point_size().width) : 0;
  const float height = window_ ? float(window_->point_size().height) : 0;
  auto give = [&](const platform::WindowEventKind& e) {
    if (gui_input_ && gui_input_->window_event(e).repaint) o.redraw = true;
  };
  auto in_zone = [&](float x, float y) { return overlay::in_handle_zone(x, y, width, height, o.prefs.side); };
  auto over_bounds = [&](float x, float y) {
    // Each of these areas may be absent, and an absent one contains nothing.
    for (const auto& bounds : {o.pad_bounds, o.macro_bar_bounds, o.bot_bounds})
      if (bounds && bounds->contains(x, y)) return true;
    return false;
  };
  return std::visit(
      [&](const auto& e) -> bool {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, platform::Resized> || std::is_same_v<T, platform::ModifiersChanged> ||
                      std::is_same_v<T, platform::ScaleFactorChanged> || std::is_same_v<T, platform::Focused>) {
          give(e);
          o.redraw = true;
          // Size, scale, modifiers and focus concern both sides, so the GUI is told and the event
          // still goes on.
          return false;
        } else if constexpr (std::is_same_v<T, platform::KeyboardInput>) {
          // The bound is checked before the bitset is touched, since test, set and reset throw on
          // an index out of range. A key without a usable usage code is never remembered.
          const bool known = e.usage && *e.usage < gui_keys_.size();
          // The GUI lets go of what it pressed, whatever has closed since:
          // Escape that closes the menu is the GUI's down and up.
          if (known && gui_keys_.test(*e.usage) && (!e.pressed || e.repeat)) {
            // A repeat leaves the mark in place; only the release ends the GUI's hold on the key.
            if (!e.pressed) gui_keys_.reset(*e.usage);
            give(e);
            return true;
          }
          // Ctrl+Alt+Shift+M reaches the shortcuts, which flip the menu.
          if (menu_shortcut(e, modifiers_) || !(o.menu_open || o.bot_field_focused)) {
            // This press goes to the host, so a mark left from an earlier press is dropped;
            // otherwise the matching release would go to the GUI and the host would keep the key
            // down.
            if (known && e.pressed) gui_keys_.reset(*e.usage);
            return false;
          }
          // Marks the key as the GUI's, so that its repeats and its release come here by the test
          // above even after the menu has closed.
          if (known && e.pressed) gui_keys_.set(*e.usage);
          give(e);
          return true;
        } else if constexpr (std::is_same_v<T, platform::CursorMoved>) {
          const float x = float(e.x / scale);
          const float y = float(e.y / scale);
          o.pointer_present = true;
          o.pointer_pos = {x, y};
          const bool wanted =
              in_zone(x, y) || over_bounds(x, y) || o.in_occupied(x, y) || o.menu_open || o.pointer_captured;
          // The GUI sees the pointer leave what it was over.
          if (wanted || gui_has_pointer_) give(e);
          // Remembered for the next move: the first one outside still reaches the GUI, the second
          // no longer does.
          gui_has_pointer_ = wanted;
          // With the menu open the host's pointer still follows over the
          // picture; only the overlay's own controls keep it.
          return o.pointer_captured || o.in_occupied(x, y);
        } else if constexpr (std::is_same_v<T, platform::CursorLeft>) {
          o.pointer_present = false;
          gui_has_pointer_ = false;
          give(e);
          o.redraw = true;
          return false;
        } else if constexpr (std::is_same_v<T, platform::MouseWheel>) {
          // The wheel is judged by the pointer's last known place. Elsewhere it scrolls on the
          // host, even with the menu open.
          if (!o.pointer_present || !o.in_occupied(o.pointer_pos.first, o.pointer_pos.second)) return false;
          give(e);
          return true;
        } else if constexpr (std::is_same_v<T, platform::MouseInput>) {
          // The on-screen pad follows a held button.
          if (o.pointer_held != e.pressed) o.redraw = true;
          o.pointer_held = e.pressed;
          // A release the host is owed is never swallowed, even over a menu.
          if (!e.pressed && pointer_.holds(e.button)) return false;
          const auto [x, y] = o.pointer_pos;
          if (e.pressed) {
            // Decided at the press, from how far the handle was shown at that moment: 0.95 arms
            // the bar, 0.5 does not. Touches follow the same rule.
            o.bar_armed = o.handle_shown > 0.9f;
            if (o.pointer_present && o.in_occupied(x, y)) {
              // From here until the release every move is kept from the host, so a drag that
              // begins on a control may leave it without moving the host's pointer.
              o.pointer_captured = true;
              keys_wait_for_gui_ = true;
              give(e);
              return true;
            }
            // The console's field lets go of the focus whether or not the
            // press also closes the menu.
            if (o.bot_field_focused) {
              o.bot_field_focused = false;
              o.bot_release_focus = true;
              o.redraw = true;
            }
            // A press beside the controls closes the menu and is used up by that; the host gets no
            // click from it.
            if (o.menu_open) {
              o.menu_open = false;
              o.redraw = true;
              return true;
            }
            return false;
          }
          // The release goes where its press went, wherever the pointer is by now.
          if (o.pointer_captured) {
            o.pointer_captured = false;
            give(e);
            return true;
          }
          return o.menu_open;
        } else if constexpr (std::is_same_v<T, platform::Touch>) {
          const float x = float(e.x / scale);
          const float y = float(e.y / scale);
          if (e.phase == platform::TouchPhase::Started) {
            if (o.touches.contains(e.id)) return false;
            const bool in_occupied = o.in_occupied(x, y);
            const bool zone = in_zone(x, y);
            // An open menu takes every new touch, wherever it lands; with it closed only the
            // controls and the handle's zone do.
            if (!in_occupied && !zone && !o.menu_open) return false;
            o.bar_armed = o.handle_shown > 0.9f;
            // A touch has no hovering pointer to keep the handle in view, so its hold is set to
            // three seconds from now.
            if (zone) o.handle_hold_until = now + std::chrono::seconds(3);
            if (o.menu_open && !in_occupied && !zone) o.menu_open = false;
            // The finger belongs to the overlay from now on. Its moves and its end are found by
            // this id, even when the touch has just closed the menu.
            o.touches[e.id] = {x, y};
            keys_wait_for_gui_ = true;
            give(e);
            o.redraw = true;
            return true;
          }
          const auto owned = o.touches.find(e.id);
          // A finger that started on the host's picture stays the host's, even when it slides over
          // a control.
          if (owned == o.touches.end()) return false;
          if (e.phase == platform::TouchPhase::Moved) {
            owned->second = {x, y};
          } else {
            // Every phase other than a start or a move ends the ownership, so the id can be used
            // again by a later touch. The GUI is still told below.
            o.touches.erase(owned);
          }
          give(e);
          o.redraw = true;
          return true;
        } else {
          return false;
        }
      },
      event);
}

}  // namespace varnel::client
