#include "transport/fec/gf16.h"

#include <memory>

namespace varnel::transport::fec::gf16 {
namespace {

// x^16 + x^5 + x^3 + x^2 + 1, stepped as a shift register from 1.
constexpr uint32_t kPolynomial = 0x1002D;
constexpr std::array<uint16_t, 16> kCantorBasis = {
    0x0001, 0xACCA, 0x3C0E, 0x163E, 0xC582, 0xED2E, 0x914C, 0x4012,
    0x6C98, 0x10D8, 0x6A72, 0xB900, 0xFDB8, 0xFB34, 0xFF38, 0x991E,
};

std::unique_ptr<Tables> build() {
  auto t = std::make_unique<Tables>();
  // Discrete logs in the polynomial basis first (kept in exp for now).
  std::array<uint16_t, kOrder>& poly_log = t->exp;
  uint32_t state = 1;
  for (uint32_t i = 0; i < kModulus; ++i) {
    poly_log[state] = static_cast<uint16_t>(i);
    state <<= 1;
    if (state >= kOrder) state ^= kPolynomial;
  }
  // An element with Cantor bits x is the sum of the basis elements its bits
  // select; its polynomial form is built from the form of x without its top bit.
  std::array<uint16_t, kOrder>& poly_of = t->log;
  poly_of[0] = 0;
  for (unsigned bit = 0; bit < 16; ++bit) {
    uint32_t width = 1u << bit;
    for (uint32_t j = 0; j < width; ++j) poly_of[j + width] = poly_of[j] ^ kCantorBasis[bit];
  }
  for (uint32_t x = 1; x < kOrder; ++x) poly_of[x] = poly_log[poly_of[x]];
  t->log[0] = kModulus;
  for (uint32_t x = 1; x < kOrder; ++x) t->exp[t->log[x]] = static_cast<uint16_t>(x);
  t->exp[kModulus] = t->exp[0];
  return t;
}

}  // namespace

const Tables& tables() {
  static const std::unique_ptr<Tables> instance = build();
  return *instance;
}

uint16_t mul(uint16_t a, uint16_t b) {
  if (a == 0 || b == 0) return 0;
  const Tables& t = tables();
  return t.exp[add_mod(t.log[a], t.log[b])];
}

void fwht(std::span<uint16_t> values) {
  const size_t n = values.size();
  for (size_t dist = 1; dist < n; dist *= 2) {
    for (size_t r = 0; r < n; r += 2 * dist) {
      for (size_t i = r; i < r + dist; ++i) {
        uint16_t a = values[i];
        uint16_t b = values[i + dist];
        values[i] = add_mod(a, b);
        values[i + dist] = sub_mod(a, b);
      }
    }
  }
}

}  // namespace varnel::transport::fec::gf16
