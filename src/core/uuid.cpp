/*
 * Converts UUIDs to and from text and builds new ones. Parsing packs hex digits into sixteen
 * octets, and both writers walk those octets in the same order. The generators draw random bytes
 * first, hand back the error if that fails, and then overwrite the version and variant bits.
 */
#include "core/uuid.h"

#include <chrono>

#include "core/random.h"

namespace varnel::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hyphen_position(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // With four hyphens at fixed places, 36 characters leave exactly 32 digits, so nibble / 2 stays
  // within the 16 octets.
  if (text.size() != 36) return std::nullopt;
  Octets octets{};
  size_t nibble = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    octets[nibble / 2] |= static_cast<uint8_t>(nibble % 2 == 0 ? v << 4 : v);
    ++nibble;
  }
  return Uuid(octets);
}

Uuid Uuid::v7_from_parts(uint64_t unix_ms, std::span<const uint8_t, 10> random) {
  Octets o{};
  // Most significant byte first, so comparing octets compares times; bits above the 48th are
  // dropped.
  for (int i = 0; i < 6; ++i) o[i] = static_cast<uint8_t>(unix_ms >> (8 * (5 - i)));
  std::copy(random.begin(), random.end(), o.begin() + 6);
  o[6] = static_cast<uint8_t>(0x70 | (o[6] & 0x0F));
  o[8] = static_cast<uint8_t>(0x80 | (o[8] & 0x3F));
  return Uuid(o);
}

Result<Uuid> Uuid::new_v7() {
  auto random = random_array<10>();
  if (!random) return std::unexpected(std::move(random.error()));
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 counts as 0, since a negative count cast to unsigned would become a
  // huge time.
  return v7_from_parts(ms < 0 ? 0 : static_cast<uint64_t>(ms), *random);
}

Result<Uuid> Uuid::new_v4() {
  auto random = random_array<16>();
  if (!random) return std::unexpected(std::move(random.error()));
  Octets o = *random;
  o[6] = static_cast<uint8_t>(0x40 | (o[6] & 0x0F));
  o[8] = static_cast<uint8_t>(0x80 | (o[8] & 0x3F));
  return Uuid(o);
}

std::string Uuid::to_simple() const {
  std::string out;
  out.reserve(32);
  for (uint8_t b : octets_) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < octets_.size(); ++i) {
    // Hyphens before these octets land at text positions 8, 13, 18 and 23, where parse demands
    // them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[octets_[i] >> 4];
    out += kHex[octets_[i] & 0x0F];
  }
  return out;
}

}  // namespace varnel::core
