/*
 * Checks base64 in its standard and URL forms against published vectors, hand-picked bad texts and
 * random input. The decoders return an optional, and a refused text comes back as nullopt. The
 * rule behind the tests is that a byte string has one accepted text per form, so encoding and
 * decoding undo each other exactly.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace varnel::core {
namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Known {
  const char* data;
  const char* standard;
  const char* url;
};

// RFC 4648 section 10.
const Known kRfc4648[] = {{"", "", ""},
                          {"f", "Zg==", "Zg"},
                          {"fo", "Zm8=", "Zm8"},
                          {"foo", "Zm9v", "Zm9v"},
                          {"foob", "Zm9vYg==", "Zm9vYg"},
                          {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                          {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};

TEST(Base64, Rfc4648TestVectorsBothWays) {
  for (const auto& k : kRfc4648) {
    EXPECT_EQ(base64_encode(text(k.data)), k.standard);
    EXPECT_EQ(base64_decode(k.standard), text(k.data)) << k.standard;
    EXPECT_EQ(base64_url_encode(text(k.data)), k.url);
    EXPECT_EQ(base64_url_decode(k.url), text(k.data)) << k.url;
  }
}

TEST(Base64, TheTwoAlphabetsDifferInTheirLastTwoCharacters) {
  // These bytes split into the six-bit values 62, 63, 62, 63, so the output uses just the two
  // characters on which the alphabets differ.
  const Bytes high{0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64_url_encode(high), "-_-_");
  EXPECT_EQ(base64_decode("-_-_"), std::nullopt);
  EXPECT_EQ(base64_url_decode("+/+/"), std::nullopt);
}

TEST(Base64, A32ByteKeyIs44CharactersWithOnePad) {
  // 32 bytes are ten groups of three, giving 40 characters, plus two bytes that give three
  // characters and a pad: 44, or 43 without the pad.
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 37);
  std::string encoded = base64_encode(key);
  EXPECT_EQ(encoded.size(), 44u);
  EXPECT_EQ(encoded.back(), '=');
  EXPECT_EQ(base64_url_encode(key).size(), 43u);
}

TEST(Base64, StandardDecodingRefusesEverythingButTheCanonicalText) {
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Zm8", "Zm9vYg", "Zm9vY", "====", "=", "Z===", "Zg==Zg==", "Zm=8",
                          "Zh==", "Zm9=", "Zg== ", " Zg==", "Zg==\n", "Zm 9v", "Zm9v\r\n", "Zm9v=", "Zm9v====",
                          "Zm\xC3\xA9", "-_-_"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << '"' << bad << '"';
  }
  // The explicit length keeps the NUL inside the view; built from the pointer alone, the text
  // would end after "Zg".
  EXPECT_EQ(base64_decode(std::string_view("Zg\0=", 4)), std::nullopt);
  // Trailing bits: "Zg==" is canonical, "Zh==" ... "Zv==" decode to the same byte and are refused.
  EXPECT_EQ(base64_decode("Zg=="), text("f"));
  EXPECT_EQ(base64_decode("Zm8="), text("fo"));
}

TEST(Base64, UrlDecodingRefusesPaddingAndLooseText) {
  // "Zh" and "Zm9" have a possible length but non-zero leftover bits. "Z" and "Zm9vY" end in a
  // lone character, whose six bits cannot make a byte.
  for (const char* bad : {"Zg==", "Zg=", "Zm8=", "Z", "Zm9vY", "Zh", "Zm9", " Zg", "Zg\n", "Zm 9v", "+/+/"}) {
    EXPECT_EQ(base64_url_decode(bad), std::nullopt) << '"' << bad << '"';
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 rng(42);
  // Lengths 0 to 99 cover the three remainders modulo 3, and so each amount of padding.
  for (size_t n = 0; n < 100; ++n) {
    Bytes data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(base64_decode(base64_encode(data)), data) << n;
    EXPECT_EQ(base64_url_decode(base64_url_encode(data)), data) << n;
  }
}

// Canonical means: whatever decodes, encodes back to the very same text.
TEST(Base64, RandomTextNeverCrashesAndWhatDecodesIsCanonical) {
  std::mt19937 rng(7);
  const std::string alphabet = "ABCDYZabgz0189+/-_= \n\x80";
  for (int i = 0; i < 50000; ++i) {
    std::string s(rng() % 13, 'A');
    for (char& ch : s) ch = alphabet[rng() % alphabet.size()];
    if (auto d = base64_decode(s)) {
      EXPECT_EQ(base64_encode(*d), s);
    }
    if (auto d = base64_url_decode(s)) {
      EXPECT_EQ(base64_url_encode(*d), s);
    }
  }
}

}  // namespace
}  // namespace varnel::core
