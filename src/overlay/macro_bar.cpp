// The macro bar: a floating panel at the top of the screen to choose, play,
// pause, loop and stop a macro, record a new one and open the macro page.
// Its buttons report one command; the command runs after the panel, so the
// events it makes (releases first) leave in one input action.
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "overlay/macro_texts.h"
#include "overlay/macro_widgets.h"
#include "overlay/overlay.h"

namespace varnel::overlay {
namespace {

using paint::v;
using render::DrawLayer;

constexpr const char* kPanel = "##barre-macros";
constexpr float kPanelTop = 8;
const render::Rgba kPanelFill{8, 12, 16, 210};  // premultiplied
const render::Rgba kRecordRed{229, 72, 77, 255};
// Where the text of a failed save wraps in the bar.
constexpr float kFailureWidth = 360;
const render::Rgba kProgressBack{60, 60, 60, 255};
const render::Rgba kProgressFill{61, 139, 255, 255};
constexpr float kProgressWidth = 90;
constexpr float kProgressHeight = 3;
constexpr float kButtonW = 40;
constexpr float kButtonH = 34;
constexpr float kCloseW = 34;
constexpr float kChoiceWidth = 150;
constexpr float kChoiceListHeight = 300;
// While a macro plays, the bar asks for a new frame every 100 ms to move its progress; a recording
// shows whole seconds and can do with a slower pace.
constexpr auto kPlayingRepaint = std::chrono::milliseconds(100);
constexpr auto kRecordingRepaint = std::chrono::milliseconds(250);

enum class BarCommand : uint8_t { Play, Pause, ToggleLoop, Stop, Close, Edit, Record, Keep, Discard };

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                                         ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;

// Moves the events to the end of the list, so the order of the calls is the order inside the input
// action.
void append(std::vector<input::InputEvent>& to, std::vector<input::InputEvent> events) {
  to.insert(to.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
}

}  // namespace

// Starts the macro at `index` from outside the bar and shows the bar. macro_stop comes first so
// that its events lead the list and go out before the new macro's.
void Overlay::start_macro(size_t index, Actions& actions) {
  // An index past the end changes nothing, not even a macro that is playing.
  if (index >= macros_.list.size()) return;
  std::vector<input::InputEvent> events = macro_stop();
  const macros::Macro& macro = macros_.list[index];
  macros::Player player(macro.name, macros::timeline(macro.steps), macros_.loop);
  auto started = player.play(now_);
  macros_.merge_pad_events(started, on_screen_pad());
  append(events, std::move(started));
  // Replaces the former player, whose last events macro_stop has already handed over.
  macros_.player.emplace(std::move(player));
  macros_.selected = index;
  macro_bar_shown = true;
  if (!events.empty()) actions.push_back(Action::Input{std::move(events)});
  menu_open = false;
  redraw = true;
}

void Overlay::macro_bar(Actions& actions) {
  macros::Macros& m = macros_;
  // 1. The selected macro, kept inside the list.
  if (m.selected >= m.list.size()) m.selected = m.list.empty() ? 0 : m.list.size() - 1;
  // Null for an empty list. A choice in the combo changes m.selected but not this pointer, so the
  // rest of the panel still shows the former macro for this frame.
  const macros::Macro* selected = m.list.empty() ? nullptr : &m.list[m.selected];

  // 2. The player's status, when it plays the selected macro.
  bool playing = false;
  bool paused = false;
  float progress = 0;
  uint32_t loops = 0;
  // The name ties the player to the selected macro. Without a match the status stays at stopped,
  // with no progress.
  if (m.player && selected && m.player->name() == selected->name) {
    playing = m.player->state() == macros::Player::State::kPlaying;
    paused = m.player->state() == macros::Player::State::kPaused;
    const uint32_t length = m.player->length_ms();
    // 1500 ms played of 2000 gives 0.75. A length of 0 is skipped to avoid the division, and the
    // cap keeps the fill within the bar's width.
    if (length > 0) progress = std::min(1.0f, float(m.player->played_ms(now_)) / float(length));
    loops = m.player->loops();
  }
  if (playing) repaint_at(now_ + kPlayingRepaint);

  // 3. The recording's status.
  if (m.recorder) repaint_at(now_ + kRecordingRepaint);

  // 4. The panel.
  std::optional<BarCommand> command;
  // Holds the first click reported in a frame and ignores later ones.
  auto report = [&](bool clicked, BarCommand c) {
    if (clicked && !command) command = c;
  };
  // Kept from before the combo, which may change the selection; step 8 compares the two.
  const size_t selected_before = m.selected;
  ImGui::SetNextWindowPos(v(width_ / 2, kPanelTop), ImGuiCond_Always, v(0.5f, 0));
  // The three variables and the colour are popped right after End; the counts must match.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, v(10, 6));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, paint::im(kPanelFill));
  ImGui::Begin(kPanel, nullptr, kPanelFlags);
  // With a padding of 6 and text 14 high, the text starts at 6 + (34 - 14) / 2 = 16.
  auto centre_text = [&](std::string_view text) {
    // Texts sit level with the buttons' middles, measured from the row's
    // top: after a text on the same line the cursor stands at its height.
    ImGui::SetCursorPosY(ImGui::GetStyle().WindowPadding.y + (kButtonH - ImGui::GetTextLineHeight()) / 2);
    paint::label(text, DrawLayer::Foreground);
    ImGui::SameLine();
  };

  // During a recording the playing controls give way to keep and discard, so no other command can
  // come from the bar.
  if (m.recorder) {
    // 5. Recording: the dot, the status, keep and discard.
    ImGui::Dummy(v(16, kButtonH));
    const paint::Rect dot = paint::item_rect();
    ImGui::GetWindowDrawList()->AddCircleFilled(v(dot.cx(), dot.cy()), 6, paint::im(kRecordRed));
    render::record(render::DrawKind::Circle, "point-enregistrement",
                   {dot.cx() - 6, dot.cy() - 6, dot.cx() + 6, dot.cy() + 6}, kRecordRed, DrawLayer::Foreground);
    ImGui::SameLine();
    // Zero until the clock is past the start, so the status shows no negative time.
    const auto elapsed = now_ > m.recorder->start()
                             ? std::chrono::duration_cast<std::chrono::seconds>(now_ - m.recorder->start()).count()
                             : 0;
    const size_t count = m.recorder->events().size();
    centre_text(macro_texts::kRecording);
    // 95 seconds come out as 1 and 35; the plural "s" is added from two events on.
    centre_text(fmt::format(macro_texts::kRecordingStatus, elapsed / 60, elapsed % 60, count, count >= 2 ? "s" : ""));
    ImGui::SetCursorPosY(ImGui::GetStyle().WindowPadding.y);
    report(icon_button("##garder", Icon{Icon::Kind::Stop}, false, true, kButtonW, kButtonH, DrawLayer::Foreground),
           BarCommand::Keep);
    hover_text(macro_texts::kKeepHover);
    ImGui::SameLine();
    report(icon_button("##abandonner", Icon{Icon::Kind::Close}, false, true, kCloseW, kButtonH, DrawLayer::Foreground),
           BarCommand::Discard);
    hover_text(macro_texts::kDiscardHover);
  } else {
    // 6. Choosing and playing.
    if (!selected) {
      centre_text(macro_texts::kNoMacro);
      ImGui::SetCursorPosY(ImGui::GetStyle().WindowPadding.y);
      // Widened to its text plus the frame's padding, but not under a normal button's 40 points.
      report(paint::button(macro_texts::kCreate, v(std::max(kButtonW, ImGui::CalcTextSize(macro_texts::kCreate).x +
                                                                          2 * ImGui::GetStyle().FramePadding.x),
                                                   kButtonH),
                           DrawLayer::Foreground),
             BarCommand::Edit);
    } else {
      // The combo has its own frame height, so it is centred in the 34-point row by that.
      ImGui::SetCursorPosY(ImGui::GetStyle().WindowPadding.y + (kButtonH - ImGui::GetFrameHeight()) / 2);
      ImGui::SetNextItemWidth(kChoiceWidth);
      ImGui::SetNextWindowSizeConstraints(v(0, 0), v(FLT_MAX, kChoiceListHeight));
      render::record(render::DrawKind::Button, "macro-choix", paint::next_frame_rect(kChoiceWidth), {},
                     DrawLayer::Foreground);
      // The preview is drawn as it is, never formatted.
      const bool open = ImGui::BeginCombo("##macro-choix", paint::laid_out(selected->name).c_str());
      if (open) {
        // The pushed index tells the rows apart, also between macros of the same name. A pick sets
        // the index alone; stopping the former macro waits until the panel is done.
        for (size_t i = 0; i < m.list.size(); ++i) {
          ImGui::PushID(int(i));
          if (text_selectable("##macro", m.list[i].name, i == m.selected, v(0, 0), DrawLayer::Popup)) m.selected = i;
          ImGui::PopID();
        }
        ImGui::EndCombo();
      }
      ImGui::SameLine();
      ImGui::SetCursorPosY(ImGui::GetStyle().WindowPadding.y);
      if (playing) {
        report(
            icon_button("##lecture", Icon{Icon::Kind::Pause}, false, true, kButtonW, kButtonH, DrawLayer::Foreground),
            BarCommand::Pause);
        hover_text(macro_texts::kPauseHover);
      } else {
        // Same id as the pause button it replaces, so the toolkit sees one button whose icon
        // changes.
        report(icon_button("##lecture", Icon{Icon::Kind::Play}, false, true, kButtonW, kButtonH, DrawLayer::Foreground),
               BarCommand::Play);
        hover_text(paused ? macro_texts::kResumeHover : macro_texts::kPlayHover);
      }
      ImGui::SameLine();
      report(icon_button("##boucle", Icon{Icon::Kind::Loop}, m.loop, true, kButtonW, kButtonH, DrawLayer::Foreground),
             BarCommand::ToggleLoop);
      hover_text(macro_texts::kLoopHover);
      ImGui::SameLine();
      report(icon_button("##arreter", Icon{Icon::Kind::Stop}, false, playing || paused, kButtonW, kButtonH,
                         DrawLayer::Foreground),
             BarCommand::Stop);
      hover_text(macro_texts::kStopHover);
      ImGui::SameLine();
      const char* status = playing ? macro_texts::kPlaying : paused ? macro_texts::kPaused : macro_texts::kStopped;
      ImGui::BeginGroup();
      // Centres the text, the gap and the progress bar as one block: with 14 of text, 3 of bar and
      // 4 of spacing it moves down (34 - 21) / 2 = 6.5.
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (kButtonH - ImGui::GetTextLineHeight() - kProgressHeight -
                                                     ImGui::GetStyle().ItemSpacing.y) /
                                                        2);
      // Turns are shown counted from one: with loops at 2 the text says 3. While loops is 0 the
      // status stands alone.
      paint::label(m.loop && loops > 0 ? fmt::format(macro_texts::kLoopTurn, status, loops + 1) : std::string(status),
                   DrawLayer::Foreground);
      ImGui::Dummy(v(kProgressWidth, kProgressHeight));
      const paint::Rect bar = paint::item_rect();
      ImDrawList* list = ImGui::GetWindowDrawList();
      paint::fill(list, bar, kProgressBack, 2, ImDrawFlags_RoundCornersAll, DrawLayer::Foreground, "progression");
      if (progress > 0)
        paint::fill(list, {bar.x0, bar.y0, bar.x0 + progress * kProgressWidth, bar.y1}, kProgressFill, 2,
                    ImDrawFlags_RoundCornersAll, DrawLayer::Foreground, "progression-faite");
      ImGui::EndGroup();
      ImGui::SameLine();
      ImGui::SetCursorPosY(ImGui::GetStyle().WindowPadding.y);
      report(icon_button("##modifier", Icon{Icon::Kind::Edit}, false, true, kButtonW, kButtonH, DrawLayer::Foreground),
             BarCommand::Edit);
      hover_text(macro_texts::kEditHover);
    }
    // Recording and closing stay within reach with or without a macro in the list.
    ImGui::SameLine();
    ImGui::SetCursorPosY(ImGui::GetStyle().WindowPadding.y);
    report(icon_button("##enregistrer", Icon{Icon::Kind::Record}, false, true, kButtonW, kButtonH,
                       DrawLayer::Foreground),
           BarCommand::Record);
    hover_text(macro_texts::kRecordHover);
    // 7. Closing.
    ImGui::SameLine();
    report(icon_button("##fermer", Icon{Icon::Kind::Close}, false, true, kCloseW, kButtonH, DrawLayer::Foreground),
           BarCommand::Close);
    hover_text(macro_texts::kCloseHover);
  }
  // 7b. A save the file does not hold: said where the recording was kept.
  if (m.save_failure) save_failure_text(*m.save_failure, ImGui::GetCursorPosX() + kFailureWidth, DrawLayer::Foreground);
  // Read before End, while the panel is still the current window.
  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  const Rect panel{pos.x, pos.y, pos.x + size.x, pos.y + size.y};
  paint::area(kPanel, panel, kPanelFill, DrawLayer::Foreground);
  occupied.push_back(panel.grown(2));
  macro_bar_bounds = panel.grown(24);
  // Measured from the top of the screen: a panel 46 high keeps 8 + 46 = 54 points clear.
  keep_clear(ScreenEdge::Top, kPanelTop + panel.height());

  // 8. Another macro chosen: the playing one lets go.
  std::vector<input::InputEvent> events;
  // macro_stop runs before the reset, while the player it stops still exists. Its events also come
  // ahead of those a command adds in the same frame.
  if (m.selected != selected_before) {
    append(events, macro_stop());
    m.player.reset();
    redraw = true;
  }

  // 9. The command.
  if (command) {
    switch (*command) {
      case BarCommand::Play: {
        if (m.list.empty()) break;
        const macros::Macro& macro = m.list[m.selected];
        // A player already made for this macro is kept, so Play after Pause goes on with the same
        // player instead of a new one. For another macro's player, macro_stop comes first.
        if (!m.player || m.player->name() != macro.name) {
          append(events, macro_stop());
          m.player.emplace(macro.name, macros::timeline(macro.steps), m.loop);
        }
        auto started = m.player->play(now_);
        m.merge_pad_events(started, on_screen_pad());
        append(events, std::move(started));
        break;
      }
      case BarCommand::Pause:
        if (m.player && m.player->playing()) {
          auto paused_events = m.player->pause(now_);
          m.merge_pad_events(paused_events, on_screen_pad());
          append(events, std::move(paused_events));
        }
        break;
      case BarCommand::ToggleLoop:
        m.loop = !m.loop;
        // A player takes its loop setting when it is made, so an existing one has to be told; a
        // later one gets it from m.loop.
        if (m.player) m.player->set_loop(m.loop);
        break;
      case BarCommand::Stop:
        append(events, macro_stop());
        break;
      case BarCommand::Close:
        m.recorder.reset();
        append(events, macro_stop());
        m.player.reset();
        macro_bar_shown = false;
        break;
      case BarCommand::Edit:
        // Opens the menu on the macros page without calling macro_stop or closing the bar.
        menu_open = true;
        page = kMacrosPage;
        narrow_list = false;
        break;
      case BarCommand::Record:
        // The player is stopped and dropped before the recorder starts, so the two do not run side
        // by side. The elapsed time shown above counts from this now_.
        append(events, macro_stop());
        m.player.reset();
        m.recorder.emplace(now_);
        break;
      case BarCommand::Keep:
        (void)m.keep_recording(now_);
        break;
      case BarCommand::Discard:
        m.recorder.reset();
        break;
    }
    redraw = true;
  }
  // 10. One input action.
  if (!events.empty()) actions.push_back(Action::Input{std::move(events)});
}

}  // namespace varnel::overlay
