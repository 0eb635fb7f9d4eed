#include "input/event.h"

namespace varnel::input {

namespace {

// Every message this module can show.
namespace text {
inline constexpr char kTruncatedHeader[] = "événement d'entrée tronqué à l'octet {} : en-tête incomplet";
inline constexpr char kTruncatedPayload[] =
    "événement d'entrée tronqué à l'octet {} : {} octets annoncés, {} présents";
inline constexpr char kUnknownType[] = "type d'événement d'entrée inconnu à l'octet {} : 0x{:02x}";
inline constexpr char kBadLength[] = "longueur {} invalide pour le type 0x{:02x} à l'octet {} ({} attendus)";
inline constexpr char kBadFlags[] = "drapeaux 0x{:02x} invalides à l'octet {}";
inline constexpr char kBadButtonState[] = "état de bouton {} invalide à l'octet {}";
inline constexpr char kAbsentTouchWithPosition[] = "contact absent mais positionné à l'octet {}";
inline constexpr char kBadCharacter[] = "caractère U+{:04X} invalide à l'octet {}";
}  // namespace text

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

constexpr uint8_t kKeyPressed = 0x01;
constexpr uint8_t kKeyExtended = 0x02;
constexpr uint8_t kFirstTouch = 0x01;
constexpr uint8_t kSecondTouch = 0x02;

// Payload length of each type; none for a type we do not know.
std::optional<uint8_t> payload_length(uint8_t type) {
  switch (static_cast<EventType>(type)) {
    case EventType::Key: return 3;
    case EventType::MouseMove: return 5;
    case EventType::MouseMotion: return 4;
    case EventType::MouseButton: return 2;
    case EventType::Wheel: return 4;
    case EventType::ReleaseAll: return 0;
    case EventType::CtrlAltDel: return 0;
    case EventType::Text: return 4;
    case EventType::Pad: return 13;
    case EventType::PadRemoved: return 1;
    case EventType::PadSensors: return 22;
  }
  return std::nullopt;
}

bool is_scalar_value(uint32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// Reads the payload of a type whose length has been checked, so every field
// is in bounds; `at` is the event's offset in the message, for errors.
core::Result<InputEvent> decode_payload(EventType type, const uint8_t* p, size_t at) {
  using E = InputEvent;
  auto i16 = [](const uint8_t* q) { return static_cast<int16_t>(core::load_u16le(q)); };
  switch (type) {
    case EventType::Key: {
      uint8_t flags = p[2];
      if (flags & ~(kKeyPressed | kKeyExtended)) return core::fail(text::kBadFlags, flags, at);
      return E::Key{core::load_u16le(p), (flags & kKeyPressed) != 0, (flags & kKeyExtended) != 0};
    }
    case EventType::MouseMove:
      return E::MouseMove{p[0], core::load_u16le(p + 1), core::load_u16le(p + 3)};
    case EventType::MouseMotion:
      return E::MouseMotion{i16(p), i16(p + 2)};
    case EventType::MouseButton:
      if (p[1] > 1) return core::fail(text::kBadButtonState, p[1], at);
      return E::MouseButton{p[0], p[1] == 1};
    case EventType::Wheel:
      return E::Wheel{i16(p), i16(p + 2)};
    case EventType::ReleaseAll:
      return E::ReleaseAll{};
    case EventType::CtrlAltDel:
      return E::CtrlAltDel{};
    case EventType::Text: {
      uint32_t c = core::load_u32le(p);
      if (!is_scalar_value(c)) return core::fail(text::kBadCharacter, c, at);
      return E::Text{c};
    }
    case EventType::Pad: {
      PadState s;
      s.buttons = core::load_u16le(p + 1);
      s.left_trigger = p[3];
      s.right_trigger = p[4];
      s.left_x = i16(p + 5);
      s.left_y = i16(p + 7);
      s.right_x = i16(p + 9);
      s.right_y = i16(p + 11);
      return E::Pad{p[0], s};
    }
    case EventType::PadRemoved:
      return E::PadRemoved{p[0]};
    case EventType::PadSensors: {
      uint8_t flags = p[1];
      if (flags & ~(kFirstTouch | kSecondTouch)) return core::fail(text::kBadFlags, flags, at);
      E::PadSensors s;
      s.slot = p[0];
      // A touch that is not there has no position either.
      auto stray = [](bool present, const uint8_t* q) {
        return !present && (core::load_u16le(q) != 0 || core::load_u16le(q + 2) != 0);
      };
      auto touch = [](bool present, const uint8_t* q) -> std::optional<E::TouchPoint> {
        if (!present) return std::nullopt;
        return E::TouchPoint{core::load_u16le(q), core::load_u16le(q + 2)};
      };
      const bool first = flags & kFirstTouch;
      const bool second = flags & kSecondTouch;
      if (stray(first, p + 2) || stray(second, p + 6)) return core::fail(text::kAbsentTouchWithPosition, at);
      s.first_touch = touch(first, p + 2);
      s.second_touch = touch(second, p + 6);
      for (size_t i = 0; i < 3; ++i) {
        s.rotation_rate[i] = i16(p + 10 + 2 * i);
        s.acceleration[i] = i16(p + 16 + 2 * i);
      }
      return s;
    }
  }
  // Unreachable: the caller only passes types with a known length.
  return core::fail(text::kUnknownType, at, static_cast<uint8_t>(type));
}

}  // namespace

EventType InputEvent::type() const {
  return std::visit(Overloaded{
                        [](const Key&) { return EventType::Key; },
                        [](const MouseMove&) { return EventType::MouseMove; },
                        [](const MouseMotion&) { return EventType::MouseMotion; },
                        [](const MouseButton&) { return EventType::MouseButton; },
                        [](const Wheel&) { return EventType::Wheel; },
                        [](const ReleaseAll&) { return EventType::ReleaseAll; },
                        [](const CtrlAltDel&) { return EventType::CtrlAltDel; },
                        [](const Text&) { return EventType::Text; },
                        [](const Pad&) { return EventType::Pad; },
                        [](const PadRemoved&) { return EventType::PadRemoved; },
                        [](const PadSensors&) { return EventType::PadSensors; },
                    },
                    kind);
}

void InputEvent::encode(core::Bytes& out) const {
  EventType t = type();
  core::ByteWriter w(out);
  w.u8(static_cast<uint8_t>(t)).u8(*payload_length(static_cast<uint8_t>(t)));
  std::visit(Overloaded{
                 [&](const Key& e) {
                   w.u16le(e.scan).u8(static_cast<uint8_t>((e.pressed ? kKeyPressed : 0) |
                                                           (e.extended ? kKeyExtended : 0)));
                 },
                 [&](const MouseMove& e) { w.u8(e.stream_id).u16le(e.x).u16le(e.y); },
                 [&](const MouseMotion& e) { w.i16le(e.dx).i16le(e.dy); },
                 [&](const MouseButton& e) { w.u8(e.button).u8(e.down ? 1 : 0); },
                 [&](const Wheel& e) { w.i16le(e.horizontal).i16le(e.vertical); },
                 [&](const ReleaseAll&) {},
                 [&](const CtrlAltDel&) {},
                 [&](const Text& e) { w.u32le(e.character); },
                 [&](const Pad& e) {
                   const PadState& s = e.state;
                   w.u8(e.slot).u16le(s.buttons).u8(s.left_trigger).u8(s.right_trigger);
                   w.i16le(s.left_x).i16le(s.left_y).i16le(s.right_x).i16le(s.right_y);
                 },
                 [&](const PadRemoved& e) { w.u8(e.slot); },
                 [&](const PadSensors& e) {
                   uint8_t flags = static_cast<uint8_t>((e.first_touch ? kFirstTouch : 0) |
                                                        (e.second_touch ? kSecondTouch : 0));
                   TouchPoint first = e.first_touch.value_or(TouchPoint{});
                   TouchPoint second = e.second_touch.value_or(TouchPoint{});
                   w.u8(e.slot).u8(flags);
                   w.u16le(first.x).u16le(first.y).u16le(second.x).u16le(second.y);
                   for (int16_t v : e.rotation_rate) w.i16le(v);
                   for (int16_t v : e.acceleration) w.i16le(v);
                 },
             },
             kind);
}

core::Result<std::vector<InputEvent>> decode(core::ByteView message) {
  std::vector<InputEvent> events;
  core::ByteReader r(message);
  while (r.remaining() > 0) {
    size_t at = r.position();
    if (r.remaining() < 2) return core::fail(text::kTruncatedHeader, at);
    uint8_t type = *r.u8();
    uint8_t length = *r.u8();
    auto expected = payload_length(type);
    if (!expected) return core::fail(text::kUnknownType, at, type);
    if (length != *expected) return core::fail(text::kBadLength, length, type, at, *expected);
    auto payload = r.bytes(length);
    if (!payload) return core::fail(text::kTruncatedPayload, at, length, r.remaining());
    auto event = decode_payload(static_cast<EventType>(type), payload->data(), at);
    if (!event) return std::unexpected(std::move(event.error()));
    events.push_back(*event);
  }
  return events;
}

}  // namespace varnel::input
