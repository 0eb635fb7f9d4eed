// UUIDs (RFC 9562): identifiers of hosts, devices and sessions, and the ids
// of signalling messages. Version 7 ids start with the creation time in
// milliseconds, so ids made later sort later; version 4 ids are all random.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace varnel::core {

class Uuid {
 public:
  using Octets = std::array<uint8_t, 16>;

  // The nil UUID (all zero).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Octets& octets) : octets_(octets) {}

  // Only the hyphenated 8-4-4-4-12 form, hex digits in either case; no
  // braces, "urn:uuid:" prefix or surrounding spaces.
  [[nodiscard]] static std::optional<Uuid> parse(std::string_view text);

  // Version 7 from a Unix time in milliseconds (48 bits kept) and 10 random
  // bytes (74 bits kept); the version and variant bits are set.
  static Uuid v7_from_parts(uint64_t unix_ms, std::span<const uint8_t, 10> random);
  // Version 7 for the current wall-clock time, random part from the secure source.
  [[nodiscard]] static Result<Uuid> new_v7();
  // Version 4: 122 random bits from the secure source.
  [[nodiscard]] static Result<Uuid> new_v4();

  // "0189b3c2-7d4e-7a1b-9c3d-0123456789ab": hyphenated, lower case.
  std::string to_string() const;
  // "0189b3c27d4e7a1b9c3d0123456789ab": 32 lower-case hex digits.
  std::string to_simple() const;

  const Octets& octets() const { return octets_; }
  // The version nibble (7, 4, ...); meaningful for RFC-variant UUIDs.
  uint8_t version() const { return octets_[6] >> 4; }
  // Whether the variant bits are 10 (the RFC variant).
  bool is_rfc_variant() const { return (octets_[8] & 0xC0) == 0x80; }
  bool is_nil() const { return octets_ == Octets{}; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Octets octets_{};
};

}  // namespace varnel::core
