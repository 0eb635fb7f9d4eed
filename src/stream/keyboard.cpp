/*
 * Turns keyboard input into events for the host, along two paths that meet in the caller's event
 * list. key_input sorts each window event: Ctrl+Alt+Shift goes to shortcut, a hardware key change
 * to hw_queue, and otherwise Backspace or text straight to the caller's list. KeyRepeat::drain
 * later empties hw_queue, looks the usages up in kByUsage and adds the repeats of the held key.
 * push_hw_key and take_hw_keys share hw_queue under queue_lock, while the keyboard override is a
 * separate atomic.
 */
#include "stream/keyboard.h"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"

namespace varnel::client {
namespace {

// --- Hardware keyboard ----------------------------------------------------

// -1: no override, else 0 or 1.
std::atomic<int> hw_keyboard_override{-1};

struct Row {
  uint16_t usage;
  uint8_t scan;
  bool extended;
};

constexpr bool E = true;
constexpr bool N = false;

// Row order is free, because kByUsage places each row by its usage. Several codes occur twice and
// the flag tells them apart: Enter (0x28) and keypad Enter (0x58) both give 0x1C, the second
// extended.
constexpr Row kRows[] = {
    {0x04, 0x1E, N}, {0x05, 0x30, N}, {0x06, 0x2E, N}, {0x07, 0x20, N}, {0x08, 0x12, N}, {0x09, 0x21, N},
    {0x0A, 0x22, N}, {0x0B, 0x23, N}, {0x0C, 0x17, N}, {0x0D, 0x24, N}, {0x0E, 0x25, N}, {0x0F, 0x26, N},
    {0x10, 0x32, N}, {0x11, 0x31, N}, {0x12, 0x18, N}, {0x13, 0x19, N}, {0x14, 0x10, N}, {0x15, 0x13, N},
    {0x16, 0x1F, N}, {0x17, 0x14, N}, {0x18, 0x16, N}, {0x19, 0x2F, N}, {0x1A, 0x11, N}, {0x1B, 0x2D, N},
    {0x1C, 0x15, N}, {0x1D, 0x2C, N},
    // 1 to 9, 0
    {0x1E, 0x02, N}, {0x1F, 0x03, N}, {0x20, 0x04, N}, {0x21, 0x05, N}, {0x22, 0x06, N}, {0x23, 0x07, N},
    {0x24, 0x08, N}, {0x25, 0x09, N}, {0x26, 0x0A, N}, {0x27, 0x0B, N},
    // Enter, Escape, Backspace, Tab, Space, - = [ ] \ and the non-US # (same key position as \)
    {0x28, 0x1C, N}, {0x29, 0x01, N}, {0x2A, 0x0E, N}, {0x2B, 0x0F, N}, {0x2C, 0x39, N}, {0x2D, 0x0C, N},
    {0x2E, 0x0D, N}, {0x2F, 0x1A, N}, {0x30, 0x1B, N}, {0x31, 0x2B, N}, {0x32, 0x2B, N},
    // ; ' ` , . / Caps Lock
    {0x33, 0x27, N}, {0x34, 0x28, N}, {0x35, 0x29, N}, {0x36, 0x33, N}, {0x37, 0x34, N}, {0x38, 0x35, N},
    {0x39, 0x3A, N},
    // F1 to F12
    {0x3A, 0x3B, N}, {0x3B, 0x3C, N}, {0x3C, 0x3D, N}, {0x3D, 0x3E, N}, {0x3E, 0x3F, N}, {0x3F, 0x40, N},
    {0x40, 0x41, N}, {0x41, 0x42, N}, {0x42, 0x43, N}, {0x43, 0x44, N}, {0x44, 0x57, N}, {0x45, 0x58, N},
    // Print Screen, Scroll Lock
    {0x46, 0x37, E}, {0x47, 0x46, N},
    // Insert, Home, Page Up, Delete, End, Page Down, arrows
    {0x49, 0x52, E}, {0x4A, 0x47, E}, {0x4B, 0x49, E}, {0x4C, 0x53, E}, {0x4D, 0x4F, E}, {0x4E, 0x51, E},
    {0x4F, 0x4D, E}, {0x50, 0x4B, E}, {0x51, 0x50, E}, {0x52, 0x48, E},
    // Num Lock and the keypad
    {0x53, 0x45, N}, {0x54, 0x35, E}, {0x55, 0x37, N}, {0x56, 0x4A, N}, {0x57, 0x4E, N}, {0x58, 0x1C, E},
    {0x59, 0x4F, N}, {0x5A, 0x50, N}, {0x5B, 0x51, N}, {0x5C, 0x4B, N}, {0x5D, 0x4C, N}, {0x5E, 0x4D, N},
    {0x5F, 0x47, N}, {0x60, 0x48, N}, {0x61, 0x49, N}, {0x62, 0x52, N}, {0x63, 0x53, N},
    // Non-US \, Application
    {0x64, 0x56, N}, {0x65, 0x5D, E},
    // Keypad =, F13 to F24
    {0x67, 0x59, N}, {0x68, 0x64, N}, {0x69, 0x65, N}, {0x6A, 0x66, N}, {0x6B, 0x67, N}, {0x6C, 0x68, N},
    {0x6D, 0x69, N}, {0x6E, 0x6A, N}, {0x6F, 0x6B, N}, {0x70, 0x6C, N}, {0x71, 0x6D, N}, {0x72, 0x6E, N},
    {0x73, 0x76, N},
    // Keypad comma, International 1 to 5
    {0x85, 0x7E, N}, {0x87, 0x73, N}, {0x88, 0x70, N}, {0x89, 0x7D, N}, {0x8A, 0x79, N}, {0x8B, 0x7B, N},
    // Left Ctrl, Shift, Alt, GUI; right Ctrl, Shift, Alt, GUI
    {0xE0, 0x1D, N}, {0xE1, 0x2A, N}, {0xE2, 0x38, N}, {0xE3, 0x5B, E}, {0xE4, 0x1D, E}, {0xE5, 0x36, N},
    {0xE6, 0x38, E}, {0xE7, 0x5C, E},
};
static_assert(std::size(kRows) == 124);

// Indexed by usage; scan 0 marks a usage without a code.
constexpr std::array<Row, 256> kByUsage = [] {
  // Value-initialised, so a usage without a row keeps scan 0, which scan_code reads as no code.
  // The table is built at compile time: a row with a usage of 256 or more would index past the
  // array and stop the build.
  std::array<Row, 256> by{};
  for (const Row& row : kRows) by[row.usage] = row;
  return by;
}();

constexpr uint16_t kCapsLock = 0x39;
constexpr uint16_t kFirstModifier = 0xE0;
constexpr uint16_t kLastModifier = 0xE7;

std::mutex queue_lock;
std::vector<HwKey> hw_queue;

// --- Window keys ----------------------------------------------------------

namespace usage {
constexpr uint16_t kB = 0x05;
constexpr uint16_t kE = 0x08;
constexpr uint16_t kF = 0x09;
constexpr uint16_t kL = 0x0F;
constexpr uint16_t kM = 0x10;
constexpr uint16_t kP = 0x13;
constexpr uint16_t kQ = 0x14;
constexpr uint16_t kR = 0x15;
constexpr uint16_t kW = 0x1A;
constexpr uint16_t k1 = 0x1E;
constexpr uint16_t k9 = 0x26;
constexpr uint16_t kBackspace = 0x2A;
constexpr uint16_t kDelete = 0x4C;
}  // namespace usage

// The same codes kRows holds for usages 0x2A, 0x2B and 0x28; the typing path uses them without a
// lookup, so both places must agree.
constexpr uint16_t kBackspaceScan = 0x0E;
constexpr uint16_t kTabScan = 0x0F;
constexpr uint16_t kEnterScan = 0x1C;

constexpr std::array<uint32_t, 3> kFrameRates = {0, 60, 30};
struct Size {
  uint32_t width;
  uint32_t height;
};
constexpr std::array<Size, 3> kResolutions = {Size{0, 0}, Size{1920, 1080}, Size{1280, 720}};

bool all_three(const platform::Modifiers& m) { return m.ctrl && m.alt && m.shift; }

void queue_key(std::vector<input::InputEvent>& queue, uint16_t scan, bool pressed) {
  queue.push_back(input::InputEvent::Key{scan, pressed, false});
}

// The code points of a text; a malformed byte reads as U+FFFD.
std::vector<uint32_t> code_points(std::string_view text) {
  // The loop reads as many continuation bytes as the lead byte announces, without a bounds check
  // of its own, so it depends on utf8_lossy returning well-formed UTF-8.
  const std::string valid = core::utf8_lossy(text);
  std::vector<uint32_t> out;
  for (size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    // The lead byte gives the number of bytes that follow. For é, bytes C3 A9, extra is 1: C3 & 1F
    // is 3, and (3 << 6) | 29 gives E9, all in hex.
    const int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    uint32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out.push_back(c);
    i += 1 + extra;
  }
  return out;
}

void type_text(std::string_view text, std::vector<input::InputEvent>& queue) {
  for (uint32_t c : code_points(text)) {
    if (c == '\t') {
      queue_key(queue, kTabScan, true);
      queue_key(queue, kTabScan, false);
    } else if (c == '\n' || c == '\r') {
      queue_key(queue, kEnterScan, true);
      queue_key(queue, kEnterScan, false);
    } else if (c < 32 || (c >= 127 && c <= 159)) {
      continue;
    } else {
      queue.push_back(input::InputEvent::Text{c});
    }
  }
}

KeyOutcome shortcut(uint16_t key, ShortcutChoices& choices, std::vector<input::InputEvent>& queue) {
  using K = Shortcut::Kind;
  KeyOutcome out;
  // The usages of 1 to 9 are consecutive, so the subtraction gives a display index from zero: 1
  // gives 0, and 9 gives 0x26 - 0x1E = 8. The 0 key (0x27) falls outside.
  if (key >= usage::k1 && key <= usage::k9) {
    out.shortcut = Shortcut{K::SelectDisplay, static_cast<uint8_t>(key - usage::k1)};
    return out;
  }
  switch (key) {
    case usage::kB: out.shortcut = Shortcut{K::BotPause}; break;
    case usage::kE: out.shortcut = Shortcut{K::NextDisplay}; break;
    case usage::kF: out.shortcut = Shortcut{K::ToggleFullscreen}; break;
    case usage::kL: out.shortcut = Shortcut{K::ToggleRelativeMouse}; break;
    case usage::kM: out.shortcut = Shortcut{K::ToggleMenu}; break;
    case usage::kQ: out.shortcut = Shortcut{K::Quit}; break;
    case usage::kW: out.shortcut = Shortcut{K::ToggleAllDisplays}; break;
    case usage::kDelete: queue.push_back(input::InputEvent::CtrlAltDel{}); break;
    case usage::kP: {
      // Steps first and reads afterwards: from 0 the presses select 60, 30, then automatic again.
      // The index stays in the caller's choices, so the next press goes on from there.
      choices.frame_rate = static_cast<uint8_t>((choices.frame_rate + 1) % kFrameRates.size());
      const uint32_t fps = kFrameRates[choices.frame_rate];
      out.shortcut = Shortcut{K::CycleFrameRate};
      out.line = fps == 0 ? std::string("fréquence demandée : auto\n")
                          : fmt::format("fréquence demandée : {} img/s\n", fps);
      proto::control::ConfigRequest request;
      // Automatic goes back to the usual 60.
      request.set_fps(fps == 0 ? 60 : fps);
      out.request = std::move(request);
      break;
    }
    case usage::kR: {
      choices.resolution = static_cast<uint8_t>((choices.resolution + 1) % kResolutions.size());
      const Size size = kResolutions[choices.resolution];
      out.shortcut = Shortcut{K::CycleResolution};
      out.line = size.width == 0 ? std::string("résolution demandée : native\n")
                                 : fmt::format("résolution demandée : {}x{}\n", size.width, size.height);
      proto::control::ConfigRequest request;
      // Native is sent as 0 by 0, unlike the automatic frame rate, which is replaced by 60 before
      // sending.
      request.set_width(size.width);
      request.set_height(size.height);
      out.request = std::move(request);
      break;
    }
    default: break;
  }
  return out;
}

}  // namespace

bool hw_keyboard() {
  const int forced = hw_keyboard_override.load(std::memory_order_relaxed);
  return forced < 0 ? true : forced != 0;
}

// The constructor keeps the value it replaces, so nested scopes unwind only if they end in reverse
// order: from -1, an outer false sets 0, an inner true sets 1, and their ends restore 0, then -1.
ScopedHwKeyboard::ScopedHwKeyboard(bool present)
    : previous_(hw_keyboard_override.exchange(present ? 1 : 0, std::memory_order_relaxed)) {}

ScopedHwKeyboard::~ScopedHwKeyboard() { hw_keyboard_override.store(previous_, std::memory_order_relaxed); }

std::optional<ScanCode> scan_code(uint32_t usage) {
  if (usage >= kByUsage.size()) return std::nullopt;
  const Row& row = kByUsage[usage];
  if (row.scan == 0) return std::nullopt;
  return ScanCode{row.scan, row.extended};
}

void push_hw_key(uint32_t usage, bool pressed) {
  // Without this test the narrowing below would fold a large usage onto a real key, 0x10004 onto
  // 0x04.
  if (usage > 0xFFFF) return;
  std::lock_guard lock(queue_lock);
  hw_queue.push_back(HwKey{static_cast<uint16_t>(usage), pressed});
}

std::vector<HwKey> take_hw_keys() {
  std::lock_guard lock(queue_lock);
  return std::exchange(hw_queue, {});
}

std::optional<pace::Instant> KeyRepeat::drain(pace::Instant now, bool menu_open, bool focused,
                                              std::vector<input::InputEvent>& out) {
  for (const HwKey& change : take_hw_keys()) {
    const auto code = scan_code(change.usage);
    if (!code) continue;
    // Releases still pass while the menu is open, so a key pressed before it opened does not stay
    // down on the host.
    if (menu_open && change.pressed) continue;
    out.push_back(input::InputEvent::Key{code->scan, change.pressed, code->extended});
    if (!change.pressed) {
      // Releasing another key leaves the repeat alone: hold A, press B, release A, and B goes on
      // repeating.
      if (held_ && held_->key == *code) held_.reset();
      continue;
    }
    const bool modifier = change.usage >= kFirstModifier && change.usage <= kLastModifier;
    if (modifier || change.usage == kCapsLock) continue;
    held_ = Held{*code, now + kFirstDelay};
  }
  if (menu_open || !focused) held_.reset();
  if (!held_) return std::nullopt;
  // At most one repeat per turn, and the next is counted from now, so a late turn causes no burst:
  // a repeat due at 450 ms but handled at 500 is followed by one at 533.
  if (now >= held_->next) {
    out.push_back(input::InputEvent::Key{held_->key.scan, true, held_->key.extended});
    held_->next = now + kInterval;
  }
  return held_->next;
}

std::optional<ScanCode> KeyRepeat::repeating() const {
  if (!held_) return std::nullopt;
  return held_->key;
}

KeyOutcome key_input(const platform::KeyboardInput& key, const platform::Modifiers& modifiers, bool hw_keyboard,
                     ShortcutChoices& choices, std::vector<input::InputEvent>& queue) {
  // Tested before either path, so a key pressed with all three modifiers is not sent as a key or
  // as text. This branch also takes releases and repeats: they start no shortcut but still queue a
  // release-all.
  if (all_three(modifiers)) {
    KeyOutcome out;
    if (key.pressed && !key.repeat && key.usage) out = shortcut(*key.usage, choices, queue);
    // The first modifiers may already have reached the host as presses before the third went down;
    // this lets them go. It comes after shortcut, so a Ctrl+Alt+Del event stays ahead of it.
    queue.push_back(input::InputEvent::ReleaseAll{});
    out.released_all = true;
    return out;
  }
  if (hw_keyboard) {
    // The keyboard's own changes speak for it, Backspace included: the
    // text it types would only say the same keys again.
    if (key.usage && !key.repeat) push_hw_key(*key.usage, key.pressed);
    return {};
  }
  if (key.usage == usage::kBackspace) {
    // Press and release are passed on as they come, system repeats included, since KeyRepeat is
    // fed from the hardware queue alone.
    queue_key(queue, kBackspaceScan, key.pressed);
    return {};
  }
  if (!key.pressed || key.text.empty()) return {};
  type_text(key.text, queue);
  return KeyOutcome{.typed_text = true};
}

bool menu_shortcut(const platform::KeyboardInput& key, const platform::Modifiers& modifiers) {
  return all_three(modifiers) && key.usage == usage::kM;
}

std::string relative_mouse_line(bool relative) {
  return fmt::format("souris {}\n", relative ? "relative (jeux) : Ctrl+Alt+Maj+L pour la libérer" : "absolue (bureau)");
}

}  // namespace varnel::client
