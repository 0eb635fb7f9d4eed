// The decoder front's parameter-set handling, against a recording back-end:
// which formats it makes, which sessions it opens or keeps, and what sample
// each session is given.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "codec/fake_backend.h"
#include "codec/vt_decoder.h"
#include "core/log.h"

namespace varnel::codec {
namespace {

using core::Bytes;
using fake::Accept;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Annex-B: every unit behind a 4-byte start code.
Bytes annex_b(std::initializer_list<Bytes> units) {
  // Each unit is given without its start code. An empty list gives empty bytes.
  Bytes out;
  for (const Bytes& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// H.264 units: the header byte, then a payload byte that tells them apart.
const Bytes kSps264 = {0x67, 0x42};
// Differs from kSps264 in the payload byte alone. 0x67 & 0x1F is 7 for both, so they are the same
// kind of set with different content, and the journal shows 674D instead of 6742.
const Bytes kSps264b = {0x67, 0x4D};
const Bytes kPps264 = {0x68, 0xCE};
// Same type as kPps264 (0x68 & 0x1F = 8), with one payload bit changed.
const Bytes kPps264b = {0x68, 0xCF};
const Bytes kIdr264 = {0x65, 0x88};
// A slice that is not a key frame: 0x41 & 0x1F is 1, where kIdr264 gives 5.
const Bytes kSlice264 = {0x41, 0x9A};
const Bytes kAud264 = {0x09, 0xF0};
const Bytes kSei264 = {0x06, 0x05};

// H.265 units: two header bytes, then a payload byte.
const Bytes kVps265 = {0x40, 0x01, 0x0C};
// The H.265 type sits one bit higher in the first byte: (0x42 >> 1) & 0x3F is 33. By the same sum
// the VPS is 32, the PPS 34, the IDR slice 19, the trailing slice 1 and the delimiter 35.
const Bytes kSps265 = {0x42, 0x01, 0x01};
const Bytes kSps265b = {0x42, 0x01, 0x02};
const Bytes kPps265 = {0x44, 0x01, 0xC1};
const Bytes kIdr265 = {0x26, 0x01, 0xAF};
const Bytes kTrail265 = {0x02, 0x01, 0xD0};
const Bytes kAud265 = {0x46, 0x01, 0x50};

// Holds the back-end that both the test and its decoder use, so a test can change the script
// between two decode calls and read what the decoder asked for. Expected journal lines give bytes
// in hex, with parameter sets separated by spaces.
class DecoderParams : public ::testing::Test {
 protected:
  VtDecoder make(Codec codec, uint32_t width = 1280, uint32_t height = 720) {
    auto decoder = VtDecoder::with_options(codec, width, height, backend_);
    // ASSERT_TRUE would not compile here: it returns without a value, and this function has to
    // return a decoder.
    EXPECT_TRUE(decoder.has_value());
    return std::move(*decoder);
  }
  // The reference belongs to the back-end held at that moment, so call this again after replacing
  // backend_.
  const std::vector<std::string>& journal() const { return backend_->journal->lines; }
  // Clears the text but not the numbering: the first format made after a forget() is still "format
  // 2" if one was made before it.
  void forget() { backend_->journal->lines.clear(); }
  fake::Script& script() { return *backend_->script; }

  // "picture 4x2", "nothing" or the error's display form.
  static std::string outcome(const DecodeResult& r) {
    // The order matters: *r exists only on success, and the picture inside it only when the
    // decoder gave one.
    if (!r) return r.error().display();
    if (!*r) return "nothing";
    return fmt::format("picture {}x{}", (*r)->width, (*r)->height);
  }

  // GoogleTest builds a new fixture for each test, so each starts with an empty journal and a
  // default script. Tests that loop over cases or try a second codec replace it themselves.
  std::shared_ptr<fake::FakeBackend> backend_ = std::make_shared<fake::FakeBackend>();
};

TEST_F(DecoderParams, H264KeyFramesRepeatingIdenticalSetsKeepOneFormatAndSession) {
  VtDecoder decoder = make(Codec::H264);
  EXPECT_EQ(outcome(decoder.decode(annex_b({kSps264, kPps264, kIdr264}))), "picture 4x2");
  EXPECT_EQ(outcome(decoder.decode(annex_b({kSlice264}))), "picture 4x2");
  EXPECT_EQ(outcome(decoder.decode(annex_b({kSps264, kPps264, kIdr264}))), "picture 4x2");
  // ElementsAre compares the whole journal in order, so a second format or a question to the
  // session at the repeated key frame would fail here. In the samples the start code has become a
  // 4-byte big-endian length: 65 88 is handed over as 00000002 6588.
  EXPECT_THAT(journal(), ElementsAre("format 1 [6742 68CE]", "open session 1 for format 1",
                                     "session 1 decodes 000000026588 with format 1",
                                     "session 1 decodes 00000002419A with format 1",
                                     "session 1 decodes 000000026588 with format 1"));
}

TEST_F(DecoderParams, H265KeyFramesRepeatingIdenticalSetsKeepOneFormatAndSession) {
  VtDecoder decoder = make(Codec::H265);
  EXPECT_EQ(outcome(decoder.decode(annex_b({kVps265, kSps265, kPps265, kIdr265}))), "picture 4x2");
  EXPECT_EQ(outcome(decoder.decode(annex_b({kVps265, kSps265, kPps265, kIdr265}))), "picture 4x2");
  // The format takes all three sets, in the order VPS, SPS, PPS. The slice is three bytes long,
  // hence the prefix 00000003.
  EXPECT_THAT(journal(), ElementsAre("format 1 [40010C 420101 4401C1]", "open session 1 for format 1",
                                     "session 1 decodes 000000032601AF with format 1",
                                     "session 1 decodes 000000032601AF with format 1"));
}

TEST_F(DecoderParams, UnitWithOnlyParameterSetsAndDelimitersMakesTheSessionButGivesNoPicture) {
  VtDecoder decoder = make(Codec::H264);
  EXPECT_EQ(outcome(decoder.decode(annex_b({kAud264, kSps264, kPps264}))), "nothing");
  // The session is opened as soon as the sets are complete, without waiting for a slice. The next
  // unit can then carry a slice alone.
  EXPECT_THAT(journal(), ElementsAre("format 1 [6742 68CE]", "open session 1 for format 1"));
  forget();
  EXPECT_EQ(outcome(decoder.decode(annex_b({kSlice264}))), "picture 4x2");
  EXPECT_THAT(journal(), ElementsAre("session 1 decodes 00000002419A with format 1"));
}

TEST_F(DecoderParams, SliceBeforeAnyParametersIsRefused) {
  VtDecoder decoder = make(Codec::H264);
  EXPECT_EQ(outcome(decoder.decode(annex_b({kIdr264}))),
            "erreur du backend : image reçue avant les paramètres du flux");
  // The refusal comes before any format or session is asked of the back-end, although the slice is
  // a key frame.
  EXPECT_THAT(journal(), IsEmpty());
}

TEST_F(DecoderParams, IncompleteSetsLeaveTheFormatAlone) {
  struct Case {
    const char* name;
    Codec codec;
    Bytes unit;
  };
  const Case cases[] = {
      {"H.264 SPS without PPS", Codec::H264, annex_b({kSps264, kIdr264})},
      {"H.264 PPS without SPS", Codec::H264, annex_b({kPps264, kIdr264})},
      {"H.265 SPS and PPS without VPS", Codec::H265, annex_b({kSps265, kPps265, kIdr265})},
      {"H.265 VPS and SPS without PPS", Codec::H265, annex_b({kVps265, kSps265, kIdr265})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new back-end per case, so that the journal check below covers this case alone.
    backend_ = std::make_shared<fake::FakeBackend>();
    VtDecoder decoder = make(c.codec);
    EXPECT_EQ(outcome(decoder.decode(c.unit)), "erreur du backend : image reçue avant les paramètres du flux");
    EXPECT_THAT(journal(), IsEmpty());
  }
}

TEST_F(DecoderParams, IncompleteSetsInALaterUnitKeepTheCurrentFormat) {
  VtDecoder decoder = make(Codec::H264);
  ASSERT_TRUE(decoder.decode(annex_b({kSps264, kPps264, kIdr264})));
  forget();
  EXPECT_EQ(outcome(decoder.decode(annex_b({kSps264b, kSlice264}))), "picture 4x2");
  // The lone new SPS is not paired with the PPS remembered from the first unit: no format 2 is
  // made. It is left out of the sample too, and the slice decodes with format 1.
  EXPECT_THAT(journal(), ElementsAre("session 1 decodes 00000002419A with format 1"));
}

TEST_F(DecoderParams, LastSetOfEachTypeInAUnitWinsAndSetsAreOrderedByType) {
  VtDecoder decoder = make(Codec::H264);
  EXPECT_EQ(outcome(decoder.decode(annex_b({kSps264, kPps264, kSps264b, kIdr264}))), "picture 4x2");
  // The second SPS replaces the first even though it comes after the PPS, and the format still
  // lists the SPS first.
  EXPECT_THAT(journal().front(), "format 1 [674D 68CE]");

  // Numbering starts again with the new back-end, which is why format 1 is expected a second time.
  backend_ = std::make_shared<fake::FakeBackend>();
  VtDecoder h265 = make(Codec::H265);
  EXPECT_EQ(outcome(h265.decode(annex_b({kPps265, kSps265, kVps265, kIdr265}))), "picture 4x2");
  EXPECT_THAT(journal().front(), "format 1 [40010C 420101 4401C1]");
}

TEST_F(DecoderParams, SampleHoldsLengthPrefixedUnitsWithoutDelimitersOrParameterSets) {
  VtDecoder decoder = make(Codec::H264);
  // 3-byte start codes and trailing zeros between units, as encoders write them.
  Bytes unit = {0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0,
                0, 0, 1, 0x06, 0x05, 0, 0, 1,    0x65, 0x88, 0x84, 0, 0};
  EXPECT_EQ(outcome(decoder.decode(unit)), "picture 4x2");
  // The delimiter (09 F0) and both sets are gone while the SEI stays, as 00000002 0605. The two
  // zeros after the slice are not counted as part of it, so its length is 3 (65 88 84) and not 5.
  EXPECT_THAT(journal().back(), "session 1 decodes 00000002060500000003658884 with format 1");

  backend_ = std::make_shared<fake::FakeBackend>();
  VtDecoder h265 = make(Codec::H265);
  EXPECT_EQ(outcome(h265.decode(annex_b({kAud265, kVps265, kSps265, kPps265, kIdr265, kTrail265}))), "picture 4x2");
  // Both slices of the unit go into one sample, each with its own length.
  EXPECT_THAT(journal().back(), "session 1 decodes 000000032601AF000000030201D0 with format 1");
}

TEST_F(DecoderParams, NewPpsThatTheSessionAcceptsKeepsTheSession) {
  // With this setting the fake session takes a new format when its first set, here the SPS, is
  // unchanged, and refuses it otherwise.
  script().accept = Accept::SameFirstSet;
  VtDecoder decoder = make(Codec::H264);
  ASSERT_TRUE(decoder.decode(annex_b({kSps264, kPps264, kIdr264})));
  forget();
  EXPECT_EQ(outcome(decoder.decode(annex_b({kSps264, kPps264b, kIdr264}))), "picture 4x2");
  // A changed PPS still makes a new format. The open session is asked about it first and, having
  // accepted, decodes this same unit with format 2, so the new PPS takes effect at once.
  EXPECT_THAT(journal(), ElementsAre("format 2 [6742 68CF]", "session 1 accepts format 2",
                                     "session 1 decodes 000000026588 with format 2"));
}

TEST_F(DecoderParams, NewSpsThatTheSessionRefusesOpensANewSessionAtThatUnit) {
  script().accept = Accept::SameFirstSet;
  VtDecoder decoder = make(Codec::H264);
  ASSERT_TRUE(decoder.decode(annex_b({kSps264, kPps264, kIdr264})));
  ASSERT_TRUE(decoder.decode(annex_b({kSlice264})));
  forget();
  EXPECT_EQ(outcome(decoder.decode(annex_b({kSps264b, kPps264, kIdr264}))), "picture 4x2");
  // The old session is closed before the new one is opened, and the slice that came with the new
  // SPS goes to session 2. No picture is lost at the switch.
  EXPECT_THAT(journal(), ElementsAre("format 2 [674D 68CE]", "session 1 refuses format 2", "close session 1",
                                     "open session 2 for format 2",
                                     "session 2 decodes 000000026588 with format 2"));
}

TEST_F(DecoderParams, FailedSessionCreationLeavesNoSessionAndIsRetriedByTheNextSets) {
  // Every new format is refused, so the changed SPS below must lead to opening a session.
  script().accept = Accept::Never;
  VtDecoder decoder = make(Codec::H264);
  ASSERT_TRUE(decoder.decode(annex_b({kSps264, kPps264, kIdr264})));
  forget();

  // Applies to one opening: the script is not reset below, yet the later attempt succeeds.
  script().session_failure = -12911;
  EXPECT_EQ(outcome(decoder.decode(annex_b({kSps264b, kPps264, kIdr264}))),
            "erreur du backend : fake_open : FAKESTATUS -12911");
  EXPECT_EQ(outcome(decoder.decode(annex_b({kSlice264}))),
            "erreur du backend : image reçue avant les paramètres du flux");
  // The old sets again: the decoder has no session for them any more, so it
  // makes one rather than keep refusing pictures.
  EXPECT_EQ(outcome(decoder.decode(annex_b({kSps264, kPps264, kIdr264}))), "picture 4x2");
  // The third unit repeats the sets of format 1 but gets format 3, because the failed opening left
  // no current format to compare with. The failed attempt takes no session number, so the next one
  // is session 2.
  EXPECT_THAT(journal(), ElementsAre("format 2 [674D 68CE]", "session 1 refuses format 2", "close session 1",
                                     "open session for format 2 fails", "format 3 [6742 68CE]",
                                     "open session 2 for format 3", "session 2 decodes 000000026588 with format 3"));
}

TEST_F(DecoderParams, FormatFailuresAreReportedInTheBackendsWords) {
  struct Case {
    const char* name;
    std::optional<platform::VideoCallFailure> failure;
    bool empty;
    const char* text;
  };
  // All four cases run on an H.264 decoder, including those named after AV1, since the script
  // injects the failure whatever the codec. The two AV1 texts name the call without its status;
  // the refused description shows both.
  const Case cases[] = {
      {"description refused", platform::VideoCallFailure{platform::VideoCall::FormatDescription, -12710}, false,
       "erreur du backend : description du format (SPS/PPS) : FAKESTATUS -12710"},
      {"description empty", std::nullopt, true, "erreur du backend : description du format vide"},
      {"AV1 data object", platform::VideoCallFailure{platform::VideoCall::FormatData, -1}, false,
       "erreur du backend : fake_data"},
      {"AV1 atom name", platform::VideoCallFailure{platform::VideoCall::FormatAtomName, -1}, false,
       "erreur du backend : fake_atom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_ = std::make_shared<fake::FakeBackend>();
    script().format_failure = c.failure;
    script().empty_format = c.empty;
    VtDecoder decoder = make(Codec::H264);
    EXPECT_EQ(outcome(decoder.decode(annex_b({kSps264, kPps264, kIdr264}))), c.text);
    // A format that could not be made must not lead to a session.
    EXPECT_EQ(backend_->journal->sessions, 0);
  }
}

TEST_F(DecoderParams, SessionFailuresAreReportedInTheBackendsWordsAndTheDecoderGoesOn) {
  using platform::VideoCall;
  using platform::VideoCallFailure;
  struct Case {
    const char* name;
    // Two places to fail: call makes one of the back-end calls fail, while output replaces what
    // the decoder reports once the calls have succeeded. With both unset the fake gives its 4x2
    // picture.
    std::optional<VideoCallFailure> call;
    std::optional<platform::DecodeOutput> output;
    const char* text;
  };
  const Case cases[] = {
      {"wrapping the sample", VideoCallFailure{VideoCall::SampleWrap, -12700}, std::nullopt,
       "erreur du backend : fake_wrap : FAKESTATUS -12700"},
      {"joining sample and format", VideoCallFailure{VideoCall::SampleReady, -12731}, std::nullopt,
       "erreur du backend : fake_ready : FAKESTATUS -12731"},
      {"handing the sample over", VideoCallFailure{VideoCall::DecodeFrame, -12903}, std::nullopt,
       "erreur du backend : fake_decode : FAKESTATUS -12903"},
      {"the decoder's own failure", std::nullopt, platform::DecodeOutput(platform::DecodeFailure{-12909}),
       "erreur du backend : décodage fake-sw : FAKESTATUS -12909"},
      {"no picture out", std::nullopt, platform::DecodeOutput(std::monostate{}), "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_ = std::make_shared<fake::FakeBackend>();
    VtDecoder decoder = make(Codec::H264);
    // The session is opened first, so the failure set below strikes the slice and not the opening.
    ASSERT_TRUE(decoder.decode(annex_b({kSps264, kPps264})));
    script().decode_call_failure = c.call;
    script().decode_output = c.output;
    EXPECT_EQ(outcome(decoder.decode(annex_b({kIdr264}))), c.text);
    // The failure strikes one unit. The next slice decodes in the same session, which the count of
    // 1 confirms.
    EXPECT_EQ(outcome(decoder.decode(annex_b({kSlice264}))), "picture 4x2");
    EXPECT_EQ(backend_->journal->sessions, 1);
  }
}

TEST_F(DecoderParams, EmptyUnitGivesNothingWithoutTouchingTheSession) {
  VtDecoder decoder = make(Codec::H264);
  EXPECT_EQ(outcome(decoder.decode({})), "nothing");
  // A start code followed by zeros alone holds no unit once trailing zeros are dropped. Without a
  // slice the result is "nothing", not the error for a picture that precedes its parameters.
  EXPECT_EQ(outcome(decoder.decode(Bytes{0, 0, 0, 1, 0, 0})), "nothing");
  EXPECT_THAT(journal(), IsEmpty());
}

// AV1 OBUs, all with size fields.
Bytes obu(uint8_t type, const Bytes& payload) {
  // The header byte is the type shifted by 3 plus the has-size bit: type 1 gives 0A, type 6 gives
  // 32. The size is written as a single byte, which is valid LEB128 only for payloads under 128
  // bytes.
  Bytes out = {static_cast<uint8_t>(type << 3 | 0x02), static_cast<uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A reduced still picture header: profile 0, level 13 (0b01101), 8x8,
// 4:2:0 8-bit with chroma_sample_position 1; and the same at level 12.
const Bytes kTd = obu(2, {});
const Bytes kSeqLevel13 = obu(1, {0x1B, 0x48, 0xBF, 0x00, 0x10});
// The level's five bits straddle the first two bytes: 0x1B ends in 011, then 0x48 starts with 01
// (01101 = 13) and 0x08 with 00 (01100 = 12).
const Bytes kSeqLevel12 = obu(1, {0x1B, 0x08, 0xBF, 0x00, 0x10});
const Bytes kFrame = obu(6, {0xAA, 0xBB});

TEST_F(DecoderParams, Av1TemporalDelimiterAloneGivesNothing) {
  VtDecoder decoder = make(Codec::Av1);
  // Keeps whatever creating an AV1 decoder wrote to the journal out of the comparison.
  forget();
  EXPECT_EQ(outcome(decoder.decode(kTd)), "nothing");
  EXPECT_THAT(journal(), IsEmpty());
}

TEST_F(DecoderParams, Av1SequenceHeaderDescribesTheFormatAndTheSampleLosesOnlyDelimiters) {
  VtDecoder decoder = make(Codec::Av1, 640, 360);
  forget();
  EXPECT_EQ(outcome(decoder.decode(concat({kTd, kSeqLevel13, kFrame}))), "picture 4x2");
  EXPECT_EQ(outcome(decoder.decode(concat({kTd, kFrame}))), "picture 4x2");
  EXPECT_EQ(outcome(decoder.decode(concat({kTd, kSeqLevel13, kFrame}))), "picture 4x2");
  // The format is a 4-byte av1C record followed by the sequence header OBU. Its second byte, 0D,
  // is profile 0 with level 13; the third, also 0D, is 4:2:0 subsampling (0C) plus chroma position
  // 1. Unlike H.264 parameter sets, the sequence header stays in the sample; just the delimiter
  // (12 00) is removed.
  EXPECT_THAT(journal(), ElementsAre("format 1 [810D0D000A051B48BF0010]", "open session 1 for format 1",
                                     "session 1 decodes 0A051B48BF00103202AABB with format 1",
                                     "session 1 decodes 3202AABB with format 1",
                                     "session 1 decodes 0A051B48BF00103202AABB with format 1"));
  // The size comes from the arguments given at creation, not from the header, which says 8x8.
  EXPECT_EQ(backend_->journal->last_format_size, "640x360");
}

TEST_F(DecoderParams, Av1NewSequenceHeaderGetsANewFormat) {
  script().accept = Accept::Never;
  VtDecoder decoder = make(Codec::Av1);
  ASSERT_TRUE(decoder.decode(concat({kTd, kSeqLevel13, kFrame})));
  forget();
  EXPECT_EQ(outcome(decoder.decode(concat({kTd, kSeqLevel12, kFrame}))), "picture 4x2");
  // The level alone changed, which shows as 0C in the record's second byte and is enough for a new
  // format.
  EXPECT_THAT(journal(), ElementsAre("format 2 [810C0D000A051B08BF0010]", "session 1 refuses format 2",
                                     "close session 1", "open session 2 for format 2",
                                     "session 2 decodes 0A051B08BF00103202AABB with format 2"));
}

TEST_F(DecoderParams, Av1FrameBeforeAnySequenceHeaderIsRefused) {
  VtDecoder decoder = make(Codec::Av1);
  EXPECT_EQ(outcome(decoder.decode(concat({kTd, kFrame}))),
            "erreur du backend : image reçue avant les paramètres du flux");
}

TEST_F(DecoderParams, Av1UnparsableSequenceHeaderLeavesTheFormatAsItIs) {
  VtDecoder decoder = make(Codec::Av1);
  ASSERT_TRUE(decoder.decode(concat({kTd, kSeqLevel13, kFrame})));
  forget();
  // The header stops after one byte, in the middle of the level, so no record can be built from
  // it.
  EXPECT_EQ(outcome(decoder.decode(concat({obu(1, {0x1B}), kFrame}))), "picture 4x2");
  // The unparsable header is still passed on in the sample, as 0A 01 1B.
  EXPECT_THAT(journal(), ElementsAre("session 1 decodes 0A011B3202AABB with format 1"));
}

TEST_F(DecoderParams, Av1NeedsADecoderOnTheMachine) {
  script().av1_decodable = false;
  // Called directly because make() expects creation to succeed.
  auto av1 = VtDecoder::with_options(Codec::Av1, 1920, 1080, backend_);
  ASSERT_FALSE(av1);
  EXPECT_EQ(av1.error(), CodecError::unsupported("pas de décodage AV1 matériel sur cet appareil"));
  EXPECT_EQ(av1.error().display(), "configuration non supportée : pas de décodage AV1 matériel sur cet appareil");
  // Only AV1 asks.
  forget();
  // The script still says that AV1 cannot be decoded, and H.265 is neither refused nor leaves a
  // trace in the journal.
  EXPECT_TRUE(VtDecoder::with_options(Codec::H265, 1920, 1080, backend_));
  EXPECT_THAT(journal(), IsEmpty());
}

TEST_F(DecoderParams, IdentityIsTheBackendsExpectationUntilASessionSaysOtherwise) {
  VtDecoder decoder = make(Codec::H264);
  EXPECT_EQ(decoder.identity(), (platform::DecoderIdentity{"fake-hw", true}));
  EXPECT_EQ(decoder.identity_changes(), 0u);

  // A session that cannot tell its flag changes only the name.
  script().hardware = std::nullopt;
  // Opening the session is enough to update the name; no picture is needed. The unknown flag keeps
  // the expected value, true.
  ASSERT_TRUE(decoder.decode(annex_b({kSps264, kPps264})));
  EXPECT_EQ(decoder.identity(), (platform::DecoderIdentity{"fake-sw", true}));
  EXPECT_EQ(decoder.identity_changes(), 1u);

  // Its first picture shows that the hardware did not take the stream.
  script().hardware = false;
  // The flag is read again when a unit is decoded, so the identity can change without a new
  // session.
  ASSERT_TRUE(decoder.decode(annex_b({kIdr264})));
  EXPECT_EQ(decoder.identity(), (platform::DecoderIdentity{"fake-sw", false}));
  EXPECT_EQ(decoder.identity_changes(), 2u);

  // Nothing new: no change counted.
  ASSERT_TRUE(decoder.decode(annex_b({kSlice264})));
  EXPECT_EQ(decoder.identity_changes(), 2u);

  // A new session that decodes in hardware after all.
  script().accept = Accept::Never;
  // Name and flag both change with the new session, but they count as one change: 2 becomes 3.
  script().hardware = true;
  script().session_name = "fake-hw";
  ASSERT_TRUE(decoder.decode(annex_b({kSps264b, kPps264})));
  EXPECT_EQ(decoder.identity(), (platform::DecoderIdentity{"fake-hw", true}));
  EXPECT_EQ(decoder.identity_changes(), 3u);
}

TEST_F(DecoderParams, NewSessionIsLoggedWithItsHardwareFlagAndCodec) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // Level and message without a time, so the output can be compared exactly.
  sink->set_pattern("%l %v");
  auto log = core::logger("codec");
  log->sinks().push_back(sink);
  VtDecoder decoder = make(Codec::H265);
  ASSERT_TRUE(decoder.decode(annex_b({kVps265, kSps265, kPps265})));
  // Identical sets keep the session, so this adds no second line to the output expected below.
  ASSERT_TRUE(decoder.decode(annex_b({kVps265, kSps265, kPps265})));
  // The logger outlives this test while the sink writes into the local stream, so the sink has to
  // go before the stream does. pop_back() removes the right one because it was added last.
  log->sinks().pop_back();
  EXPECT_EQ(out.str(), "info session fake-sw créée hardware=false codec=H265\n");
}

TEST(CodecError, DisplayAndDebugForms) {
  EXPECT_EQ(CodecError::unsupported("x").display(), "configuration non supportée : x");
  EXPECT_EQ(CodecError::backend("y").display(), "erreur du backend : y");
  EXPECT_EQ(CodecError::unsupported("x").debug(), "Unsupported(\"x\")");
  // The debug form puts the message in quotes and escapes those inside it: dit "non" becomes
  // Backend("dit \"non\"").
  EXPECT_EQ(CodecError::backend("dit \"non\"").debug(), "Backend(\"dit \\\"non\\\"\")");
  EXPECT_EQ(fmt::format("{} {} {}", Codec::H264, Codec::H265, Codec::Av1), "H264 H265 Av1");
  // Pins the numeric value as well as the names, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(Codec::Av1), 2);
}

}  // namespace
}  // namespace varnel::codec
