// Sealing under the key-store key: blob layout, error order, and what the
// key store's answers lead to.
#include <gtest/gtest.h>

#include <latch>
#include <random>
#include <thread>
#include <vector>

#include "store/identity.h"
#include "core/crypto.h"
#include "identity_fixture.h"

namespace varnel::identity {
namespace {

using namespace identity::testing;
using platform::ItemStatus;

// Drives seal and unseal against two key stores: an in-memory one, whose next look-up or add can
// be given a queued answer, and the platform's own under a temporary home. Both operations need
// the 32-byte key: they look it up, look again under the creation lock when it is not found, and
// only then add a new one. Queued answers are used up in that order, so the tests queue them in
// it. Errors are compared as whole texts through outcome(), which makes the wording part of what
// is checked.
constexpr const char* kTruncated = "secret tronqué";
constexpr const char* kDecrypt = "déchiffrement (clé du trousseau changée ?)";
constexpr const char* kCorrupt = "clé Varnel du trousseau corrompue";

core::Bytes key_of(uint8_t fill) { return core::Bytes(32, fill); }

// Opens a blob with a given key, without going through the key store.
std::optional<core::Bytes> open_with(const core::Bytes& key, const core::Bytes& blob) {
  // The span has a fixed extent, so the key must hold at least 32 bytes; its size is not checked
  // here.
  auto cipher = core::AesGcm::create(std::span<const uint8_t, 32>(key.data(), 32));
  // 28 is the 12-byte nonce plus the 16-byte tag. A shorter blob would make the iterators below
  // cross; one of exactly 28 holds an empty text.
  if (!cipher || blob.size() < 28) return std::nullopt;
  // The layout is nonce, ciphertext, tag: a sealed "a" takes 29 bytes, with the nonce in 0 to 11,
  // one byte of ciphertext at 12 and the tag in 13 to 28. The copy starts as ciphertext and is
  // decrypted in place.
  core::Bytes plain(blob.begin() + 12, blob.end() - 16);
  if (!cipher->open_detached(std::span<const uint8_t, 12>(blob.data(), 12), {}, plain,
                             std::span<const uint8_t, 16>(blob.data() + blob.size() - 16, 16))) {
    return std::nullopt;
  }
  return plain;
}

using Sealing = WithMemoryStore;

TEST_F(Sealing, RoundTripsWithTwentyEightBytesOfOverhead) {
  // Size 0 shows that an empty secret can be sealed too. The fill is the size cut to a byte, so
  // 1000 gives 232.
  for (size_t n : {0, 1, 31, 64, 1000}) {
    core::Bytes plain(n, static_cast<uint8_t>(n));
    auto blob = seal(plain);
    ASSERT_TRUE(blob) << outcome(blob);
    EXPECT_EQ(blob->size(), n + 28);
    auto back = unseal(*blob);
    ASSERT_TRUE(back) << outcome(back);
    EXPECT_EQ(*back, plain);
  }
  // A fresh nonce for every seal.
  EXPECT_NE(*seal(bytes_of("same")), *seal(bytes_of("same")));
}

TEST_F(Sealing, FirstUseStoresOneKeyThatLaterSealsReuse) {
  auto first = seal(bytes_of("a"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(store_.item());
  EXPECT_EQ(store_.item()->size(), 32u);
  ASSERT_TRUE(seal(bytes_of("b")));
  EXPECT_EQ(store_.adds(), 1);
  EXPECT_EQ(store_.updates(), 0);
  // Opened after the second seal and without unseal, so the stored item itself is the raw AES key,
  // and still the one the first seal used.
  EXPECT_EQ(open_with(*store_.item(), *first), bytes_of("a"));
}

TEST_F(Sealing, BlobsOfTwelveBytesOrLessAreTruncatedBeforeTheKeyStoreIsRead) {
  // Even a corrupt key store is not reached.
  store_.set_item(core::Bytes(16, 1));
  // 12 bytes hold a nonce and nothing else. From 13 on the key is read and the error becomes
  // kDecrypt, as the next test shows.
  for (size_t n = 0; n <= 12; ++n) {
    EXPECT_EQ(outcome(unseal(core::Bytes(n, 0xAB))), kTruncated) << n << " bytes";
  }
  EXPECT_EQ(store_.finds(), 0);
}

TEST_F(Sealing, DamagedBlobsDoNotDecrypt) {
  auto blob = seal(bytes_of("jeton de rafraîchissement"));
  ASSERT_TRUE(blob);
  // 13 and 27 bytes get past the truncation check but cannot hold nonce and tag together; they are
  // reported as a failed decryption.
  std::vector<std::pair<std::string, core::Bytes>> cases = {
      {"13 bytes", core::Bytes(13, 0)},
      {"27 bytes", core::Bytes(27, 0)},
      {"one byte short", core::Bytes(blob->begin(), blob->end() - 1)},
      {"one byte more", [&] { auto b = *blob; b.push_back(0); return b; }()},
  };
  // The first and last byte of nonce, ciphertext and tag. The text is 26 bytes in UTF-8, so the
  // blob has 54 and the offsets are 0, 11, 12, 37, 38 and 53.
  for (size_t at : {size_t{0}, size_t{11}, size_t{12}, blob->size() - 17, blob->size() - 16, blob->size() - 1}) {
    auto b = *blob;
    b[at] ^= 0x01;
    cases.push_back({"bit flipped at " + std::to_string(at), b});
  }
  for (const auto& [name, damaged] : cases) {
    EXPECT_EQ(outcome(unseal(damaged)), kDecrypt) << name;
  }
}

TEST_F(Sealing, AChangedKeyCannotOpenWhatTheOldOneSealed) {
  auto blob = seal(bytes_of("secret"));
  ASSERT_TRUE(blob);
  store_.set_item(key_of(0x42));
  // GCM cannot tell a wrong key from a damaged blob: the tag fails in both cases. The result also
  // shows that the key is read from the store again, not remembered from the seal.
  EXPECT_EQ(outcome(unseal(*blob)), kDecrypt);
}

TEST_F(Sealing, AKeyStoreItemOfAnotherLengthIsCorrupt) {
  // 31 and 33 sit on either side of the right length. An item of 0 bytes exists, so it counts as
  // corrupt and not as missing; otherwise an add would follow.
  for (size_t n : {0, 16, 31, 33}) {
    store_.set_item(core::Bytes(n, 7));
    EXPECT_EQ(outcome(seal(bytes_of("x"))), kCorrupt) << n << " bytes";
    // 40 bytes pass the truncation check, so the key is judged before any decryption is tried.
    EXPECT_EQ(outcome(unseal(core::Bytes(40, 0))), kCorrupt) << n << " bytes";
    EXPECT_EQ(outcome(mac::key()), kCorrupt) << n << " bytes";
  }
  // A corrupt item is reported, never replaced.
  EXPECT_EQ(store_.adds(), 0);
  EXPECT_EQ(store_.updates(), 0);
}

TEST_F(Sealing, KeyStoreFailuresCarryTheirContext) {
  store_.then_find_gives(store_failure("trousseau verrouillé"));
  EXPECT_EQ(outcome(seal(bytes_of("x"))), "lecture de la clé Varnel du trousseau : trousseau verrouillé");

  // The queued look-up failure was used up by the seal above. This seal finds the store really
  // empty and gets as far as the add.
  store_.then_add_gives(store_failure("disque plein"));
  EXPECT_EQ(outcome(seal(bytes_of("x"))), "enregistrement de la clé Varnel dans le trousseau : disque plein");
  EXPECT_FALSE(store_.item());

  // The look-up under the creation lock fails too.
  store_.then_find_gives(store_says(ItemStatus::kNotFound));
  store_.then_find_gives(store_failure("trousseau verrouillé"));
  // unseal takes the same path as seal when the key is missing, including the second look-up, and
  // gives the same context.
  EXPECT_EQ(outcome(unseal(core::Bytes(30, 0))), "lecture de la clé Varnel du trousseau : trousseau verrouillé");
}

// Another process adds its key between our look-up and our add: its key is
// the one to use, and it must not be replaced, or whatever it had sealed
// would be lost.
TEST_F(Sealing, AKeyAddedMeanwhileIsUsedAndNotReplaced) {
  // The item is there from the start, but the two queued answers hide it from both look-ups. After
  // the duplicate answer nothing is queued any more, so the next read returns the 0x5A key.
  store_.set_item(key_of(0x5A));
  store_.then_find_gives(store_says(ItemStatus::kNotFound));
  store_.then_find_gives(store_says(ItemStatus::kNotFound));
  store_.then_add_gives(store_says(ItemStatus::kDuplicate));

  auto blob = seal(bytes_of("ouvert par tous"));
  ASSERT_TRUE(blob) << outcome(blob);
  EXPECT_EQ(store_.item(), key_of(0x5A));
  EXPECT_EQ(store_.updates(), 0);
  EXPECT_EQ(open_with(key_of(0x5A), *blob), bytes_of("ouvert par tous"));
}

TEST_F(Sealing, ADuplicateThatIsCorruptIsReportedAsCorrupt) {
  store_.set_item(core::Bytes(16, 1));
  store_.then_find_gives(store_says(ItemStatus::kNotFound));
  store_.then_find_gives(store_says(ItemStatus::kNotFound));
  store_.then_add_gives(store_says(ItemStatus::kDuplicate));
  // The key read after a duplicate answer goes through the same length check as any other.
  EXPECT_EQ(outcome(seal(bytes_of("x"))), kCorrupt);
  EXPECT_EQ(store_.updates(), 0);
}

TEST_F(Sealing, GarbageBlobsGiveAnErrorAndLeaveTheKeyAlone) {
  ASSERT_TRUE(seal(bytes_of("x")));
  const auto key = store_.item();
  auto good = *seal(bytes_of("un vrai secret"));
  // The fixed seed gives the same blobs on every run, so the number in a failure message is enough
  // to find its blob again.
  std::mt19937 rng(2101);
  for (int i = 0; i < 2000; ++i) {
    core::Bytes blob;
    if (i % 2 == 0) {
      blob.resize(rng() % 80);
      for (auto& b : blob) b = static_cast<uint8_t>(rng());
    } else {
      blob = good;
      for (int k = 0, flips = 1 + rng() % 4; k < flips; ++k) blob[rng() % blob.size()] ^= 1 << (rng() % 8);
      // The sealed text has 14 bytes, so the blob has 42 and is cut to between 0 and 42. Cuts to
      // 12 or less give kTruncated, which is why both messages are accepted below.
      if (rng() % 3 == 0) blob.resize(rng() % (blob.size() + 1));
    }
    auto r = unseal(blob);
    // An assertion that stops the test, since the next line reads the error and there is none on
    // success.
    ASSERT_FALSE(r) << "garbage " << i << " unsealed";
    EXPECT_TRUE(r.error().one_line() == kTruncated || r.error().one_line() == kDecrypt) << r.error().one_line();
  }
  EXPECT_EQ(store_.item(), key);
}

// The platform's own store, kept under the test's XDG_DATA_HOME.
class SystemStore : public ::testing::Test {
 protected:
  // Made anew for each test, so no key is carried over from one to the next.
  TempHome home_;
};

TEST_F(SystemStore, KeepsTheKeyPrivateAndOutsideTheDataDirectory) {
  auto blob = seal(bytes_of("x"));
  ASSERT_TRUE(blob) << outcome(blob);
  const auto item = home_.key_store_item();
  ASSERT_TRUE(fs::exists(item));
  EXPECT_EQ(fs::file_size(item), 32u);
  EXPECT_EQ(mode_of(item), 0600u);
  EXPECT_EQ(mode_of(item.parent_path()), 0700u);
  EXPECT_FALSE(item.string().starts_with(home_.data().string()));

  // A later run reads the same item.
  const auto key = file_bytes(item);
  EXPECT_EQ(unseal(*blob), bytes_of("x"));
  EXPECT_EQ(file_bytes(item), key);
  // The item is the only entry of its folder; a lock or temporary file left beside it would make
  // this 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(item.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SystemStore, FallsBackToTheHomeDataFolderWithoutAnAbsoluteXdgDataHome) {
  // The XDG rules have an empty or relative path treated as unset. The cast gives the list one
  // element type, which a bare nullptr beside string literals would prevent.
  for (const char* xdg : {static_cast<const char*>(nullptr), "", "relatif/xdg"}) {
    if (xdg) {
      ::setenv("XDG_DATA_HOME", xdg, 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    ASSERT_TRUE(seal(bytes_of("x")));
    EXPECT_TRUE(fs::exists(home_.root() / ".local/share/varnel-keystore/Varnel.secrets")) << (xdg ? xdg : "unset");
  }
}

TEST_F(SystemStore, AnItemOfSixteenBytesIsCorrupt) {
  put_file(home_.key_store_item(), core::Bytes(16, 3));
  EXPECT_EQ(outcome(seal(bytes_of("x"))), kCorrupt);
  EXPECT_EQ(file_bytes(home_.key_store_item()), core::Bytes(16, 3));
}

// Threads that all find no key at once end up sharing one key: everything
// any of them sealed opens afterwards.
TEST_F(SystemStore, ThreadsCreatingTheKeyAtOnceShareOne) {
  constexpr int kRounds = 10;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    // A new home in each round, so that the key is missing again and has to be created.
    TempHome home;
    std::latch start(kThreads);
    // Each thread writes only its own slot and the vector is never resized, so no lock is needed.
    // A slot that was never written still holds the failure.
    std::vector<core::Result<core::Bytes>> blobs(kThreads, core::fail("pas lancé"));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Nobody goes on until all eight have arrived, which brings their first look-ups close
        // together.
        start.arrive_and_wait();
        blobs[t] = seal(bytes_of("fil " + std::to_string(t)));
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_TRUE(blobs[t]) << outcome(blobs[t]);
      // unseal uses the key that ended up in the store. A thread that had sealed with a key of its
      // own, lost in the race, would fail here.
      EXPECT_EQ(unseal(*blobs[t]), bytes_of("fil " + std::to_string(t))) << "round " << round << " thread " << t;
    }
  }
}

}  // namespace
}  // namespace varnel::identity
