// The login screen: the animated backdrop and the centred card.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "store/direct_hosts.h"
#include "shell/shell_ui.h"
#include "shell/texts.h"
#include "shell/views.h"
#include "core/text.h"
#include "overlay/view_end.h"
#include "platform/clipboard.h"

namespace varnel::shell {

namespace ui = shell_ui;
namespace pal = shell_ui::palette;
using render::DrawKind;
using render::Drawn;
using Rect = render::RectPt;
using ui::Rgba;

namespace {

constexpr Rgba kSoft{129, 149, 173, 255};
constexpr Rgba kLine{26, 38, 56, 255};
constexpr float kCardMaxWidth = 400;
// The height the card's place is worked out for, whatever it shows: its form
// with a message of two lines, or with the single sign-on's wait and its
// cancel. The card keeps that place as its lines come and go.
constexpr float kCardRoom = 568;

ImVec2 v(float x, float y) { return ImVec2(x, y); }

float to_32nd(float value) { return std::round(value * 32) / 32; }

void put(Drawn element) {
  if (render::DrawRecorder* r = render::active_recorder()) r->add(std::move(element));
}

std::string trimmed_copy(std::string_view text) {
  if (!core::is_valid_utf8(text)) return std::string(text);
  return std::string(core::trim_unicode(text));
}

void backdrop(ImDrawList* list, Rect R, float t) {
  const float w = R.width();
  const float h = R.height();
  ui::fill(list, R, Rgba{0, 0, 0, 255}, 0, "fond");
  const float H = R.y0 + 0.58f * h;
  ui::line(list, v(R.x0, H), v(R.x1, H), Rgba{16, 23, 34, 153}, 1, "horizon");
  const float s = std::min(0.4f * h, 0.32f * w);
  const float left = R.x0 + 0.17f * w;
  const float right = R.x1 - 0.17f * w;
  ui::ellipse_filled(list, v(left, H + 0.64f * s), 1.4f * 0.42f * s, 0.06f * s, Rgba{2, 11, 15, 15});
  ui::ellipse_filled(list, v(right, H + 0.64f * s), 1.4f * 0.42f * s, 0.06f * s, Rgba{15, 8, 2, 15});
  ui::varnel(list, Rgba{18, 82, 115, 115}, true, v(left, H + 0.12f * s), 0.42f * s, s,
             (0.5f * std::sin(1.9f * t) + 0.5f) * 0.6f);
  ui::varnel(list, Rgba{115, 62, 14, 115}, true, v(right, H + 0.12f * s), 0.42f * s, s,
             (0.5f * std::sin(1.9f * t + 1.6f) + 0.5f) * 0.6f);
  const float m = std::min(w, h);
  for (int i = 0; i < 10; ++i) {
    const float f = float(i) / 10;
    const float in = 0.18f * m * f;
    const auto alpha = uint8_t(std::min(60.0f * (1 - f), 255.0f));
    list->AddRect(v(R.x0 + in, R.y0 + in), v(R.x1 - in, R.y1 - in), ui::im(Rgba{0, 0, 0, alpha}), 0, 0, 0.02f * m);
  }
}

// Pulls the current window's right edge in for the time of a card's
// content, so that full-width items end at the card's inner edge.
class NarrowedWindow {
 public:
  explicit NarrowedWindow(float right) : window_(ImGui::GetCurrentWindow()) {
    saved_work_ = window_->WorkRect.Max.x;
    saved_content_ = window_->ContentRegionRect.Max.x;
    window_->WorkRect.Max.x = right;
    window_->ContentRegionRect.Max.x = right;
  }
  ~NarrowedWindow() {
    window_->WorkRect.Max.x = saved_work_;
    window_->ContentRegionRect.Max.x = saved_content_;
  }
  NarrowedWindow(const NarrowedWindow&) = delete;
  NarrowedWindow& operator=(const NarrowedWindow&) = delete;

 private:
  ImGuiWindow* window_;
  float saved_work_;
  float saved_content_;
};

// Scrolls the card, when it is taller than the window, to show what the
// last action says (from `top` to `said_to`) as soon as that appears or
// changes: after "Se connecter" its answer lies under the form, which may
// reach past the window's bottom. The button under it (down to `end`)
// comes into sight with it, so that the view does not end on a sliver of
// that button. What it says stays where the person scrolled it afterwards.
// The toolkit scrolls in the next pass, asked for at once so that the
// frame painted for the answer already shows it.
void bring_into_sight(const Shell& shell, float top, float said_to, float end, float width) {
  ImGuiStorage* seen = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID("##dit");
  ImGuiID said = 0;
  auto hash = [&](bool shown, const std::string& text) { said = ImHashStr(shown ? text.c_str() : "\x01", 0, said); };
  hash(shell.status.has_value(), shell.status.value_or(""));
  hash(shell.error.has_value(), shell.error.value_or(""));
  hash(shell.notice.has_value(), shell.notice.value_or(""));
  if (seen->GetInt(key, 0) == int(said)) return;
  seen->SetInt(key, int(said));
  if (said_to <= top) return;
  const float left = ImGui::GetCursorScreenPos().x;
  ImGui::ScrollToRect(ImGui::GetCurrentWindow(), ImRect(left, top, left + width, end),
                      ImGuiScrollFlags_KeepVisibleEdgeY);
  ask_repaint();
}

}  // namespace

float login_scroll_height(float inner_height, float bottom_inset, float screen_height, bool keyboard_up) {
  const float V = std::max(inner_height, 1.0f);
  if (!keyboard_up) return V;
  return std::max(V + bottom_inset - 0.42f * screen_height, 120.0f);
}

void login_ui(Rect R, float t, Insets insets, Shell& shell) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  backdrop(list, R, t);

  const Rect inner{R.x0 + insets.left + 12, R.y0 + insets.top + 12, R.x1 - insets.right - 12,
                   R.y1 - insets.bottom - 12};
  const bool keyboard_up = shell.soft_keyboard && ImGui::GetIO().WantTextInput;
  const float V = overlay::view_height(
      "##defilement",
      login_scroll_height(inner.height(), insets.bottom, ImGui::GetMainViewport()->WorkSize.y, keyboard_up));
  put(Drawn{.kind = DrawKind::Window, .text = "défilement", .rect = {inner.x0, inner.y0, inner.x1, inner.y0 + V}});

  ImGui::SetCursorScreenPos(v(inner.x0, inner.y0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, v(0, 0));
  // It scrolls with the wheel and to the focused field, without a bar: a
  // bar would take its width from the card, which would move whenever an
  // error line or the address field makes it taller than the screen.
  ImGui::BeginChild("##defilement", v(std::max(inner.width(), 1.0f), V), false, ImGuiWindowFlags_NoScrollbar);
  ImGui::PopStyleVar();
  const render::ScrollArea scrolled({inner.x0, inner.y0, inner.x1, inner.y0 + V});
  const float avail = ImGui::GetContentRegionAvail().x;
  const float W = std::min(avail, kCardMaxWidth);
  const float top = keyboard_up ? 8 : to_32nd(std::max((V - kCardRoom) / 2, 8.0f));
  const float left = to_32nd(std::max((avail - W) / 2, 0.0f));
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImVec2 start(origin.x + left, origin.y + top);

  ImDrawList* card_list = ImGui::GetWindowDrawList();
  // Splitters of their own nest, unlike the list's channels.
  ImDrawListSplitter card_layers;
  card_layers.Split(card_list, 2);
  card_layers.SetCurrentChannel(card_list, 1);
  ImGui::SetCursorScreenPos(v(start.x + 28, start.y + 26));
  ImGui::BeginGroup();
  {
    NarrowedWindow narrowed(start.x + W - 28);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(8, 8));
    login_card(shell, shell.status.has_value());
    ImGui::PopStyleVar();
  }
  ImGui::EndGroup();
  const Rect card{start.x, start.y, start.x + W, ImGui::GetItemRectMax().y + 26};
  card_layers.SetCurrentChannel(card_list, 0);
  card_list->PushClipRectFullScreen();
  ui::shadow(card_list, card, 20, Rgba{5, 25, 36, 36}, v(0, 0), 60);
  card_list->PopClipRect();
  ui::fill(card_list, card, Rgba{7, 11, 19, 225}, 20, "carte");
  ui::stroke(card_list, card, Rgba{12, 55, 77, 77}, 20);
  card_layers.Merge(card_list);
  put(Drawn{.kind = DrawKind::Panel, .text = "carte", .rect = card, .colour = Rgba{7, 11, 19, 225}});
  ImGui::SetCursorScreenPos(v(origin.x, card.y1));
  ImGui::Dummy(v(1, 8));
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

void login_card(Shell& shell, bool busy) {
  ui::wordmark(30, ui::pulse(shell.gui_time()));
  ui::gap(4);
  ui::label(texts::kLoginTitle, 24, pal::kText, true);
  const float width = ImGui::GetContentRegionAvail().x;
  ui::label(texts::kLoginIntro, 15, kSoft, false, width);
  ui::gap(4);

  const bool no_server = trimmed_copy(shell.server_field).empty();
  if (no_server || shell.editing_server) {
    const bool take_focus = std::exchange(shell.focus_server, false);
    const FieldAnswer server =
        field(texts::kServerLabel, shell.server_field, texts::kServerHint, false, true, take_focus);
    if (server.focused || server.changed) shell.editing_server = true;
  } else {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImDrawListSplitter list_layers;
    list_layers.Split(list, 2);
    list_layers.SetCurrentChannel(list, 1);
    ImGui::SetCursorScreenPos(v(at.x + 10, at.y + 4));
    ImGui::BeginGroup();
    const std::string_view shown = without_scheme(shell.server_field);
    const ImVec2 ts = ui::text_size(12, "x");
    const ImVec2 row = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(v(row.x, row.y + (28 - ts.y) / 2));
    // One line, beside its button.
    const float button_w = ui::text_size(14, texts::kEditServer).x + 8 + ImGui::GetStyle().ItemSpacing.x;
    ui::label_cut(shown, 12, pal::kText, std::max(width - 20 - button_w, 1.0f));
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(v(ImGui::GetCursorScreenPos().x, row.y));
    if (ui::button(ui::ButtonStyle::Quiet, ui::kNoIcon, texts::kEditServer).clicked) {
      shell.editing_server = true;
      shell.focus_server = true;
    }
    ImGui::EndGroup();
    const Rect r{at.x, at.y, at.x + width, ImGui::GetItemRectMax().y + 4};
    list_layers.SetCurrentChannel(list, 0);
    ui::fill(list, r, Rgba{6, 6, 6, 6}, 8);
    ui::stroke(list, r, kLine, 8);
    list_layers.Merge(list);
    ImGui::SetCursorScreenPos(at);
    ImGui::Dummy(v(r.width(), r.height()));
  }

  (void)field(texts::kUserLabel, shell.user_field, texts::kUserHint, false, false);
  const FieldAnswer password = field(texts::kPasswordLabel, shell.password_field, "", true, true);

  const bool return_now = shell.enter || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false);
  bool submit = false;
  if ((password.lost_focus && return_now) || (shell.enter && password.focused)) {
    submit = !busy;
  } else if (shell.enter) {
    close_keyboard();
  }

  ui::gap(6);
  if (ui::button(ui::ButtonStyle::Primary, ui::kNoIcon, texts::kSignIn, true, !busy, width).clicked || submit) {
    close_keyboard();
    shell.sso = false;
    shell.login();
  }

  // "ou" between two lines.
  {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(v(width, 20));
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 ts = ui::text_size(12, texts::kOr);
    const float cx = at.x + width / 2;
    const float cy = at.y + 10;
    ui::text_at(list, v(cx - ts.x / 2, cy - ts.y / 2), 12, kSoft, texts::kOr);
    ui::line(list, v(at.x, cy), v(cx - ts.x / 2 - 8, cy), kLine, 1, "ou");
    ui::line(list, v(cx + ts.x / 2 + 8, cy), v(at.x + width, cy), kLine, 1, "ou");
  }

  if (ui::button(ui::ButtonStyle::Secondary, ui::kSsoRing, texts::kSignInSso, true, !busy, width).clicked) {
    close_keyboard();
    shell.sso = true;
    shell.login();
  }

  // What the last action says: its lines, from here to the leave button.
  const float said_from = ImGui::GetCursorScreenPos().y;
  if (shell.status) {
    // A desktop's sheet is the browser, which cannot end the wait: the card
    // gives that way out, at the end of the status's row, so that the wait
    // takes no more of the card's room than one row.
    const bool cancel = busy && shell.sheet_waiting();
    const float cancel_w = cancel ? ui::text_size(14, texts::kCancel).x + 8 : 0;
    const float words_w = width - 30 - (cancel ? cancel_w + 8 : 0);
    const ImVec2 row = ImGui::GetCursorScreenPos();
    const float row_h = cancel ? 28 : 0;
    const float words_h = std::max(16.0f, ui::text_size(15, *shell.status, false, words_w).y);
    ImGui::SetCursorScreenPos(v(row.x, row.y + std::max((row_h - words_h) / 2, 0.0f)));
    ImGui::BeginGroup();
    ui::spinner(16, Rgba{39, 182, 255, 255});
    ImGui::SameLine();
    {
      const render::Message message;
      ui::label(*shell.status, 15, Rgba{159, 226, 255, 255}, false, words_w);
    }
    ImGui::EndGroup();
    if (cancel) {
      const float below = ImGui::GetItemRectMax().y;
      ImGui::SetCursorScreenPos(v(row.x + width - cancel_w, row.y));
      if (ui::button(ui::ButtonStyle::Quiet, ui::kNoIcon, texts::kCancel).clicked ||
          ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
        shell.cancel_sheet();
      }
      const float end = std::max(below, ImGui::GetItemRectMax().y);
      ImGui::SetCursorScreenPos(row);
      ImGui::Dummy(v(width, end - row.y));
    }
  }
  {
    const render::Message message;
    if (shell.error) ui::label(*shell.error, 13, Rgba{255, 90, 100, 255}, false, width);
    if (shell.notice) ui::label(*shell.notice, 13, Rgba{53, 212, 154, 255}, false, width);
  }
  const float said_to = ImGui::GetCursorScreenPos().y - ImGui::GetStyle().ItemSpacing.y;

  const char* leave = shell.account ? texts::kBackToApp : texts::kWithoutServer;
  const bool left = ui::button(ui::ButtonStyle::Quiet, ui::kNoIcon, leave, false, !busy).clicked;
  bring_into_sight(shell, said_from, said_to, ImGui::GetItemRectMax().y, width);
  // The last item of the card's scroll area, measured for the next pass,
  // which a change asks for at once.
  if (overlay::note_view_end(ImGui::GetItemRectMin().y)) ask_repaint();
  if (left) {
    shell.error.reset();
    shell.editing_server = false;
    shell.direct_hosts = direct_hosts::load();
    shell.view = ShellView::Hosts;
  }
}

namespace {

int text_callback(ImGuiInputTextCallbackData* data) {
  auto* text = static_cast<std::string*>(data->UserData);
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    text->resize(size_t(data->BufTextLen));
    data->Buf = text->data();
  }
  return 0;
}

}  // namespace

FieldAnswer field(std::string_view label, std::string& text, std::string_view hint, bool password, bool paste,
                  bool take_focus) {
  ImGui::PushID(label.data(), label.data() + label.size());
  ImGui::BeginGroup();
  const ImVec2 head = ImGui::GetCursorScreenPos();
  const float head_h = paste ? 28 : ui::text_size(13, label).y;
  const ImVec2 ls = ui::text_size(13, label);
  ImGui::SetCursorScreenPos(v(head.x, head.y + (head_h - ls.y) / 2));
  ui::label(label, 13, kSoft);
  FieldAnswer out;
  if (paste) {
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(v(ImGui::GetCursorScreenPos().x, head.y));
    if (ui::button(ui::ButtonStyle::Quiet, ui::kNoIcon, texts::kPaste).clicked) {
      if (std::optional<std::string> pasted = platform::clipboard_text()) {
        text = trimmed_copy(*pasted);
        out.changed = true;
      }
    }
  }
  ImGui::SetCursorScreenPos(v(head.x, head.y + head_h + 4));
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ui::input_padding(v(12, 10)));
  ImGui::SetNextItemWidth(width);
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize;
  if (password) flags |= ImGuiInputTextFlags_Password;
  const std::string hint_text(hint);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  if (take_focus) {
    ImGui::SetKeyboardFocusHere();
    // The toolkit hands the focus over in a later pass.
    ask_repaint();
  }
  out.changed |= ImGui::InputTextWithHint("##champ", hint_text.c_str(), text.data(), text.capacity() + 1, flags,
                                          text_callback, &text);
  ImGui::PopStyleVar();
  out.focused = ImGui::IsItemActive();
  out.lost_focus = ImGui::IsItemDeactivated();
  // Into view, centred, when the keyboard that comes up may hide it or it
  // is not wholly shown; a field the pointer took where it stands stays
  // under the pointer.
  if (ImGui::IsItemActivated()) {
    const GuiContext* gui = running_gui();
    const ImRect shown = ImGui::GetCurrentWindow()->InnerClipRect;
    const bool wholly_shown = shown.Contains(ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
    if ((gui != nullptr && gui->soft_keyboard) || !wholly_shown) ImGui::SetScrollHereY(0.5f);
  }
  const ImVec2 max = ImGui::GetItemRectMax();
  ImGui::EndGroup();
  ImGui::PopID();
  put(Drawn{.kind = DrawKind::Field, .text = std::string(label), .rect = {at.x, at.y, max.x, max.y},
            .colour = pal::kText, .focused = out.focused});
  return out;
}

}  // namespace varnel::shell
