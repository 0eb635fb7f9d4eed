#include "server/signing.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/identity/identity_fixture.h"
#include "core/base64.h"
#include "support/full_disk.h"
#include "support/hex.h"
#include "support/known_answers.h"

namespace varnel::server {
namespace {

using identity::testing::file_bytes;
using identity::testing::put_file;
using identity::testing::WithMemoryStore;
using test_support::hex;
using test_support::to_hex;

nlohmann::json vectors() { return test_support::known_answers("rfc_kdf_dh_sig.json"); }

TEST(RefreshProof, LabelTokenThenMillisecondsLittleEndian) {
  // "varnel-refresh-v1" | "tok-é" | 1 765 000 000 123 ms = 0x0000019AF232B27B.
  const core::Bytes expected = hex(
      "76 61 72 6e 65 6c 2d 72 65 66 72 65 73 68 2d 76 31"
      "74 6f 6b 2d c3 a9"
      "7b b2 32 f2 9a 01 00 00");
  const core::Bytes proof = refresh_proof("tok-é", 1'765'000'000'123);
  EXPECT_EQ(to_hex(proof), to_hex(expected));
  EXPECT_EQ(proof.size(), 25u + 6u);
}

TEST(RefreshProof, AnEmptyTokenGivesLabelAndTimeOnly) {
  EXPECT_EQ(to_hex(refresh_proof("", 1)), to_hex(hex("7661726e656c2d726566726573682d7631 0100000000000000")));
}

TEST(RefreshBody, SortedPrettyKeysWithTheSameTsAsTheProof) {
  core::Ed25519Signature sig{};
  for (size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<uint8_t>(i);
  const std::string body =
      refresh_body(*core::Uuid::parse("0189B3C2-7D4E-7A1B-9C3D-0123456789AB"), "r\"1", sig, 1'765'000'000'123);
  EXPECT_EQ(body,
            "{\n"
            "  \"device_id\": \"0189b3c2-7d4e-7a1b-9c3d-0123456789ab\",\n"
            "  \"refresh_token\": \"r\\\"1\",\n"
            "  \"sig\": \"" + core::base64_encode(sig) + "\",\n"
            "  \"ts\": 1765000000123\n"
            "}");
  EXPECT_EQ(core::base64_encode(sig).size(), 88u);
}

class SignKey : public WithMemoryStore {
 protected:
  std::filesystem::path file() const { return home_.data() / "device_sign.key"; }
};

TEST_F(SignKey, AStoredSeedReproducesRfc8032Test1) {
  auto v = vectors()["ed25519_rfc8032_test1"];
  ASSERT_TRUE(identity::write_secret("device_sign.key", hex(v["secret"].get<std::string>())));
  auto key = sign_key();
  ASSERT_TRUE(key) << key.error().one_line();
  EXPECT_EQ(to_hex(key->public_key), v["public"].get<std::string>());
  auto sig = core::ed25519_sign(key->seed, hex(v["message"].get<std::string>()));
  ASSERT_TRUE(sig);
  EXPECT_EQ(to_hex(*sig), v["signature"].get<std::string>());
}

TEST_F(SignKey, CreatedOnceSealedAndKeptAfterwards) {
  auto first = sign_key();
  ASSERT_TRUE(first) << first.error().one_line();
  EXPECT_EQ(identity::testing::mode_of(file()), 0600u);
  EXPECT_EQ(file_bytes(file()).size(), 32u + 28u);
  auto stored = identity::read_secret("device_sign.key");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(to_hex(**stored), to_hex(first->seed));
  auto again = sign_key();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key, first->public_key);
}

TEST_F(SignKey, AWrongLengthIsCorruptAndTheFileIsLeftAlone) {
  ASSERT_TRUE(identity::write_secret("device_sign.key", core::Bytes(31, 7)));
  const core::Bytes before = file_bytes(file());
  auto key = sign_key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().one_line(), "device_sign.key corrompu");
  EXPECT_EQ(file_bytes(file()), before);
}

TEST_F(SignKey, AFileThatDoesNotUnsealIsAnErrorAndIsLeftAlone) {
  put_file(file(), std::string(60, 'x'));
  auto key = sign_key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().outermost(), "déchiffrement de device_sign.key");
  EXPECT_EQ(file_bytes(file()), core::Bytes(60, 'x'));
}

TEST_F(SignKey, ThreadsCreatingItAtOnceAllGetTheOneStoredKey) {
  constexpr int kThreads = 8;
  std::vector<core::Result<core::Ed25519Keypair>> got(kThreads, std::unexpected(core::Error("pas lancé")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&got, i] { got[i] = sign_key(); });
  for (auto& t : threads) t.join();
  std::set<std::string> keys;
  for (const auto& k : got) {
    ASSERT_TRUE(k) << k.error().one_line();
    keys.insert(to_hex(k->public_key));
  }
  EXPECT_EQ(keys.size(), 1u);
  auto reopened = sign_key();
  ASSERT_TRUE(reopened) << reopened.error().one_line();
  EXPECT_EQ(to_hex(reopened->public_key), *keys.begin());
  EXPECT_EQ(test_support::names_starting(home_.data(), "device_sign.key.tmp"), std::vector<std::string>{});
}

}  // namespace
}  // namespace varnel::server
