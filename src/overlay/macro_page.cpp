// The menu's Macros page: the list of macros with their buttons, and the
// editor of one macro (name, steps, each step's editor). The editor works
// on copies that reach the list only when saved.
//
// Names come from the user and from the server: they are drawn as they are
// (never as a format or a widget label), and widgets take identifiers by
// index, so "%" or "##" in a name, or two macros of one name, change
// nothing.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "macros/player.h"
#include "overlay/macro_names.h"
#include "overlay/macro_texts.h"
#include "overlay/macro_widgets.h"
#include "overlay/overlay.h"

namespace varnel::overlay {
namespace {

using macros::EditState;
using macros::StepKind;
using macros::Input;
using macros::Step;
using paint::v;
using render::DrawLayer;

constexpr float kNameWidth = 220;
constexpr size_t kNameChars = 60;
constexpr float kSentenceWidth = 250;
constexpr float kSentenceHeight = 24;
constexpr float kArrowSize = 26;
constexpr float kBoxMargin = 6;
const render::Rgba kBoxStroke{40, 52, 72, 255};

// The secondary text style of the page.
void weak(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
  ImGui::PushTextWrapPos(0);
  paint::label(text, DrawLayer::Middle);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

bool disabled_button(const char* label, bool enabled) {
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = paint::button(label, v(0, 0), DrawLayer::Middle);
  if (!enabled) ImGui::EndDisabled();
  return clicked && enabled;
}

// The length of the name field's text in characters (UTF-8 lead bytes).
size_t chars(std::string_view text) {
  return size_t(std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The name field's string and its length in characters before this pass.
struct NameField {
  std::string* text;
  size_t before;
};

// Grows the string with the field's text, and takes back what an edit
// added past the cap: the toolkit counts bytes, the cap is in characters,
// and a longer name read from the file stays whole until it is edited.
int name_callback(ImGuiInputTextCallbackData* data) {
  auto* field = static_cast<NameField*>(data->UserData);
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    field->text->resize(size_t(data->BufTextLen));
    data->Buf = field->text->data();
  } else if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit) {
    const std::string_view now(data->Buf, size_t(data->BufTextLen));
    size_t excess = chars(now) - std::min(chars(now), std::max(kNameChars, field->before));
    // What was just added ends at the cursor.
    int end = data->CursorPos;
    int start = end;
    while (excess > 0 && start > 0) {
      --start;
      if ((static_cast<unsigned char>(data->Buf[start]) & 0xC0) != 0x80) --excess;
    }
    if (start < end) data->DeleteChars(start, end - start);
  }
  return 0;
}

}  // namespace

void Overlay::macros_page(Actions& actions) {
  macros::Macros& m = macros_;
  if (m.editor) {
    // Taken out for the frame, put back unless the editor closes.
    EditState edit = std::move(*m.editor);
    m.editor.reset();
    enum class Close : uint8_t { None, Cancel, Save, Try } close = Close::None;

    // 1. The name.
    paint::label(macro_texts::kName, DrawLayer::Middle);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(kNameWidth);
    NameField field{&edit.name, chars(edit.name)};
    ImGui::InputText("##macro-nom", edit.name.data(), edit.name.capacity() + 1,
                     ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit, name_callback, &field);
    render::record(render::DrawKind::Button, "macro-nom", paint::item_rect(), {}, DrawLayer::Middle,
                   ImGui::IsItemActive());
    // Focus raises the device keyboard and records it as the page's, so
    // that closing the menu lowers it too.
    if (const bool focused = ImGui::IsItemActive(); focused != macro_name_focused) {
      macro_name_focused = focused;
      if (focused || page_keyboard) {
        page_keyboard = focused;
        device_keyboard = focused;
        keyboard_auto_opened = keyboard_seen = false;
        actions.push_back(Action::DeviceKeyboard{focused});
        redraw = true;
      }
    }
    ImGui::Dummy(v(0, 4));

    // 2. The steps.
    enum class Move : uint8_t { Up, Down, Remove };
    std::optional<std::pair<Move, size_t>> move;
    // The numbers take the width of the longest, right-aligned: every row's
    // sentence and buttons stand in the same columns past the ninth step.
    const float number_width =
        ImGui::CalcTextSize(fmt::format(macro_texts::kStepNumber, std::max<size_t>(edit.steps.size(), 1)).c_str()).x;
    for (size_t i = 0; i < edit.steps.size(); ++i) {
      ImGui::PushID(int(i));
      // The number on its sentence's line: both centred in the row.
      const float row = ImGui::GetCursorPosY();
      const float start = ImGui::GetCursorPosX();
      const std::string number = fmt::format(macro_texts::kStepNumber, i + 1);
      ImGui::SetCursorPosY(row + std::floor((kSentenceHeight - ImGui::GetTextLineHeight()) / 2));
      ImGui::SetCursorPosX(start + number_width - ImGui::CalcTextSize(number.c_str()).x);
      paint::label(number, DrawLayer::Middle);
      ImGui::SameLine(start + number_width + ImGui::GetStyle().ItemSpacing.x);
      ImGui::SetCursorPosY(row);
      const bool expanded = edit.expanded == i;
      if (text_selectable("##etape", step_sentence(edit.steps[i]), expanded, v(kSentenceWidth, kSentenceHeight),
                          DrawLayer::Middle)) {
        edit.expanded = expanded ? std::nullopt : std::optional<size_t>(i);
        redraw = true;
      }
      ImGui::SameLine();
      if (icon_button("##monter", Icon{Icon::Kind::Direction, 0, 1}, false, i > 0, kArrowSize, kArrowSize,
                      DrawLayer::Middle) &&
          !move)
        move = {Move::Up, i};
      ImGui::SameLine();
      if (icon_button("##descendre", Icon{Icon::Kind::Direction, 0, -1}, false, i + 1 < edit.steps.size(), kArrowSize,
                      kArrowSize, DrawLayer::Middle) &&
          !move)
        move = {Move::Down, i};
      ImGui::SameLine();
      if (icon_button("##retirer", Icon{Icon::Kind::Close}, false, true, kArrowSize, kArrowSize, DrawLayer::Middle) &&
          !move)
        move = {Move::Remove, i};
      hover_text(macro_texts::kRemoveStepHover);
      if (edit.expanded == i) {
        ImGui::Dummy(v(0, kBoxMargin));
        ImGui::Indent(kBoxMargin);
        ImGui::BeginGroup();
        step_editor(edit.steps[i]);
        ImGui::EndGroup();
        const paint::Rect box = paint::item_rect().grown(kBoxMargin);
        ImGui::Unindent(kBoxMargin);
        ImGui::Dummy(v(0, kBoxMargin));
        paint::stroke(ImGui::GetWindowDrawList(), box, kBoxStroke, 4, ImDrawFlags_RoundCornersAll, 1,
                      DrawLayer::Middle);
      }
      ImGui::PopID();
    }
    // 3. One move, after the rows; the unfolded step stays unfolded.
    if (move) {
      const auto [what, i] = *move;
      auto follow = [&](size_t a, size_t b) {
        std::swap(edit.steps[a], edit.steps[b]);
        if (edit.expanded == a) {
          edit.expanded = b;
        } else if (edit.expanded == b) {
          edit.expanded = a;
        }
      };
      switch (what) {
        case Move::Up:
          if (i > 0) follow(i, i - 1);
          break;
        case Move::Down:
          if (i + 1 < edit.steps.size()) follow(i, i + 1);
          break;
        case Move::Remove:
          edit.steps.erase(edit.steps.begin() + ptrdiff_t(i));
          if (edit.expanded == i) {
            edit.expanded.reset();
          } else if (edit.expanded && *edit.expanded > i) {
            --*edit.expanded;
          }
          break;
      }
      redraw = true;
    }
    // 4. No steps yet.
    if (edit.steps.empty()) weak(macro_texts::kFirstStep);
    // 5. Adding.
    ImGui::Dummy(v(0, 4));
    std::optional<Step> added;
    if (paint::button(macro_texts::kAddPress, v(0, 0), DrawLayer::Middle))
      added = Step{Step::Key{macros::last_input(edit.steps), 0, 0}};
    ImGui::SameLine();
    if (paint::button(macro_texts::kAddHold, v(0, 0), DrawLayer::Middle) && !added)
      added = Step{Step::Key{macros::last_input(edit.steps), 0, macros::kNewHoldMs}};
    ImGui::SameLine();
    if (paint::button(macro_texts::kAddWait, v(0, 0), DrawLayer::Middle) && !added)
      added = Step{Step::Wait{macros::kNewWaitMs}};
    if (added) {
      edit.steps.push_back(std::move(*added));
      edit.expanded = edit.steps.size() - 1;
      redraw = true;
    }
    // 6. One pass's length.
    weak(fmt::format(macro_texts::kTurnLength, macros::duration_text(macros::timeline(edit.steps).length_ms),
                     macros::kDefaultHoldMs, macros::kAfterKeyMs));
    // 7. Closing.
    ImGui::Dummy(v(0, 6));
    ImGui::Separator();
    if (paint::button(macro_texts::kSave, v(0, 0), DrawLayer::Middle)) close = Close::Save;
    ImGui::SameLine();
    if (paint::button(macro_texts::kCancel, v(0, 0), DrawLayer::Middle) && close == Close::None) close = Close::Cancel;
    ImGui::SameLine();
    if (disabled_button(macro_texts::kTry, !edit.steps.empty()) && close == Close::None) close = Close::Try;
    hover_text(macro_texts::kTryHover);

    if (close == Close::None) {
      m.editor = std::move(edit);
      return;
    }
    // 8 and 9. The device keyboard the name raised goes down.
    if (page_keyboard) {
      page_keyboard = false;
      device_keyboard = keyboard_auto_opened = keyboard_seen = false;
      actions.push_back(Action::DeviceKeyboard{false});
    }
    macro_name_focused = false;
    redraw = true;
    if (close == Close::Cancel) return;
    std::string name = edit.name;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!name.empty() && blank(name.back())) name.pop_back();
    name.erase(0, size_t(std::ranges::find_if_not(name, blank) - name.begin()));
    if (name.empty()) name = macro_texts::kBlankName;
    size_t index = m.list.size();
    if (const auto* existing = std::get_if<EditState::Existing>(&edit.target);
        existing && existing->index < m.list.size()) {
      index = existing->index;
      // Members another client keeps on the macro stay with it.
      m.list[index].name = std::move(name);
      m.list[index].steps = std::move(edit.steps);
    } else {
      m.list.push_back(macros::Macro{std::move(name), std::move(edit.steps)});
    }
    m.save();
    if (close == Close::Try) start_macro(std::min(index, m.list.size() - 1), actions);
    return;
  }

  // The list.
  weak(macro_texts::kIntro);
  if (m.save_failure) save_failure_text(*m.save_failure, 0, DrawLayer::Middle);
  ImGui::Dummy(v(0, 4));
  enum class Row : uint8_t { Launch, Edit, Copy, Delete };
  std::optional<std::pair<Row, size_t>> pressed;
  if (!m.list.empty()) {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, v(6, 3));
    if (ImGui::BeginTable("##macros", 2, ImGuiTableFlags_SizingFixedFit)) {
      // The names take what the buttons leave.
      ImGui::TableSetupColumn("##nom", ImGuiTableColumnFlags_WidthStretch);
      ImGui::TableSetupColumn("##boutons", ImGuiTableColumnFlags_WidthFixed);
      for (size_t i = 0; i < m.list.size(); ++i) {
        const macros::Macro& macro = m.list[i];
        ImGui::PushID(int(i));
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        paint::label(macro.name, DrawLayer::Middle);
        weak(macros::macro_summary(macro));
        ImGui::TableNextColumn();
        auto row_button = [&](const char* label, bool enabled, Row what) {
          if (disabled_button(label, enabled) && !pressed) pressed = {what, i};
        };
        row_button(macro_texts::kLaunch, !macro.steps.empty(), Row::Launch);
        ImGui::SameLine();
        row_button(macro_texts::kEdit, true, Row::Edit);
        ImGui::SameLine();
        row_button(macro_texts::kCopy, true, Row::Copy);
        hover_text(macro_texts::kCopyHover);
        ImGui::SameLine();
        row_button(macro_texts::kDelete, true, Row::Delete);
        ImGui::PopID();
      }
      ImGui::EndTable();
    }
    ImGui::PopStyleVar();
  } else {
    weak(macro_texts::kNoMacros);
  }
  ImGui::Dummy(v(0, 6));
  if (paint::button(macro_texts::kNewMacro, v(0, 0), DrawLayer::Middle)) {
    m.editor = EditState{EditState::New{}, std::nullopt, macros::new_macro_name(m.list), {}};
    redraw = true;
  }
  if (ImGui::Checkbox(macro_texts::kLoop, &m.loop)) {
    if (m.player) m.player->set_loop(m.loop);
    redraw = true;
  }
  render::record(render::DrawKind::Button, macro_texts::kLoop, paint::item_rect(), {}, DrawLayer::Middle, m.loop);
  if (!pressed) return;
  const auto [what, i] = *pressed;
  redraw = true;
  switch (what) {
    case Row::Launch:
      start_macro(i, actions);
      break;
    case Row::Edit:
      m.editor = EditState{EditState::Existing{i}, std::nullopt, m.list[i].name, m.list[i].steps};
      break;
    case Row::Copy: {
      macros::Macro copy = m.list[i];
      copy.name = fmt::format(macro_texts::kCopyName, copy.name);
      m.list.insert(m.list.begin() + ptrdiff_t(i) + 1, std::move(copy));
      m.save();
      break;
    }
    case Row::Delete:
      if (m.player && m.player->name() == m.list[i].name) {
        auto events = macro_stop();
        if (!events.empty()) actions.push_back(Action::Input{std::move(events)});
        m.player.reset();
      }
      m.list.erase(m.list.begin() + ptrdiff_t(i));
      m.save();
      break;
  }
}

void Overlay::step_editor(macros::Step& step) {
  const std::array<const char*, 5> kinds = {macro_texts::kKindPress, macro_texts::kKindHold, macro_texts::kKindDown,
                                            macro_texts::kKindUp, macro_texts::kKindWait};
  const StepKind current = macros::kind_of(step);
  for (size_t k = 0; k < kinds.size(); ++k) {
    if (k > 0) ImGui::SameLine();
    if (paint::selectable(kinds[k], size_t(current) == k, v(ImGui::CalcTextSize(kinds[k]).x, 0), DrawLayer::Middle) &&
        size_t(current) != k) {
      step = macros::with_kind(step, StepKind(k));
      redraw = true;
    }
  }
  auto duration = [&](uint32_t& ms) {
    ImGui::AlignTextToFramePadding();
    paint::label(macro_texts::kDuration, DrawLayer::Middle);
    ImGui::SameLine();
    if (macros::duration_slider("##duree", ms)) redraw = true;
  };
  if (auto* key = std::get_if<Step::Key>(&step.kind)) {
    input_editor(key->input, &key->mods);
    if (key->hold_ms > 0) duration(key->hold_ms);
  } else if (auto* down = std::get_if<Step::Down>(&step.kind)) {
    input_editor(down->input, nullptr);
  } else if (auto* up = std::get_if<Step::Up>(&step.kind)) {
    input_editor(up->input, nullptr);
  } else {
    duration(std::get<Step::Wait>(step.kind).ms);
  }
}

}  // namespace varnel::overlay
