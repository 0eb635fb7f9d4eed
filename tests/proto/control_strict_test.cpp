// What the control-message reader refuses and what it lets through: every
// fault makes the whole payload unreadable, while unknown fields, unknown
// enumeration values and unpacked lists are ordinary input.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/control.h"
#include "proto/strict.h"
#include "support/hex.h"

namespace varnel::proto::control {
namespace {

using test_support::hex;

// Runs hand-written payloads through decode and compares the outcome with a table: the exact root
// cause for those refused, the message's text form for those accepted. Further tests cover the
// unknown fields that must vanish at each level, the nesting limit, and the lower entry points
// decode_message and parse_strict, which take no channel byte. The payloads are hex text turned
// into bytes by hex. The causes are compared as whole strings, so a change of wording in the
// reader has to be made here too.
constexpr const char* kKeyTooWide = "clé au-delà de 32 bits";
constexpr const char* kFieldZero = "champ numéro 0";
constexpr const char* kTruncated = "octets manquants";
constexpr const char* kVarintTooLong = "varint de plus de 10 octets";

// The payload includes the leading channel byte, and the cause must equal the innermost error
// text, not merely occur in it.
struct Refused {
  const char* name;
  const char* payload;
  const char* cause;
};

// A key is the field number times 8 plus the wire type. In "04 40 01", 0x40 is 64 = 8 × 8 + 0, so
// field 8, ping, arrives with wire type 0 where a message needs 2. Keys and lengths are varints
// with 7 bits per byte, lowest first: C3 01 is 67 + 128 = 195 = 24 × 8 + 3, the start of group 24.
// The fifth byte of a key holds bits 28 and up, so 0x10 there sets bit 32 and the key no longer
// fits in 32 bits.
const Refused kRefused[] = {
    // A known field with another wire type than its declared one.
    {"a variant sent as a varint", "04 40 01", "champ ControlMessage.ping : type de fil 0 au lieu de 2"},
    {"a variant sent as a group", "04 43 44", "champ ControlMessage.ping : type de fil 3 au lieu de 2"},
    {"a ping time sent as fixed64", "04 42 09 09 01 00 00 00 00 00 00 00", "champ Ping.t0 : type de fil 1 au lieu de 0"},
    {"a stream id sent length-delimited", "04 22 02 0A 00",
     "champ KeyframeRequest.stream_id : type de fil 2 au lieu de 0"},
    {"a float sent as a varint", "04 32 02 08 00", "champ ReceiverReport.loss : type de fil 0 au lieu de 5"},
    {"a string sent as a varint", "04 32 02 38 01", "champ ReceiverReport.summary : type de fil 0 au lieu de 2"},
    {"a repeated uint32 sent as fixed32", "04 2A 05 0D 01 00 00 00",
     "champ FrameLoss.frame_ids : type de fil 5 au lieu de 0"},
    {"a repeated record sent as a varint", "04 9A 01 02 20 01", "champ HostInfo.gpus : type de fil 0 au lieu de 2"},
    {"the nested client record sent as a varint", "04 1A 02 48 01",
     "champ ConfigRequest.client : type de fil 0 au lieu de 2"},
    {"a flag deep in a display list sent as fixed32", "04 5A 07 0A 05 2D 01 00 00 00",
     "champ Display.primary : type de fil 5 au lieu de 0"},
    {"a repeated string sent as a varint", "04 8A 01 02 08 01",
     "champ ExtraStreams.displays : type de fil 0 au lieu de 2"},

    // Keys beyond 32 bits.
    {"a key whose fifth byte is above 0x0F", "04 80 80 80 80 10 00", kKeyTooWide},
    {"a key of 36 bits", "04 F8 FF FF FF 1F 00", kKeyTooWide},
    {"a key with a sixth byte", "04 80 80 80 80 80 01 00", kKeyTooWide},
    {"a six-byte key whose value would fit in 32 bits", "04 C0 81 80 80 80 00 05", kKeyTooWide},
    {"a key beyond 32 bits inside a nested message", "04 42 06 80 80 80 80 10 01", kKeyTooWide},

    // Field number 0 and wire types 6 and 7.
    {"field number 0 as a varint", "04 00 00", kFieldZero},
    {"field number 0 length-delimited", "04 02 00", kFieldZero},
    {"field number 0 inside a ping", "04 42 02 00 00", kFieldZero},
    {"wire type 6", "04 0E 00", "type de fil 6 inconnu"},
    {"wire type 7 inside a nested message", "04 42 02 0F 00", "type de fil 7 inconnu"},

    // Truncation.
    {"a length beyond the payload", "04 42 05 08 01", kTruncated},
    {"a nested length beyond its message", "04 32 04 3A 05 41 42", kTruncated},
    {"a varint cut by the end of its message", "04 42 02 08 81", kTruncated},
    {"a key cut by the end of the payload", "04 80", kTruncated},
    {"a float cut short", "04 32 03 0D 00 00", kTruncated},
    {"an unknown fixed64 cut short", "04 C1 01 00 00", kTruncated},
    {"a length of 2^64 - 1", "04 42 FF FF FF FF FF FF FF FF FF 01", kTruncated},
    {"a packed list ending in a cut varint", "04 2A 04 0A 02 01 81", kTruncated},
    {"a packed list longer than its message", "04 2A 03 0A 05 01", kTruncated},
    {"an unknown group never closed", "04 C3 01 08 01", kTruncated},

    // Varints longer than 10 bytes.
    {"an 11-byte varint in a ping", "04 42 0C 08 FF FF FF FF FF FF FF FF FF FF 00", kVarintTooLong},
    {"an 11-byte unknown varint", "04 C0 01 80 80 80 80 80 80 80 80 80 80 00", kVarintTooLong},

    // Strings that are not UTF-8.
    {"a summary holding 0xFF", "04 32 03 3A 01 FF", "champ ReceiverReport.summary : texte qui n'est pas de l'UTF-8"},
    {"a summary holding an overlong encoding", "04 32 04 3A 02 C0 AF",
     "champ ReceiverReport.summary : texte qui n'est pas de l'UTF-8"},
    {"a summary holding a UTF-16 surrogate", "04 32 05 3A 03 ED A0 80",
     "champ ReceiverReport.summary : texte qui n'est pas de l'UTF-8"},
    {"a summary holding a cut sequence", "04 32 04 3A 02 C3 41",
     "champ ReceiverReport.summary : texte qui n'est pas de l'UTF-8"},
    {"the second display id of a list", "04 8A 01 06 0A 01 41 0A 01 FF",
     "champ ExtraStreams.displays : texte qui n'est pas de l'UTF-8"},
    {"a card name deep in a host description", "04 9A 01 05 22 03 0A 01 FF",
     "champ GpuInfo.name : texte qui n'est pas de l'UTF-8"},
    {"a requested display", "04 1A 03 32 01 FF", "champ ConfigRequest.display : texte qui n'est pas de l'UTF-8"},

    // Groups.
    {"an end of group with no start", "04 C4 01", "fin de groupe 24 sans début"},
    {"a group closed by another number", "04 C3 01 CC 01", "fin de groupe 25 sans début"},
    {"an end of group inside a nested message", "04 42 01 0C", "fin de groupe 1 sans début"},

    // Framing.
    {"a payload of another channel", "03 42 02 08 01", "canal 3 au lieu de 4"},
    {"a payload without its channel byte", "", "charge vide"},
};

TEST(ControlReader, RefusesEveryFaultWithItsCause) {
  for (const auto& c : kRefused) {
    auto decoded = decode(hex(c.payload));
    if (decoded) {
      // An accepted payload has no error to look at, so the case is reported with what was read
      // and the loop moves on to the next one.
      ADD_FAILURE() << c.name << ": accepted as " << decoded->ShortDebugString();
      continue;
    }
    // The outer text is the same for every fault. The root cause below it tells whether the
    // payload was refused for the intended reason and not for another one.
    EXPECT_EQ(decoded.error().outermost(), "message de contrôle invalide") << c.name;
    EXPECT_EQ(decoded.error().root_cause(), c.cause) << c.name;
  }
}

struct Accepted {
  const char* name;
  const char* payload;
  const char* read_as;  // the message's text form
};

// Values too wide for their field are cut, not refused: 85 80 80 80 10 is 5 + 2^32, and a uint32
// keeps 5. AC 02 is 44 + 2 × 128 = 300. A repeated number may come packed under one length or with
// a key for each value, and the two forms append to the same list in order of arrival. A singular
// record given twice is merged field by field, while a second, different variant discards the
// first.
const Accepted kAccepted[] = {
    {"the channel byte alone", "04", ""},
    {"an unknown variant whose bytes are garbage", "04 C2 01 03 FF FF FF", ""},
    {"an unknown varint beside the kinds", "04 C0 01 05", ""},
    {"unknown fields of every wire type around a known one",
     "04 42 19 10 05 19 01 02 03 04 05 06 07 08 22 01 FF 2D 01 02 03 04 33 08 01 34 08 07", "ping { t0: 7 }"},
    {"an unknown field after the variant", "04 42 02 08 01 C0 01 00", "ping { t0: 1 }"},
    {"a five-byte key within 32 bits naming an unknown field", "04 42 08 F8 FF FF FF 0F 00 08 01", "ping { t0: 1 }"},
    {"a five-byte key naming a known field", "04 42 06 88 80 80 80 00 05", "ping { t0: 5 }"},
    {"unknown groups inside an unknown group", "04 C3 01 CB 01 08 01 CC 01 C4 01", ""},
    {"an unknown group inside a known message", "04 42 06 33 08 01 34 08 09", "ping { t0: 9 }"},
    {"a codec outside the enumeration", "04 1A 02 20 07", "config_request { codec: 7 }"},
    {"a negative codec", "04 12 0B 10 FF FF FF FF FF FF FF FF FF 01", "stream_config { codec: -1 }"},
    {"frame ids unpacked", "04 2A 05 08 01 08 AC 02", "frame_loss { frame_ids: 1 frame_ids: 300 }"},
    {"packed and unpacked frame ids mixed", "04 2A 06 0A 02 01 02 08 03",
     "frame_loss { frame_ids: 1 frame_ids: 2 frame_ids: 3 }"},
    {"an empty packed list", "04 2A 02 0A 00", "frame_loss { }"},
    {"probe steps unpacked", "04 72 04 18 0A 18 14", "probe_request { steps_kbps: 10 steps_kbps: 20 }"},
    {"a bool given as 2", "04 A2 01 02 08 02", "text_focus { editing: true }"},
    {"a uint32 given 33 bits keeps the low 32", "04 22 06 08 85 80 80 80 10", "keyframe_request { stream_id: 5 }"},
    {"a 10-byte varint at the limit", "04 42 0B 08 FF FF FF FF FF FF FF FF FF 01",
     "ping { t0: 18446744073709551615 }"},
    {"a scalar given twice keeps the last", "04 42 04 08 01 08 02", "ping { t0: 2 }"},
    {"the same variant twice merges", "04 42 02 08 01 42 00", "ping { t0: 1 }"},
    {"another variant replaces the first", "04 42 02 08 01 22 02 08 03", "keyframe_request { stream_id: 3 }"},
    {"a nested record given twice merges", "04 12 0A 82 01 02 10 05 82 01 02 18 01",
     "stream_config { limit { kbps: 5 size: true } }"},
    {"a repeated record appends", "04 5A 08 0A 02 10 01 0A 02 10 02",
     "display_list { displays { width: 1 } displays { width: 2 } }"},
};

TEST(ControlReader, AcceptsOrdinaryInputAndDropsWhatItDoesNotKnow) {
  for (const auto& c : kAccepted) {
    auto decoded = decode(hex(c.payload));
    if (!decoded) {
      ADD_FAILURE() << c.name << ": refused: " << decoded.error().one_line();
      continue;
    }
    EXPECT_EQ(decoded->ShortDebugString(), c.read_as) << c.name;
    // Unknown fields are not kept: the message encodes to its known fields only.
    EXPECT_EQ(decoded->ByteSizeLong(), encoded_len(*decoded)) << c.name;
    // A second trip through the encoder must give the same text, so what was accepted is also
    // something the reader accepts from its own side.
    auto again = decode(encode(*decoded));
    ASSERT_TRUE(again.has_value()) << c.name;
    EXPECT_EQ(again->ShortDebugString(), c.read_as) << c.name;
  }
}

TEST(ControlReader, DiscardsUnknownFieldsAtEveryLevel) {
  // An unknown field in the envelope and one inside the ping.
  auto decoded = decode(hex("04 42 04 08 01 10 02 C0 01 00"));
  // In the payload, 10 02 is field 2 inside the ping and C0 01 00 is field 24 of the envelope. The
  // reader has to drop both and keep t0.
  ASSERT_TRUE(decoded.has_value());
  const Ping& ping = decoded->ping();
  EXPECT_EQ(decoded->GetReflection()->GetUnknownFields(*decoded).field_count(), 0);
  // protobuf keeps a separate set of unknown fields for each message, so the envelope's empty set
  // says nothing about the ping's.
  EXPECT_EQ(ping.GetReflection()->GetUnknownFields(ping).field_count(), 0);
  // The ping's length falls from 4 to 2 because the unknown pair is gone from inside it.
  EXPECT_EQ(encode(*decoded), hex("04 42 02 08 01"));
}

TEST(ControlReader, ReadsAMessageWithoutItsChannelByte) {
  auto decoded = decode_message(hex("42 02 08 01"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->ping().t0(), 1u);
  // With no channel byte expected, a leading 04 is taken as a key, so a caller must strip that
  // byte before calling decode_message.
  EXPECT_FALSE(decode_message(hex("04")).has_value()) << "04 is field 0, wire type 4";
}

// Opens the given number of groups, all with number 24, then closes as many. As the numbers are
// all alike, each end matches the innermost open start. A depth of 0 gives the channel byte alone.
core::Bytes nested_unknown_groups(size_t depth) {
  core::Bytes payload{kChannel};
  for (size_t i = 0; i < depth; ++i) payload.insert(payload.end(), {0xC3, 0x01});
  for (size_t i = 0; i < depth; ++i) payload.insert(payload.end(), {0xC4, 0x01});
  return payload;
}

TEST(ControlReader, FollowsNestingUpToOneHundredLevels) {
  auto at_limit = decode(nested_unknown_groups(kMaxNesting));
  // The text after << is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(at_limit.has_value()) << at_limit.error().one_line();

  auto beyond = decode(nested_unknown_groups(kMaxNesting + 1));
  ASSERT_FALSE(beyond.has_value());
  // The limit stands here as text and above as kMaxNesting, and the two have to agree.
  EXPECT_EQ(beyond.error().root_cause(), "imbrication de plus de 100 niveaux");

  // Far deeper input is refused at the limit, not by exhausting the stack.
  core::Bytes deep{kChannel};
  // No group is ever closed, so this payload could not be read whatever the limit.
  for (int i = 0; i < 200000; ++i) deep.insert(deep.end(), {0xC3, 0x01});
  EXPECT_FALSE(decode(deep).has_value());
}

TEST(StrictReader, ServesAnyGeneratedType) {
  // The bytes are kbps = 100 (64), then field 4 as a ten-byte varint ending in 01, which is -2,
  // then a field 5 that ProbeStep does not have.
  auto step = parse_strict<ProbeStep>(hex("08 64 20 FE FF FF FF FF FF FF FF FF 01 28 01"));
  ASSERT_TRUE(step.has_value()) << step.error().one_line();
  EXPECT_EQ(step->kbps(), 100u);
  EXPECT_EQ(step->delay_slope_us_per_s(), -2);
  // parse_strict itself drops unknown fields, without help from decode.
  EXPECT_EQ(step->GetReflection()->GetUnknownFields(*step).field_count(), 0);

  // 1A is 3 × 8 + 2: loss, a float that needs wire type 5, announced as length-delimited.
  auto wrong = parse_strict<ProbeStep>(hex("1A 00"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().root_cause(), "champ ProbeStep.loss : type de fil 2 au lieu de 5");
}

}  // namespace
}  // namespace varnel::proto::control
