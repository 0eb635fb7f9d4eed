#include "input/event.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/test_support.h"

namespace varnel::input {
namespace {

using E = InputEvent;
namespace pb = pad_button;

struct WireCase {
  std::string name;
  InputEvent event;
  std::string bytes;
};

std::vector<WireCase> wire_cases() {
  E::PadSensors second_touch_only{.slot = 1,
                                  .second_touch = E::TouchPoint{0x0102, 0x0304},
                                  .rotation_rate = {1, -1, 2},
                                  .acceleration = {-2, 3, -4}};
  E::PadSensors both_touches{.slot = 0,
                             .first_touch = E::TouchPoint{0xFFFF, 0},
                             .second_touch = E::TouchPoint{7, 8},
                             .rotation_rate = {-32768, 32767, 0},
                             .acceleration = {0, 0, 0}};
  PadState pad{.buttons = pb::kA | pb::kDpadUp,
               .left_x = -32768,
               .left_y = 32767,
               .right_x = 1,
               .right_y = -2,
               .left_trigger = 0x80,
               .right_trigger = 0xFF};
  return {
      {"extended key down", E::Key{0x1D, true, true}, "01 03 1D 00 03"},
      {"plain key up", E::Key{0x2A, false, false}, "01 03 2A 00 00"},
      {"wide scan code, little-endian", E::Key{0x1234, true, false}, "01 03 34 12 01"},
      {"extended key up", E::Key{0x48, false, true}, "01 03 48 00 02"},
      {"absolute move on an extra display", E::MouseMove{1, 0x1234, 0xFFFF}, "02 05 01 34 12 FF FF"},
      {"relative motion", E::MouseMotion{-1, 300}, "03 04 FF FF 2C 01"},
      {"forward button down", E::MouseButton{5, true}, "04 02 05 01"},
      {"left button up", E::MouseButton{1, false}, "04 02 01 00"},
      {"wheel one notch up and two right", E::Wheel{-120, 240}, "05 04 88 FF F0 00"},
      {"release all", E::ReleaseAll{}, "06 00"},
      {"ctrl alt del", E::CtrlAltDel{}, "08 00"},
      {"text beyond the basic plane", E::Text{0x1F600}, "09 04 00 F6 01 00"},
      {"pad state", E::Pad{2, pad}, "20 0D 02 01 10 80 FF 00 80 FF 7F 01 00 FE FF"},
      {"released pad", E::Pad{3, PadState{}}, "20 0D 03 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"pad removed", E::PadRemoved{3}, "21 01 03"},
      {"sensors with only the second touch", second_touch_only,
       "22 16 01 02 00 00 00 00 02 01 04 03 01 00 FF FF 02 00 FE FF 03 00 FC FF"},
      {"sensors with both touches", both_touches,
       "22 16 00 03 FF FF 00 00 07 00 08 00 00 80 FF 7F 00 00 00 00 00 00 00 00"},
      {"sensors without touches", E::PadSensors{.slot = 2},
       "22 16 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
  };
}

TEST(InputEventWire, EachKindEncodesToItsBytesAndDecodesBack) {
  for (const auto& c : wire_cases()) {
    SCOPED_TRACE(c.name);
    core::Bytes out;
    c.event.encode(out);
    EXPECT_EQ(to_hex(out), to_hex(hex(c.bytes))) << describe(c.event);
    auto decoded = decode(out);
    ASSERT_TRUE(decoded) << decoded.error().one_line();
    EXPECT_EQ(*decoded, std::vector<InputEvent>{c.event});
  }
}

TEST(InputEventWire, EncodeAppendsSoAMessageIsTheEventsInOrder) {
  core::Bytes message = {0xAA};  // whatever the buffer held before stays
  std::vector<InputEvent> events;
  std::string expected = "AA";
  for (const auto& c : wire_cases()) {
    c.event.encode(message);
    events.push_back(c.event);
    expected += " " + c.bytes;
  }
  EXPECT_EQ(to_hex(message), to_hex(hex(expected)));
  auto decoded = decode(core::ByteView(message).subspan(1));
  ASSERT_TRUE(decoded) << decoded.error().one_line();
  EXPECT_EQ(*decoded, events);
}

TEST(InputEventWire, EmptyMessageHoldsNoEvents) {
  auto decoded = decode({});
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->empty());
}

TEST(InputEventWire, DecodeRefusesWhatNoEncoderWrites) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string offset_text;
  };
  const std::vector<Case> cases = {
      {"unused type 0x07", "07 00", "à l'octet 0"},
      {"unknown type", "06 00 FF 00", "à l'octet 2"},
      {"length not the type's", "01 02 1D 00", "à l'octet 0"},
      {"empty event given a payload", "06 01 00", "à l'octet 0"},
      {"payload cut short", "01 03 1D 00", "à l'octet 0"},
      {"header cut short", "08 00 06", "à l'octet 2"},
      {"reserved key flag", "01 03 1D 00 04", "à l'octet 0"},
      {"button state neither 0 nor 1", "04 02 01 02", "à l'octet 0"},
      {"reserved touch flag", "22 16 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "à l'octet 0"},
      {"absent touch with a position",
       "22 16 00 02 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "à l'octet 0"},
      {"surrogate as text", "09 04 00 D8 00 00", "à l'octet 0"},
      {"text beyond Unicode", "09 04 00 00 11 00", "à l'octet 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode(hex(c.bytes));
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().one_line().find(c.offset_text), std::string::npos) << decoded.error().one_line();
  }
}


TEST(InputEventWire, RandomEventsSurviveTheRoundTrip) {
  std::mt19937 rng(1101);
  for (int round = 0; round < 500; ++round) {
    std::vector<InputEvent> events;
    core::Bytes message;
    for (size_t i = rng() % 8; i > 0; --i) {
      events.push_back(random_event(rng));
      events.back().encode(message);
    }
    auto decoded = decode(message);
    ASSERT_TRUE(decoded) << decoded.error().one_line() << " in " << to_hex(message);
    ASSERT_EQ(*decoded, events);
  }
}

// Garbage and damaged messages: decoding never reads out of bounds, and what
// it accepts is exactly what an encoder would have written.
TEST(InputEventWire, DecodeSurvivesRandomAndMutatedBytes) {
  std::mt19937 rng(0x1110);
  auto check = [](const core::Bytes& message) {
    auto decoded = decode(message);
    if (!decoded) return;
    core::Bytes again;
    for (const auto& e : *decoded) e.encode(again);
    ASSERT_EQ(to_hex(again), to_hex(message));
  };
  for (int round = 0; round < 3000; ++round) {
    core::Bytes noise(rng() % 64);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    check(noise);

    core::Bytes message;
    for (size_t i = 1 + rng() % 6; i > 0; --i) random_event(rng).encode(message);
    switch (rng() % 4) {
      case 0: message[rng() % message.size()] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      case 1: message.resize(rng() % message.size()); break;
      case 2: message.insert(message.begin() + rng() % message.size(), static_cast<uint8_t>(rng())); break;
      default: message[rng() % message.size()] = static_cast<uint8_t>(rng()); break;
    }
    check(message);
  }
}

}  // namespace
}  // namespace varnel::input
