// Throughput of sealing and opening session datagrams beside raw OpenSSL
// AES-256-GCM (EVP, one context, nonce set per packet) on the same payload
// sizes: a small control message, a middling packet and a full video
// fragment. Bytes counted are payload bytes.
//
// Opening decrypts in place and refuses replays, so every opened datagram
// must be fresh: datagrams are sealed in batches outside the measured time
// and each iteration opens one batch. The raw baseline is measured the same
// way.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/bytes.h"
#include "transport/crypto.h"

namespace {

using varnel::core::Bytes;
namespace crypto = varnel::transport::crypto;

constexpr size_t kBatch = 256;
constexpr uint64_t kConn = 0x0123456789ABCDEF;
constexpr size_t kAad = crypto::kHeaderSize;
constexpr size_t kTag = crypto::kTagSize;

const std::array<uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Ctx raw_context(bool encrypt) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr, encrypt ? 1 : 0);
  return ctx;
}

std::array<uint8_t, 12> nonce_of(uint64_t counter) {
  std::array<uint8_t, 12> nonce{};
  varnel::core::store_u64le(nonce.data() + 4, counter);
  return nonce;
}

// One datagram sealed with EVP directly: 20 header bytes as associated data,
// the payload encrypted in place, the tag after it.
bool raw_seal(EVP_CIPHER_CTX* ctx, uint64_t counter, Bytes& d) {
  const size_t n = d.size() - kAad - kTag;
  auto nonce = nonce_of(counter);
  int len = 0;
  return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         EVP_EncryptUpdate(ctx, nullptr, &len, d.data(), kAad) == 1 &&
         EVP_EncryptUpdate(ctx, d.data() + kAad, &len, d.data() + kAad, static_cast<int>(n)) == 1 &&
         EVP_EncryptFinal_ex(ctx, d.data() + kAad + n, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTag, d.data() + kAad + n) == 1;
}

bool raw_open(EVP_CIPHER_CTX* ctx, uint64_t counter, Bytes& d) {
  const size_t n = d.size() - kAad - kTag;
  auto nonce = nonce_of(counter);
  int len = 0;
  return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTag, d.data() + kAad + n) == 1 &&
         EVP_DecryptUpdate(ctx, nullptr, &len, d.data(), kAad) == 1 &&
         EVP_DecryptUpdate(ctx, d.data() + kAad, &len, d.data() + kAad, static_cast<int>(n)) == 1 &&
         EVP_DecryptFinal_ex(ctx, d.data() + kAad + n, &len) == 1;
}

void count(benchmark::State& state, size_t per_iteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_iteration * state.range(0)));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * per_iteration));
}

void BM_SealerSealInto(benchmark::State& state) {
  const Bytes payload(state.range(0), 0x5A);
  auto sealer = crypto::Sealer::create(kKey, kConn, 0);
  Bytes out;
  out.reserve(payload.size() + crypto::kOverhead);
  for (auto _ : state) {
    if (!sealer->seal_into(payload, out)) state.SkipWithError("sealing failed");
    benchmark::DoNotOptimize(out.data());
  }
  count(state, 1);
}

void BM_RawSeal(benchmark::State& state) {
  Ctx ctx = raw_context(true);
  Bytes d(state.range(0) + crypto::kOverhead, 0x5A);
  uint64_t counter = 0;
  for (auto _ : state) {
    if (!raw_seal(ctx.get(), counter++, d)) state.SkipWithError("sealing failed");
    benchmark::DoNotOptimize(d.data());
  }
  count(state, 1);
}

void BM_OpenerOpen(benchmark::State& state) {
  const Bytes payload(state.range(0), 0x5A);
  auto sealer = crypto::Sealer::create(kKey, kConn, 0);
  auto opener = crypto::Opener::create(kConn, kKey);
  std::vector<Bytes> batch(kBatch);
  for (auto _ : state) {
    for (Bytes& d : batch) (void)sealer->seal_into(payload, d, 0);
    auto start = std::chrono::steady_clock::now();
    for (Bytes& d : batch) {
      auto r = opener->open(d, 0);
      if (!r) state.SkipWithError("opening failed");
      benchmark::DoNotOptimize(r);
    }
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  count(state, kBatch);
}

void BM_RawOpen(benchmark::State& state) {
  Ctx seal_ctx = raw_context(true);
  Ctx open_ctx = raw_context(false);
  std::vector<Bytes> batch(kBatch, Bytes(state.range(0) + crypto::kOverhead, 0x5A));
  uint64_t counter = 0;
  for (auto _ : state) {
    const uint64_t first = counter;
    for (Bytes& d : batch) (void)raw_seal(seal_ctx.get(), counter++, d);
    auto start = std::chrono::steady_clock::now();
    uint64_t c = first;
    for (Bytes& d : batch) {
      if (!raw_open(open_ctx.get(), c++, d)) state.SkipWithError("opening failed");
      benchmark::DoNotOptimize(d.data());
    }
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  count(state, kBatch);
}

// Both openings in turn on the same batches' sizes, so that a busy machine
// slows both alike: `opener_vs_raw` is the opener's throughput as a share of
// raw OpenSSL's (the target is at least 0.7 at 1,436 bytes).
void BM_OpenerVsRawOpen(benchmark::State& state) {
  const Bytes payload(state.range(0), 0x5A);
  auto sealer = crypto::Sealer::create(kKey, kConn, 0);
  auto opener = crypto::Opener::create(kConn, kKey);
  Ctx seal_ctx = raw_context(true);
  Ctx open_ctx = raw_context(false);
  std::vector<Bytes> ours(kBatch), raw(kBatch, Bytes(state.range(0) + crypto::kOverhead, 0x5A));
  uint64_t counter = 0;
  double ours_seconds = 0, raw_seconds = 0;
  for (auto _ : state) {
    for (Bytes& d : ours) (void)sealer->seal_into(payload, d, 0);
    const uint64_t first = counter;
    for (Bytes& d : raw) (void)raw_seal(seal_ctx.get(), counter++, d);

    auto t0 = std::chrono::steady_clock::now();
    for (Bytes& d : ours) {
      auto r = opener->open(d, 0);
      if (!r) state.SkipWithError("opening failed");
      benchmark::DoNotOptimize(r);
    }
    auto t1 = std::chrono::steady_clock::now();
    uint64_t c = first;
    for (Bytes& d : raw) {
      if (!raw_open(open_ctx.get(), c++, d)) state.SkipWithError("opening failed");
      benchmark::DoNotOptimize(d.data());
    }
    auto t2 = std::chrono::steady_clock::now();
    ours_seconds += std::chrono::duration<double>(t1 - t0).count();
    raw_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  state.counters["opener_vs_raw"] = ours_seconds > 0 ? raw_seconds / ours_seconds : 0;
  count(state, 2 * kBatch);
}

BENCHMARK(BM_SealerSealInto)->Arg(64)->Arg(256)->Arg(1436);
BENCHMARK(BM_RawSeal)->Arg(64)->Arg(256)->Arg(1436);
BENCHMARK(BM_OpenerOpen)->Arg(64)->Arg(256)->Arg(1436)->UseManualTime();
BENCHMARK(BM_RawOpen)->Arg(64)->Arg(256)->Arg(1436)->UseManualTime();
BENCHMARK(BM_OpenerVsRawOpen)->Arg(64)->Arg(256)->Arg(1436)->UseManualTime();

}  // namespace
