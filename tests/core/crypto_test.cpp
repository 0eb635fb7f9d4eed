/*
 * Checks the cryptographic wrappers (AES-256-GCM, SHA-2, HMAC, HKDF, X25519, Ed25519) against
 * known answers, then against altered, short or random input. Failures come back as values: errors
 * from the calls that produce bytes, a false result from signature checks. Known answers stand in
 * the tests as hex or come from a JSON file. Allocation hooks set up during static initialisation
 * let one test show that a ready AES-GCM context works packet after packet without allocating
 * through OpenSSL.
 */
#include "core/crypto.h"

#include <openssl/crypto.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <utility>
#include <vector>

#include "support/hex.h"
#include "support/known_answers.h"

namespace varnel::core {
namespace {

using test_support::hex;
using test_support::to_hex;

// Counts OpenSSL's allocations, to show that sealing a packet allocates
// nothing. Installed before anything in the program touches OpenSSL.
std::atomic<size_t> g_openssl_allocations{0};
// OpenSSL passes the source file and line of the caller as the last two arguments; they are not
// needed here. The counter is atomic because allocations may come from any thread.
void* counting_malloc(size_t n, const char*, int) {
  ++g_openssl_allocations;
  return std::malloc(n);
}
// A realloc counts too, as growing a block may allocate.
void* counting_realloc(void* p, size_t n, const char*, int) {
  ++g_openssl_allocations;
  return std::realloc(p, n);
}
void counting_free(void* p, const char*, int) { std::free(p); }
// OpenSSL accepts new memory functions only before its first allocation, hence a namespace-scope
// initialiser that runs before main. If something allocated earlier the call does not return 1,
// and the test that needs the counter skips itself.
const bool g_counting_installed = CRYPTO_set_mem_functions(counting_malloc, counting_realloc, counting_free) == 1;

template <size_t N>
std::array<uint8_t, N> fixed(std::string_view text) {
  // A wrong length is reported by EXPECT, since ASSERT needs a function returning void. The copy
  // is then limited to the shorter of the two sizes, so bad test data fails the test without
  // reading or writing out of bounds.
  Bytes b = hex(text);
  EXPECT_EQ(b.size(), N) << text;
  std::array<uint8_t, N> out{};
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The file is loaded anew on each call, so a test keeps the part it needs in a local.
nlohmann::json vectors() { return test_support::known_answers("rfc_kdf_dh_sig.json"); }

// ---- AES-256-GCM ----

struct GcmCase {
  // Names the case in failure messages; the fields after it are hex.
  const char* name;
  const char* key;
  const char* nonce;
  // Associated data: covered by the tag but neither encrypted nor placed in the output.
  const char* aad;
  const char* plaintext;
  const char* ciphertext;
  // Kept apart from the ciphertext here, whereas seal() appends it to the buffer.
  const char* tag;
};

// The 256-bit-key cases of the original GCM submission (McGrew and Viega).
const GcmCase kGcmCases[] = {
    {"empty", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"one zero block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"with associated data", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, SealsAndOpensTheKnownAnswers) {
  for (const auto& c : kGcmCases) {
    auto gcm = AesGcm::create(fixed<32>(c.key));
    ASSERT_TRUE(gcm) << gcm.error().one_line();
    auto nonce = fixed<12>(c.nonce);
    // One buffer serves the whole round trip: seal() encrypts in place and appends 16 bytes of
    // tag, and open() checks and removes them. For the one zero block, 16 bytes become 32 and then
    // 16 again.
    Bytes buffer = hex(c.plaintext);
    ASSERT_TRUE(gcm->seal(nonce, hex(c.aad), buffer)) << c.name;
    EXPECT_EQ(to_hex(buffer), std::string(c.ciphertext) + c.tag) << c.name;
    auto opened = gcm->open(nonce, hex(c.aad), buffer);
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().one_line();
    EXPECT_EQ(to_hex(buffer), c.plaintext) << c.name;
  }
}

class AesGcmPackets : public testing::Test {
 protected:
  // One context shared by the calls of a test, so state left by one packet would show up in the
  // next.
  AesGcm gcm_ = *AesGcm::create(fixed<32>("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"));
  std::array<uint8_t, 12> nonce_ = fixed<12>("cafebabefacedbaddecaf888");
  Bytes header_ = text("en-tête");
  Bytes payload_ = text("une image de la vidéo");

  // Works on a copy, so payload_ stays available as the expected plaintext. A failed seal is
  // recorded but does not stop the test, because this helper returns a value.
  Bytes sealed(const Bytes& payload) {
    Bytes b = payload;
    EXPECT_TRUE(gcm_.seal(nonce_, header_, b));
    return b;
  }
};

TEST_F(AesGcmPackets, OneContextServesManyPacketsWithFreshNonces) {
  // Each packet must come out as if sealed by a brand-new context.
  for (uint8_t counter = 0; counter < 5; ++counter) {
    std::array<uint8_t, 12> nonce{};
    // GCM must not use a nonce twice under one key for different packets, so the counter makes
    // each one distinct.
    nonce[0] = counter;
    Bytes reused = payload_;
    ASSERT_TRUE(gcm_.seal(nonce, header_, reused));
    auto fresh_ctx = AesGcm::create(fixed<32>("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"));
    Bytes fresh = payload_;
    ASSERT_TRUE(fresh_ctx->seal(nonce, header_, fresh));
    EXPECT_EQ(reused, fresh);
    // Opening with the same context also makes it switch between encrypting and decrypting on
    // every round.
    ASSERT_TRUE(gcm_.open(nonce, header_, reused));
    EXPECT_EQ(reused, payload_);
  }
}

TEST_F(AesGcmPackets, OpensARunOfPacketsEachUnderItsOwnNonceWithForgeriesAmongThem) {
  // A receiver opens packet after packet without sealing in between: each
  // nonce and tag must replace the last, a forgery must not spoil the next.
  auto sealer = gcm_.clone();
  ASSERT_TRUE(sealer);
  std::vector<std::pair<std::array<uint8_t, 12>, Bytes>> packets;
  for (uint8_t i = 0; i < 8; ++i) {
    auto nonce = nonce_;
    nonce[11] = i;
    Bytes packet = payload_;
    // The extra byte makes each plaintext different, so that a packet opened with leftovers of
    // another cannot pass for the right one.
    packet.push_back(i);
    ASSERT_TRUE(sealer->seal(nonce, header_, packet));
    packets.emplace_back(nonce, std::move(packet));
  }
  for (size_t i = 0; i < packets.size(); ++i) {
    // The binding holds a copy of the pair, so the forgery below leaves the stored packet as it
    // was.
    auto [nonce, packet] = packets[i];
    // Packets 1, 4 and 7 are forged; the genuine 2 and 5 come right after a failure and 0 and 3
    // right before one. The flipped bit is in the last byte, which belongs to the tag.
    const bool forged = i % 3 == 1;
    if (forged) packet.back() ^= 0x01;
    EXPECT_EQ(bool(gcm_.open(nonce, header_, packet)), !forged) << "packet " << i;
    if (forged) continue;
    Bytes expected = payload_;
    expected.push_back(uint8_t(i));
    EXPECT_EQ(packet, expected) << "packet " << i;
  }
}

TEST_F(AesGcmPackets, AnyChangeFailsToOpenAndLeavesNoPlaintext) {
  const Bytes good = sealed(payload_);
  // The packet is taken by value because open() changes it in place: on failure it must end up
  // empty, so that no caller can use unauthenticated plaintext. The same message is expected
  // whichever part was altered.
  auto refused = [&](Bytes packet, const Bytes& header, std::array<uint8_t, 12> nonce) {
    auto st = gcm_.open(nonce, header, packet);
    EXPECT_TRUE(packet.empty());
    if (st) return false;
    EXPECT_EQ(st.error().one_line(), "AES-256-GCM : authentification du paquet échouée");
    return true;
  };
  // The payload is 22 bytes in UTF-8, so the loop covers 22 bytes of ciphertext and then the 16 of
  // the tag.
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] ^= 0x01;
    EXPECT_TRUE(refused(bad, header_, nonce_)) << "byte " << i;
  }
  Bytes other_header = header_;
  other_header.back() ^= 0x80;
  EXPECT_TRUE(refused(good, other_header, nonce_));
  auto other_nonce = nonce_;
  other_nonce[11] ^= 1;
  EXPECT_TRUE(refused(good, header_, other_nonce));
  // The context still works after failures.
  Bytes again = good;
  ASSERT_TRUE(gcm_.open(nonce_, header_, again));
  EXPECT_EQ(again, payload_);
}

TEST_F(AesGcmPackets, OpenWithABadTagWipesTheDecryptedBytes) {
  Bytes data = payload_;
  std::array<uint8_t, 16> tag{};
  ASSERT_TRUE(gcm_.seal_detached(nonce_, header_, data, tag));
  tag[0] ^= 1;
  // The detached form works on a buffer of fixed size that it cannot shorten, so a failure
  // overwrites the bytes with zeros where open() empties the vector.
  EXPECT_FALSE(gcm_.open_detached(nonce_, header_, data, tag));
  EXPECT_EQ(data, Bytes(payload_.size(), 0));
}

TEST_F(AesGcmPackets, PacketShorterThanATagIsRefused) {
  // A tag takes 16 bytes, so 15 is the longest packet that cannot even hold one. A packet of
  // exactly 16 is valid and has an empty plaintext.
  for (size_t n : {0, 1, 15}) {
    Bytes packet(n, 0xAA);
    auto st = gcm_.open(nonce_, header_, packet);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().one_line(), fmt::format("AES-256-GCM : paquet trop court ({} octets)", n));
    EXPECT_TRUE(packet.empty());
  }
}

TEST_F(AesGcmPackets, DetachedAndAppendedFormsAgree) {
  Bytes data = payload_;
  std::array<uint8_t, 16> tag{};
  ASSERT_TRUE(gcm_.seal_detached(nonce_, header_, data, tag));
  // Ciphertext followed by tag is the layout seal() produces, so a packet made by one form can be
  // opened by the other.
  Bytes joined = data;
  joined.insert(joined.end(), tag.begin(), tag.end());
  EXPECT_EQ(joined, sealed(payload_));
  ASSERT_TRUE(gcm_.open_detached(nonce_, header_, data, tag));
  EXPECT_EQ(data, payload_);
}

TEST_F(AesGcmPackets, SealingAndOpeningAllocateNothing) {
  // Without the hooks the count would stay at zero and the test would pass while proving nothing.
  if (!g_counting_installed) GTEST_SKIP() << "OpenSSL allocated before the counter could be installed";
  // The counter sees OpenSSL's allocations: setting up a key makes some.
  size_t at_start = g_openssl_allocations.load();
  ASSERT_TRUE(AesGcm::create(fixed<32>("0000000000000000000000000000000000000000000000000000000000000000")));
  // Shows that the hooks really are being called, which gives meaning to the unchanged count at
  // the end.
  ASSERT_GT(g_openssl_allocations.load(), at_start);
  std::array<uint8_t, 1200> packet{};
  std::array<uint8_t, 16> tag{};
  // The first call may set up per-thread state once.
  ASSERT_TRUE(gcm_.seal_detached(nonce_, header_, packet, tag));
  ASSERT_TRUE(gcm_.open_detached(nonce_, header_, packet, tag));
  size_t before = g_openssl_allocations.load();
  for (uint8_t i = 0; i < 100; ++i) {
    // A new nonce each round includes the cost of changing it in what is measured. Opening
    // restores the packet, so each round seals the same plaintext.
    nonce_[0] = i;
    ASSERT_TRUE(gcm_.seal_detached(nonce_, header_, packet, tag));
    ASSERT_TRUE(gcm_.open_detached(nonce_, header_, packet, tag));
  }
  EXPECT_EQ(g_openssl_allocations.load(), before);
}

// ---- Digests, HMAC, HKDF ----

TEST(Digest, Sha256AndSha512KnownAnswers) {
  EXPECT_EQ(to_hex(*sha256(text(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(*sha256(text("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(*sha512(text("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643c"
            "e80e2a9ac94fa54ca49f");
  EXPECT_EQ(to_hex(*sha512(text(""))),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd4741"
            "7a81a538327af927da3e");
}

TEST(Hmac, KnownAnswersIncludingAnEmptyKey) {
  // RFC 4231 test case 2.
  EXPECT_EQ(to_hex(*hmac_sha256(text("Jefe"), text("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Empty spans stand for both key and message; an empty key is valid for HMAC, which pads it with
  // zeros to a full block.
  EXPECT_EQ(to_hex(*hmac_sha256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Hkdf, Rfc5869Case1FromTheVectorsFile) {
  auto v = vectors()["hkdf_sha256_rfc5869_case1"];
  Bytes ikm = hex(v["ikm"].get<std::string>()), salt = hex(v["salt"].get<std::string>()),
        info = hex(v["info"].get<std::string>());
  // Extract turns salt and key material into a 32-byte key, and expand stretches that to the
  // wanted length. The test runs both steps apart and also in one call, which must agree.
  auto prk = hkdf_sha256_extract(salt, ikm);
  ASSERT_TRUE(prk);
  EXPECT_EQ(to_hex(*prk), v["prk"].get<std::string>());
  auto okm = hkdf_sha256(salt, ikm, info, v["length"].get<size_t>());
  ASSERT_TRUE(okm);
  EXPECT_EQ(to_hex(*okm), v["okm"].get<std::string>());
  // Expand takes its output length from the size of the span, so the vector must be sized
  // beforehand.
  Bytes expanded(v["length"].get<size_t>());
  ASSERT_TRUE(hkdf_sha256_expand(*prk, info, expanded));
  EXPECT_EQ(expanded, *okm);
}

TEST(Hkdf, EmptySaltInfoAndKeyMaterial) {
  // RFC 5869 test case 3: empty salt and info.
  auto okm = hkdf_sha256({}, Bytes(22, 0x0b), {}, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(to_hex(*okm), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // Empty input keying material, as when a handshake splits its final keys.
  auto split = hkdf_sha256(text("noise-ck"), {}, {}, 64);
  ASSERT_TRUE(split);
  EXPECT_EQ(to_hex(*split),
            "26f243626c2fc4921864d042310f66f47c4313d1b9dda84940d2325c9fe4465b8b43594550340e908c4ed7871019d0b98914eb7bfda6"
            "73b15ef40517e280b089");
}

TEST(Hkdf, OutputLengthUpTo255BlocksAndNoMore) {
  // HKDF numbers its blocks with one byte starting at 1, so SHA-256 can give at most 255 * 32 =
  // 8160 bytes.
  auto longest = hkdf_sha256(text("salt"), text("ikm"), text("info"), 255 * 32);
  ASSERT_TRUE(longest);
  // These 32 bytes are block 255, which is right only if all the blocks chained before it are.
  EXPECT_EQ(to_hex(ByteView(*longest).last(32)), "f10be4d813d4647001096e6c6efca36a7ec49a08915e6f50d16fecad12b8e8b9");
  // A shorter output is a prefix of a longer one.
  auto short_one = hkdf_sha256(text("salt"), text("ikm"), text("info"), 33);
  ASSERT_TRUE(short_one);
  EXPECT_EQ(*short_one, Bytes(longest->begin(), longest->begin() + 33));
  // 8161 bytes would need a block 256, which the counter cannot express, so an error is due
  // instead of a short output.
  EXPECT_FALSE(hkdf_sha256(text("salt"), text("ikm"), text("info"), 255 * 32 + 1));
  auto empty = hkdf_sha256(text("salt"), text("ikm"), text("info"), 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// ---- X25519 ----

TEST(X25519, Rfc7748KeyAgreementFromTheVectorsFile) {
  auto v = vectors()["x25519_rfc7748_6_1"];
  auto alice = fixed<32>(v["alice_private"].get<std::string>());
  auto bob = fixed<32>(v["bob_private"].get<std::string>());
  EXPECT_EQ(to_hex(*x25519_public_from_private(alice)), v["alice_public"].get<std::string>());
  EXPECT_EQ(to_hex(*x25519_public_from_private(bob)), v["bob_public"].get<std::string>());
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  auto ab = x25519_shared(alice, fixed<32>(v["bob_public"].get<std::string>()));
  auto ba = x25519_shared(bob, fixed<32>(v["alice_public"].get<std::string>()));
  ASSERT_TRUE(ab);
  ASSERT_TRUE(ba);
  EXPECT_EQ(to_hex(*ab), v["shared"].get<std::string>());
  EXPECT_EQ(*ab, *ba);
}

TEST(X25519, GeneratedKeypairsAgree) {
  auto a = x25519_generate(), b = x25519_generate();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // Two equal private keys would mean the generator is not random; a chance match of 32 bytes is
  // out of the question.
  EXPECT_NE(a->private_key, b->private_key);
  EXPECT_EQ(*x25519_public_from_private(a->private_key), a->public_key);
  EXPECT_EQ(*x25519_shared(a->private_key, b->public_key), *x25519_shared(b->private_key, a->public_key));
}

TEST(X25519, LowOrderPeerKeysGiveAnErrorNotAZeroSecret) {
  auto own = *x25519_generate();
  for (const char* point : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                            "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
                            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    // A low-order point gives the all-zero result whatever the private key, so such a secret
    // depends on nothing private. That is why a freshly generated key can be used here and why
    // success counts as a failure.
    auto shared = x25519_shared(own.private_key, fixed<32>(point));
    EXPECT_FALSE(shared) << point << " gave " << (shared ? to_hex(*shared) : "");
  }
}

// ---- Ed25519 ----

TEST(Ed25519, Rfc8032Test1FromTheVectorsFile) {
  auto v = vectors()["ed25519_rfc8032_test1"];
  auto seed = fixed<32>(v["secret"].get<std::string>());
  auto pair = ed25519_from_seed(seed);
  ASSERT_TRUE(pair);
  EXPECT_EQ(to_hex(pair->public_key), v["public"].get<std::string>());
  // The seed is kept with the public key because signing takes the seed.
  EXPECT_EQ(pair->seed, seed);
  Bytes message = hex(v["message"].get<std::string>());
  // Ed25519 signatures are deterministic, so the same seed and message must give these exact
  // bytes.
  auto sig = ed25519_sign(seed, message);
  ASSERT_TRUE(sig);
  EXPECT_EQ(to_hex(*sig), v["signature"].get<std::string>());
  EXPECT_TRUE(ed25519_verify(pair->public_key, message, *sig));
}

TEST(Ed25519, Rfc8032Test2OneByteMessage) {
  auto seed = fixed<32>("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  EXPECT_EQ(to_hex(*ed25519_public_key(seed)), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  EXPECT_EQ(to_hex(*ed25519_sign(seed, Bytes{0x72})),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb430"
            "2aeeb00d291612bb0c00");
}

TEST(Ed25519, VerifyRefusesAnyChange) {
  auto seed = fixed<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pub = *ed25519_public_key(seed);
  Bytes message = text("jeton d'accès");
  auto sig = *ed25519_sign(seed, message);
  ASSERT_TRUE(ed25519_verify(pub, message, sig));
  Bytes other = message;
  other[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(pub, other, sig));
  // Steps of 7 touch bytes 0, 7 and so on up to 63, reaching both 32-byte halves of the signature,
  // the point and the scalar.
  for (size_t i = 0; i < sig.size(); i += 7) {
    auto bad = sig;
    bad[i] ^= 0x10;
    EXPECT_FALSE(ed25519_verify(pub, message, bad)) << "signature byte " << i;
  }
  auto other_pub = *ed25519_public_key(fixed<32>("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  EXPECT_FALSE(ed25519_verify(other_pub, message, sig));
  Key32 garbage_key;
  // A key filled with FF shows that unusual key bytes lead to a plain refusal.
  garbage_key.fill(0xFF);
  EXPECT_FALSE(ed25519_verify(garbage_key, message, sig));
}

TEST(Ed25519, RandomSignaturesAndKeysAreRefusedWithoutCrashing) {
  // The fixed seed repeats the same 200 cases on each run, so a failure can be reproduced. The
  // chance of a random signature being valid is negligible.
  std::mt19937 rng(2024);
  for (int i = 0; i < 200; ++i) {
    Key32 pub;
    Ed25519Signature sig;
    for (auto& b : pub) b = static_cast<uint8_t>(rng());
    for (auto& b : sig) b = static_cast<uint8_t>(rng());
    EXPECT_FALSE(ed25519_verify(pub, text("m"), sig));
  }
}

// ---- Helpers ----

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constant_time_equal(text("abc"), text("abc")));
  EXPECT_TRUE(constant_time_equal({}, {}));
  EXPECT_FALSE(constant_time_equal(text("abc"), text("abd")));
  // A common prefix is not enough: different lengths must compare unequal.
  EXPECT_FALSE(constant_time_equal(text("abc"), text("ab")));
  EXPECT_FALSE(constant_time_equal({}, text("a")));
}

TEST(Cleanse, ZeroesTheBytes) {
  Bytes secret = text("clé secrète");
  cleanse(secret);
  // The size stays the same; only the contents become zero.
  EXPECT_EQ(secret, Bytes(secret.size(), 0));
  // An empty span may hold a null pointer, and the call must cope with it.
  cleanse(std::span<uint8_t>());
}

}  // namespace
}  // namespace varnel::core
