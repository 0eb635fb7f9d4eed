// Control messages: the schema as the host expects it, the exact bytes of the
// encoding, round trips of every kind, and random input through the reader.
#include "proto/control.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

#include "proto/strict.h"
#include "support/hex.h"

namespace varnel::proto::control {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::util::MessageDifferencer;

using test_support::hex;

// Pins the control protocol from three sides: the schema as text built from protobuf descriptors,
// the exact bytes in a table that is used for writing and for reading, and messages filled through
// reflection that must survive encode and decode. The last test reuses both the filled messages
// and the byte table as a corpus to damage. Payloads start with the channel byte, while
// encoded_len and append_encoded leave it out. Bytes are compared as hex text, so that a failure
// prints something readable.
std::string to_hex(core::ByteView bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{:02X}", i ? " " : "", bytes[i]);
  return out;
}

// ---------------------------------------------------------------------------
// Schema: each message's fields as "number name [optional|repeated] type".

std::string describe(const Descriptor& type) {
  std::string out;
  // Fields come in the order of their declaration in the schema, so the expected strings depend on
  // that order as well as on the numbers.
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor* f = type.field(i);
    // message_type() and enum_type() are null for fields of other kinds. Records and enumerations
    // therefore show their own name, and the rest show the scalar's name, such as "uint32".
    std::string kind = f->message_type() ? f->message_type()->name()
                       : f->enum_type()  ? f->enum_type()->name()
                                         : f->type_name();
    // The label follows the written keyword, not presence: a singular record such as "client" can
    // be absent but has no keyword, so it gets no label.
    std::string label = f->is_repeated() ? "repeated " : f->has_optional_keyword() ? "optional " : "";
    out += fmt::format("{}{} {} {}{}", i ? "; " : "", f->number(), f->name(), label, kind);
  }
  return out;
}

// Descriptors of generated types live as long as the program, so a plain pointer is enough.
struct SchemaCase {
  const Descriptor* type;
  const char* fields;
};

TEST(ControlSchema, EveryMessageHasTheFieldsTheHostExpects) {
  const SchemaCase cases[] = {
      {ClientHello::descriptor(),
       "1 decoders repeated DecoderCaps; 2 display ClientDisplay; 3 requested_width uint32; "
       "4 requested_height uint32; 5 requested_fps uint32; 6 requested_codec Codec; 7 max_bitrate_kbps uint32; "
       "8 priority uint32; 9 measured_kbps uint32; 10 adaptive bool; 11 ladder repeated LadderStep; "
       "12 chroma444 bool; 13 ten_bit bool; 14 video_parts bool"},
      {DecoderCaps::descriptor(),
       "1 codec Codec; 2 profiles repeated string; 3 max_level uint32; 4 max_width uint32; 5 max_height uint32; "
       "6 max_fps uint32; 7 validated_4k120 bool"},
      {LadderStep::descriptor(), "1 min_kbps uint32; 2 height uint32"},
      {ClientDisplay::descriptor(), "1 width uint32; 2 height uint32; 3 refresh_hz uint32; 4 hdr bool"},
      {StreamConfig::descriptor(),
       "1 stream_gen uint32; 2 codec Codec; 3 profile string; 4 width uint32; 5 height uint32; 6 fps uint32; "
       "7 bit_depth uint32; 8 colorimetry string; 9 target_bitrate_kbps uint32; 10 fec_ratio float; "
       "11 stream_id uint32; 12 display string; 13 chroma444 bool; 14 chroma444_available bool; 15 encoder string; "
       "16 limit StreamLimit; 17 intra_refresh_frames uint32; 18 ref_invalidation bool"},
      {StreamLimit::descriptor(), "1 by int32; 2 kbps uint32; 3 size bool; 4 fps bool; 5 quality bool"},
      {ConfigRequest::descriptor(),
       "1 width optional uint32; 2 height optional uint32; 3 fps optional uint32; 4 codec optional Codec; "
       "5 max_bitrate_kbps optional uint32; 6 display optional string; 7 adaptive optional bool; "
       "8 chroma444 optional bool; 9 client ClientDisplay; 10 ten_bit optional bool; 11 priority optional uint32"},
      {KeyframeRequest::descriptor(), "1 stream_id uint32"},
      {FrameLoss::descriptor(), "1 frame_ids repeated uint32; 2 last_good_frame_id uint32; 3 stream_id uint32"},
      {ReceiverReport::descriptor(),
       "1 loss float; 2 jitter_us uint32; 3 frames_decoded uint32; 4 frames_dropped uint32; 5 decode_us uint32; "
       "6 render_us uint32; 7 summary string"},
      {SenderReport::descriptor(), "1 target_bitrate_kbps uint32; 2 encode_us uint32; 3 fec_ratio float"},
      {Ping::descriptor(), "1 t0 uint64"},
      {Pong::descriptor(), "1 t0 uint64; 2 t1 uint64; 3 t2 uint64"},
      {CursorShape::descriptor(),
       "1 shape_id uint32; 2 width uint32; 3 height uint32; 4 hotspot_x uint32; 5 hotspot_y uint32; 6 png bytes"},
      {DisplayList::descriptor(), "1 displays repeated Display; 2 current string; 3 can_add uint32"},
      {Display::descriptor(),
       "1 id string; 2 width uint32; 3 height uint32; 4 refresh_hz uint32; 5 primary bool; 6 is_virtual bool; "
       "7 removable bool"},
      {PathSwitch::descriptor(), "1 path_id uint32"},
      {MtuProbeAck::descriptor(), "1 size uint32"},
      {ProbeRequest::descriptor(),
       "1 probe_id uint32; 2 direction uint32; 3 steps_kbps repeated uint32; 4 step_ms uint32"},
      {ProbeReport::descriptor(), "1 probe_id uint32; 2 steps repeated ProbeStep"},
      {ProbeStep::descriptor(), "1 kbps uint32; 2 recv_kbps uint32; 3 loss float; 4 delay_slope_us_per_s int32"},
      {Close::descriptor(), "1 reason uint32; 2 message string"},
      {ExtraStreams::descriptor(), "1 displays repeated string"},
      {DisplayRequest::descriptor(), "1 add string; 2 remove string"},
      {HostInfo::descriptor(),
       "1 cpu string; 2 cpu_threads uint32; 3 ram_mb uint64; 4 gpus repeated GpuInfo; 5 os string; 6 run_as string"},
      {GpuInfo::descriptor(),
       "1 name string; 2 vendor string; 3 vram_mb uint64; 4 encoders repeated string; 5 hevc444 bool; "
       "6 streaming bool; 7 decoders repeated string; 8 hevc444_decode bool"},
      {TextFocus::descriptor(), "1 editing bool"},
      {BotModel::descriptor(),
       "1 id uint64; 2 response bool; 3 part uint32; 4 parts uint32; 5 data bytes; 6 ack bool; 7 have bytes; "
       "8 status uint32"},
      {BotModels::descriptor(), "1 names repeated string; 2 selected string"},
      {BotModelSelect::descriptor(), "1 name string; 2 query bool"},
  };
  // A mismatch in one message does not stop the loop, so one run shows all the messages that
  // differ.
  for (const auto& c : cases) EXPECT_EQ(describe(*c.type), c.fields) << c.type->name();
}

TEST(ControlSchema, TheEnvelopeIsOneOneofOfTwentyThreeKinds) {
  // A new kind changes this text and also the count of 23 in EveryKindComesBackEqual.
  EXPECT_EQ(describe(*ControlMessage::descriptor()),
            "1 client_hello ClientHello; 2 stream_config StreamConfig; 3 config_request ConfigRequest; "
            "4 keyframe_request KeyframeRequest; 5 frame_loss FrameLoss; 6 receiver_report ReceiverReport; "
            "7 sender_report SenderReport; 8 ping Ping; 9 pong Pong; 10 cursor_shape CursorShape; "
            "11 display_list DisplayList; 12 path_switch PathSwitch; 13 mtu_probe_ack MtuProbeAck; "
            "14 probe_request ProbeRequest; 15 probe_report ProbeReport; 16 close Close; "
            "17 extra_streams ExtraStreams; 18 display_request DisplayRequest; 19 host_info HostInfo; "
            "20 text_focus TextFocus; 21 bot_model BotModel; 22 bot_models BotModels; "
            "23 bot_model_select BotModelSelect");
  const Descriptor* envelope = ControlMessage::descriptor();
  // The "real" count leaves out the hidden one-field oneofs that protobuf makes for optional
  // fields.
  ASSERT_EQ(envelope->real_oneof_decl_count(), 1);
  EXPECT_EQ(envelope->oneof_decl(0)->name(), "msg");
  // Equal counts mean that no field stands outside the oneof, so a message carries at most one
  // kind.
  EXPECT_EQ(envelope->oneof_decl(0)->field_count(), envelope->field_count());
}

TEST(ControlSchema, CodecKeepsItsOwnNumbering) {
  // Zero is what an unset enumeration field reads as, so this name has to keep that number.
  EXPECT_EQ(Unspecified, 0);
  EXPECT_EQ(H264, 1);
  EXPECT_EQ(H265, 2);
  EXPECT_EQ(Av1, 3);
}

// ---------------------------------------------------------------------------
// Exact bytes.

struct BytesCase {
  const char* name;
  ControlMessage message;
  // Hex text with the channel byte first, used both as the encoder's expected output and as the
  // reader's input.
  const char* payload;
  // False where the message holds what the encoding cannot carry (-0).
  bool reads_back_equal = true;
};

// Touching the variant selects it, even when stream_id is 0 and the record ends up with no bytes
// of its own.
ControlMessage keyframe_request(uint32_t stream_id) {
  ControlMessage m;
  m.mutable_keyframe_request()->set_stream_id(stream_id);
  return m;
}

ControlMessage ping(uint64_t t0) {
  ControlMessage m;
  m.mutable_ping()->set_t0(t0);
  return m;
}

// The record is already selected when fill receives it, so a fill that does nothing still gives a
// config request, present and empty.
template <class Fill>
ControlMessage config_request(Fill fill) {
  ControlMessage m;
  fill(*m.mutable_config_request());
  return m;
}

// Puts the slope two levels down, in one step of a report, so that the lengths of both enclosing
// records depend on its size.
ControlMessage probe_step_slope(int32_t slope) {
  ControlMessage m;
  m.mutable_probe_report()->add_steps()->set_delay_slope_us_per_s(slope);
  return m;
}

// Builds the table anew on each call, so each test owns its messages.
std::vector<BytesCase> bytes_cases() {
  std::vector<BytesCase> cases;
  cases.push_back({"an empty envelope is the channel byte alone", ControlMessage(), "04"});
  cases.push_back({"a keyframe request for stream 0 is the variant's key and length 0", keyframe_request(0),
                   "04 22 00"});
  cases.push_back({"a ping at time 1", ping(1), "04 42 02 08 01"});
  // A varint carries 7 bits per byte, so 64 bits need 10 bytes. The length 0B is those 10 plus the
  // key 08.
  cases.push_back({"a ping at the largest time takes a 10-byte varint",
                   ping(std::numeric_limits<uint64_t>::max()), "04 42 0B 08 FF FF FF FF FF FF FF FF FF 01"});
  cases.push_back({"a config request with nothing present", config_request([](ConfigRequest&) {}), "04 1A 00"});
  cases.push_back({"a config request with chroma444 present and false",
                   config_request([](ConfigRequest& r) { r.set_chroma444(false); }), "04 1A 02 40 00"});
  // Fields marked optional are written whenever they are present: 08 00 is width, 32 00 is display
  // with length 0, and 58 00 is priority (11 × 8 = 0x58).
  cases.push_back({"optional fields holding 0 and the empty text are written",
                   config_request([](ConfigRequest& r) {
                     r.set_width(0);
                     r.set_display("");
                     r.set_priority(0);
                   }),
                   "04 1A 06 08 00 32 00 58 00"});
  cases.push_back({"an empty nested client record is written as key and length 0",
                   config_request([](ConfigRequest& r) { r.mutable_client(); }), "04 1A 02 4A 00"});
  cases.push_back({"a codec outside the enumeration keeps its number",
                   config_request([](ConfigRequest& r) { r.set_codec(static_cast<Codec>(7)); }), "04 1A 02 20 07"});
  // The lengths add up from the inside: key 20 and 10 bytes make 0B, then 12 0B and those 11 bytes
  // make 0D.
  cases.push_back({"a negative int32 is sign-extended to 10 bytes", probe_step_slope(-1),
                   "04 7A 0D 12 0B 20 FF FF FF FF FF FF FF FF FF 01"});
  {
    ControlMessage m;
    m.mutable_frame_loss()->add_frame_ids(1);
    m.mutable_frame_loss()->add_frame_ids(300);
    // Packed means one key, 0A, and one length, 03, for the whole list. The value 1 takes one byte
    // and 300 takes two, AC 02.
    cases.push_back({"repeated uint32 is written packed", m, "04 2A 05 0A 03 01 AC 02"});
  }
  {
    ControlMessage m;
    // The ratio is set before the bitrate, yet the bitrate must come first in the bytes. 1000 is
    // E8 07 (104 + 7 × 128), and 0.25 is 0x3E800000 with its lowest byte first.
    m.mutable_sender_report()->set_fec_ratio(0.25f);
    m.mutable_sender_report()->set_target_bitrate_kbps(1000);
    cases.push_back({"fields go in number order, float as 4 little-endian bytes", m,
                     "04 3A 08 08 E8 07 1D 00 00 80 3E"});
  }
  {
    ControlMessage m;
    m.mutable_receiver_report()->set_loss(-0.0f);
    // The report itself is still written, with length 0, but the sign is lost on the way. The
    // message read back has no loss set and does not equal the original, hence the false.
    cases.push_back({"a float holding -0 is not written", m, "04 32 00", false});
  }
  {
    ControlMessage m;
    // The same rule has to reach into the elements of a repeated record. The step's length of 02
    // covers kbps alone.
    auto* step = m.mutable_probe_report()->add_steps();
    step->set_kbps(1);
    step->set_loss(-0.0f);
    cases.push_back({"a nested float holding -0 is not written either", m, "04 7A 04 12 02 08 01", false});
  }
  {
    ControlMessage m;
    m.mutable_close()->set_reason(1);
    // Field 16 is the first whose key needs two bytes: 16 × 8 + 2 = 130, written 82 01.
    cases.push_back({"the close the shell sends when it ends a stream", m, "04 82 01 02 08 01"});
  }
  return cases;
}

TEST(ControlEncoding, WritesTheExpectedBytes) {
  for (const auto& c : bytes_cases()) {
    core::Bytes payload = encode(c.message);
    EXPECT_EQ(to_hex(payload), to_hex(hex(c.payload))) << c.name;
    // encoded_len counts the message without its channel byte, hence the 1 taken off.
    EXPECT_EQ(encoded_len(c.message), payload.size() - 1) << c.name;
  }
}

TEST(ControlEncoding, ReadsTheSameBytesBack) {
  for (const auto& c : bytes_cases()) {
    // Reads the table's bytes, not the encoder's output, so that the same mistake on both sides
    // cannot cancel out.
    auto decoded = decode(hex(c.payload));
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().one_line();
    EXPECT_EQ(to_hex(encode(*decoded)), to_hex(hex(c.payload))) << c.name;
    // The bytes must match in all cases, but equality of the messages is skipped where the
    // original held a -0.
    if (c.reads_back_equal) {
      EXPECT_TRUE(MessageDifferencer::Equals(*decoded, c.message)) << c.name << ": " << decoded->ShortDebugString();
    }
  }
}

TEST(ControlEncoding, AConfigRequestAloneEncodesToItsFields) {
  ConfigRequest chroma_only;
  chroma_only.set_chroma444(false);
  core::Bytes out;
  // Gives the record's own fields, with no channel byte and no envelope key or length around them.
  // 40 00 is field 8 with the value 0.
  append_encoded(chroma_only, out);
  EXPECT_EQ(to_hex(out), "40 00");

  core::Bytes nothing;
  append_encoded(ConfigRequest(), nothing);
  EXPECT_TRUE(nothing.empty());
}

TEST(ControlEncoding, ANegativeSlopeComesBackNegative) {
  auto decoded = decode(hex("04 7A 0D 12 0B 20 FF FF FF FF FF FF FF FF FF 01"));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->probe_report().steps_size(), 1);
  // The ten bytes are a 64-bit number, and its low 32 bits are taken back as a signed value.
  EXPECT_EQ(decoded->probe_report().steps(0).delay_slope_us_per_s(), -1);
}

TEST(ControlEncoding, NegativeZeroIsWrittenAsZeroWithoutTouchingTheCaller) {
  ControlMessage m;
  m.mutable_stream_config()->set_fec_ratio(-0.0f);
  m.mutable_stream_config()->set_width(1920);
  // The ratio is absent and the record holds only width: key 20, then 1920 = 15 × 128 as 80 0F.
  EXPECT_EQ(to_hex(encode(m)), "04 12 03 20 80 0F");
  EXPECT_EQ(encoded_len(m), 5u);
  // -0 and 0 compare equal, so only the sign bit can show that encode and encoded_len left the
  // caller's message as it was.
  EXPECT_TRUE(std::signbit(m.stream_config().fec_ratio()));
}

// ---------------------------------------------------------------------------
// Round trips of every kind, filled through reflection so that no field is
// forgotten: every field gets a value, lists get several, enumerations get
// values outside the enumeration too.

class Filler {
 public:
  // The seed alone decides the values, so a failure that names its seed can be repeated.
  explicit Filler(uint32_t seed) : rng_(seed) {}

  // Walks the fields of any message and calls itself through set and add for nested records. In a
  // oneof each field set would replace the one before, so filled hands over one variant's record
  // and never the envelope itself.
  void fill(Message& m, int depth = 0) {
    const Descriptor* type = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* f = type->field(i);
      if (f->is_repeated()) {
        // One to three entries, so a list is not left empty by this draw.
        int n = 1 + static_cast<int>(rng_() % 3);
        for (int j = 0; j < n; ++j) add(m, r, f, depth);
      } else {
        set(m, r, f, depth);
      }
    }
  }

 private:
  // Taking an array by reference lets a call pass a braced list, from which both the type and the
  // count are deduced. All entries must therefore have one type, which explains the suffixes and
  // casts in the callers.
  template <class T, size_t N>
  T pick(const T (&values)[N]) {
    return values[rng_() % N];
  }

  // Reflection needs the setter that matches the field's C++ type, since a wrong one aborts.
  // Strings and bytes share one C++ type, and text tells them apart.
  void set(Message& m, const Reflection* r, const FieldDescriptor* f, int depth) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: r->SetInt32(&m, f, int32()); break;
      case FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(&m, f, uint32()); break;
      case FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(&m, f, uint64()); break;
      case FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(&m, f, real()); break;
      case FieldDescriptor::CPPTYPE_BOOL: r->SetBool(&m, f, rng_() % 4 != 0); break;
      case FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(&m, f, enumeration()); break;
      case FieldDescriptor::CPPTYPE_STRING: r->SetString(&m, f, text(f)); break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // Stops at four levels, so a record type that contained itself could not recurse without
        // end. Below that the field stays absent.
        if (depth < 4) fill(*r->MutableMessage(&m, f), depth + 1);
        break;
      // FAIL returns from the enclosing function, which is why set and add return void. It marks
      // the test as failed, but the fill goes on with the next field.
      default: FAIL() << "no filler for " << f->full_name();
    }
  }

  // Handles the repeated types found in the schema above. A list of another type lands in the
  // default branch and needs a case of its own.
  void add(Message& m, const Reflection* r, const FieldDescriptor* f, int depth) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(&m, f, uint32()); break;
      case FieldDescriptor::CPPTYPE_STRING: r->AddString(&m, f, text(f)); break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (depth < 4) fill(*r->AddMessage(&m, f), depth + 1);
        break;
      default: FAIL() << "no filler for repeated " << f->full_name();
    }
  }

  int32_t int32() { return pick({0, 1, -1, -123456, std::numeric_limits<int32_t>::min(), 2147483647}); }
  // 127 and 128 stand on either side of the step from one varint byte to two, and the last two
  // values use the top bit.
  uint32_t uint32() { return pick({0u, 1u, 127u, 128u, 300u, 0x80000000u, 0xFFFFFFFFu}); }
  uint64_t uint64() { return pick({uint64_t(0), uint64_t(1), uint64_t(1) << 40, ~uint64_t(0)}); }
  // Leaves out -0, which encoding turns into an absent field, and NaN, which does not equal
  // itself. Either one would break the equality check of the round trip.
  float real() { return pick({0.0f, 0.5f, -1.25f, 1e-7f, 3.4e38f}); }
  int enumeration() { return pick({0, 1, 2, 3, 7, -5}); }
  // Bytes fields may hold anything, but string fields must be valid UTF-8 or the reader refuses
  // the whole message.
  std::string text(const FieldDescriptor* f) {
    if (f->type() == FieldDescriptor::TYPE_BYTES) {
      // The explicit lengths matter: without the 3, the last value would end at its leading zero
      // byte and be empty.
      return pick({std::string(), std::string("\x89PNG\r\n\x1a\n", 8), std::string("\x00\xFF\x80", 3)});
    }
    return pick({std::string(), std::string("écran 2"), std::string("\\\\.\\DISPLAY1"), std::string("H.265 ✓")});
  }

  std::mt19937 rng_;
};

// Asking reflection for the variant's mutable record selects it in the oneof. The kind thus stays
// selected even if all the values drawn for it are defaults.
ControlMessage filled(const FieldDescriptor& variant, uint32_t seed) {
  ControlMessage m;
  Filler(seed).fill(*m.GetReflection()->MutableMessage(&m, &variant));
  return m;
}

TEST(ControlRoundTrip, EveryKindComesBackEqual) {
  const Descriptor* envelope = ControlMessage::descriptor();
  ASSERT_EQ(envelope->field_count(), 23);
  for (int i = 0; i < envelope->field_count(); ++i) {
    const FieldDescriptor& variant = *envelope->field(i);
    // Eight seeds for 23 kinds make 184 round trips.
    for (uint32_t seed = 1; seed <= 8; ++seed) {
      ControlMessage original = filled(variant, seed);
      core::Bytes payload = encode(original);
      auto decoded = decode(payload);
      ASSERT_TRUE(decoded.has_value()) << variant.name() << " seed " << seed << ": " << decoded.error().one_line()
                                       << "\n" << to_hex(payload);
      // The generated case values are the field numbers, so the two can be compared directly.
      EXPECT_EQ(decoded->msg_case(), variant.number()) << variant.name();
      EXPECT_TRUE(MessageDifferencer::Equals(*decoded, original))
          << variant.name() << " seed " << seed << "\nsent " << original.ShortDebugString() << "\ngot  "
          << decoded->ShortDebugString();
      // Equal messages must also give equal bytes, so what was read holds nothing extra that would
      // be written again.
      EXPECT_EQ(to_hex(encode(*decoded)), to_hex(payload)) << variant.name() << " seed " << seed;
    }
  }
}

TEST(ControlRoundTrip, PresentOptionalsStayPresentAndAbsentOnesAbsent) {
  ControlMessage m;
  ConfigRequest& r = *m.mutable_config_request();
  // All three values set here are defaults. Without presence they would vanish in the encoding and
  // be read back as absent.
  r.set_height(0);
  r.set_adaptive(false);
  r.set_codec(Unspecified);
  auto decoded = decode(encode(m));
  ASSERT_TRUE(decoded.has_value());
  const ConfigRequest& got = decoded->config_request();
  EXPECT_TRUE(got.has_height());
  EXPECT_TRUE(got.has_adaptive());
  EXPECT_TRUE(got.has_codec());
  EXPECT_FALSE(got.has_width());
  EXPECT_FALSE(got.has_chroma444());
  // A nested record has presence without the optional keyword, so it too must stay absent when it
  // was not set.
  EXPECT_FALSE(got.has_client());
}

// ---------------------------------------------------------------------------
// Equality of the records the receive loop compares.

DisplayList two_displays() {
  // One physical and one virtual display with different values, so that swapping them or changing
  // a single flag gives a different list.
  DisplayList list;
  auto* a = list.add_displays();
  a->set_id("\\\\.\\DISPLAY1");
  a->set_width(2560);
  a->set_height(1440);
  a->set_refresh_hz(144);
  a->set_primary(true);
  auto* b = list.add_displays();
  b->set_id("virtual-1");
  b->set_width(1920);
  b->set_height(1080);
  b->set_is_virtual(true);
  b->set_removable(true);
  list.set_current("\\\\.\\DISPLAY1");
  list.set_can_add(1);
  return list;
}

TEST(ControlEquality, ADisplayListEqualsItsCopyAndNoticesAnyChange) {
  DisplayList kept = two_displays();
  // A message copy is deep, so the edits below leave kept unchanged.
  DisplayList copy = kept;
  EXPECT_TRUE(copy == kept);

  DisplayList removable_changed = kept;
  removable_changed.mutable_displays(1)->set_removable(false);
  EXPECT_FALSE(removable_changed == kept);

  DisplayList reordered = kept;
  // Same entries, other order: the list counts as changed.
  reordered.mutable_displays()->SwapElements(0, 1);
  EXPECT_FALSE(reordered == kept);

  DisplayList current_changed = kept;
  current_changed.set_current("virtual-1");
  EXPECT_TRUE(current_changed != kept);
}

TEST(ControlEquality, AHostInfoNoticesAChangeDeepInItsCards) {
  HostInfo kept;
  kept.set_cpu("Ryzen 9");
  kept.set_ram_mb(65536);
  auto* gpu = kept.add_gpus();
  gpu->set_name("RTX 4080");
  gpu->add_encoders("H.264");
  gpu->add_encoders("H.265");
  HostInfo copy = kept;
  EXPECT_TRUE(copy == kept);
  // The change lies in a list of strings inside a list of records, so a comparison that looked
  // only at the top fields or at the number of cards would miss it.
  copy.mutable_gpus(0)->add_encoders("AV1");
  EXPECT_FALSE(copy == kept);
}

// ---------------------------------------------------------------------------
// Robustness: random and mutated bytes never crash the reader, and whatever
// it accepts encodes and reads back to the same message (compared by its
// bytes, since a float may hold NaN).

TEST(ControlRobustness, RandomAndMutatedPayloadsAreReadSafely) {
  std::mt19937 rng(0xC0A7201u);
  // Holds 69 filled payloads, three seeds for each of 23 kinds, and the 15 of the byte table.
  // Damage to valid input gets deeper into the reader than pure noise does.
  std::vector<core::Bytes> corpus;
  const Descriptor* envelope = ControlMessage::descriptor();
  for (int i = 0; i < envelope->field_count(); ++i) {
    for (uint32_t seed = 1; seed <= 3; ++seed) corpus.push_back(encode(filled(*envelope->field(i), seed)));
  }
  for (const auto& c : bytes_cases()) corpus.push_back(hex(c.payload));

  int accepted = 0;
  for (int round = 0; round < 30000; ++round) {
    core::Bytes input;
    // One round in four uses noise of 0 to 47 bytes, about half of it with the right channel byte.
    // The other rounds damage a copy from the corpus.
    if (round % 4 == 0) {
      input.resize(rng() % 48);
      for (auto& b : input) b = static_cast<uint8_t>(rng());
      if (!input.empty() && rng() % 2) input[0] = kChannel;
    } else {
      input = corpus[rng() % corpus.size()];
      int edits = 1 + static_cast<int>(rng() % 4);
      // An edit may empty the input, and the next one would then divide by a size of 0, hence the
      // second condition.
      for (int e = 0; e < edits && !input.empty(); ++e) {
        size_t at = rng() % input.size();
        switch (rng() % 5) {
          case 0: input[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
          case 1: input[at] = static_cast<uint8_t>(rng()); break;
          case 2: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
          case 3: input.erase(input.begin() + static_cast<std::ptrdiff_t>(at)); break;
          // at is below the size, so this cuts at least one byte and may leave nothing.
          case 4: input.resize(at); break;
        }
      }
    }
    auto decoded = decode(input);
    // Refusal is a valid outcome. What matters here is that the reader returned and that accepted
    // input holds together.
    if (!decoded) continue;
    ++accepted;
    core::Bytes written = encode(*decoded);
    auto again = decode(written);
    ASSERT_TRUE(again.has_value()) << to_hex(input) << ": " << again.error().one_line();
    // Compares the two encodings with each other and not with the input, which may hold unknown
    // fields, unpacked lists or values out of order that the encoder does not reproduce.
    ASSERT_EQ(to_hex(encode(*again)), to_hex(written)) << to_hex(input);
  }
  // The mutations leave many inputs readable; a reader that refused
  // everything would pass the loop above without testing anything.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace varnel::proto::control
