// The data directory, the sealed secret files in it, and the small helpers
// (device name, fingerprint, machine id).
#include <gtest/gtest.h>

#include <random>

#include "store/identity.h"
#include "store/known_hosts.h"
#include "store/probe_cache.h"
#include "identity_fixture.h"
#include "transport/handshake.h"
#include "support/full_disk.h"

namespace varnel::identity {
namespace {

using namespace identity::testing;

// Runs the data directory and secret file functions against a temporary home, then compares what
// they return with what is on disk: paths, permission bits, raw bytes and the full French error
// text. The directory tests use a fixture that holds just a home, and put a key store in place
// themselves where a call may want one. The secret file tests take theirs from WithMemoryStore.
// The device name, fingerprint and machine id tests at the end use no fixture.
constexpr const char* kNoHome = "variable HOME absente";

class DataDir : public ::testing::Test {
 protected:
  // GoogleTest builds the fixture anew for each test, so no test sees the folders another one
  // made.
  TempHome home_;
};

TEST_F(DataDir, IsVarnelUnderApplicationSupportWithModeSevenHundred) {
  auto dir = data_dir();
  ASSERT_TRUE(dir) << outcome(dir);
  EXPECT_EQ(*dir, home_.root() / "Library/Application Support/Varnel");
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST_F(DataDir, IsRecreatedAndReprotectedOnEveryCall) {
  ASSERT_TRUE(data_dir());
  fs::remove_all(home_.data());
  ASSERT_TRUE(data_dir());
  EXPECT_EQ(mode_of(home_.data()), 0700u);

  // A folder that already exists with wider rights is narrowed again, not just one that the call
  // creates.
  fs::permissions(home_.data(), fs::perms(0755));
  ASSERT_TRUE(data_dir());
  EXPECT_EQ(mode_of(home_.data()), 0700u);
}

TEST_F(DataDir, ThatCannotBeCreatedNamesItsPath) {
  // "Library" is a file, so nothing can be created below it.
  put_file(home_.root() / "Library", "pas un dossier");
  auto dir = data_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().outermost(), "création de " + home_.data().string());
  // Two links: the step that names the path, and its cause beneath.
  EXPECT_EQ(dir.error().chain().size(), 2u);
}

TEST_F(DataDir, WithoutHomeEveryFileOperationFails) {
  MemoryKeyStore store;
  // With a key store in place, the errors below can be put down to HOME alone.
  KeyStoreOverride use(store);
  ::unsetenv("HOME");
  EXPECT_EQ(outcome(data_dir()), kNoHome);
  EXPECT_EQ(outcome(read_secret("session.key")), kNoHome);
  EXPECT_EQ(outcome(write_secret("session.key", bytes_of("x"))), kNoHome);
  EXPECT_EQ(outcome(device_keypair()), kNoHome);
  EXPECT_EQ(outcome(update_probe_cache("k", 1, 1)), kNoHome);
  EXPECT_EQ(outcome(check_known_host("h", core::Key32{})), kNoHome);
  // Reading the cache has no error to give, so a missing home reads as an empty cache, while
  // updating it above fails.
  EXPECT_TRUE(probe_cache().empty());
}

TEST_F(DataDir, AnEmptyOrRelativeHomeIsRefusedAndNothingLandsInTheCurrentFolder) {
  MemoryKeyStore store;
  KeyStoreOverride use(store);
  const fs::path before = fs::current_path();
  // A relative path would resolve against the current folder, so the test moves into the temporary
  // root, where the checks at the end can see anything created by mistake.
  fs::current_path(home_.root());
  const std::pair<const char*, std::string> rows[] = {
      {"", kNoHome},
      {"relatif", "variable HOME relative refusée : relatif"},
      {"./ici", "variable HOME relative refusée : ./ici"},
  };
  for (const auto& [value, error] : rows) {
    ::setenv("HOME", value, 1);
    EXPECT_EQ(outcome(data_dir()), error) << '"' << value << '"';
    EXPECT_EQ(outcome(write_secret("session.key", bytes_of("x"))), error) << '"' << value << '"';
    EXPECT_EQ(outcome(device_keypair()), error) << '"' << value << '"';
  }
  // The loop uses EXPECT, which carries on after a failure, so this line is still reached and
  // later tests do not start in the temporary root.
  fs::current_path(before);
  EXPECT_FALSE(fs::exists(home_.root() / "Library"));
  EXPECT_FALSE(fs::exists(home_.root() / "relatif"));
  EXPECT_FALSE(fs::exists(home_.root() / "ici"));
}

using SecretFiles = WithMemoryStore;

// What read_secret gives, in words: the text read, "rien", or the error.
std::string read_back(std::string_view name) {
  // The result has two layers: the outer one tells failure from success, the inner one a missing
  // file from a present one. The outer must be tested first.
  auto r = read_secret(name);
  if (!r) return r.error().one_line();
  if (!*r) return "rien";
  return std::string((*r)->begin(), (*r)->end());
}

TEST_F(SecretFiles, AMissingFileIsNothingNotAnError) {
  EXPECT_EQ(read_back("session.key"), "rien");
}

TEST_F(SecretFiles, RoundTripThroughATemporaryFileThatIsGoneAfter) {
  ASSERT_TRUE(write_secret("session.key", bytes_of("jeton")));
  const auto path = home_.data() / "session.key";
  // The sealed file is 28 bytes longer than its text: 5 for "jeton" make 33 on disk.
  EXPECT_EQ(fs::file_size(path), 5u + 28u);
  EXPECT_EQ(mode_of(path), 0600u);
  // A leftover temporary file would share the "session." prefix and show up in this list.
  EXPECT_EQ(test_support::names_starting(home_.data(), "session."), std::vector<std::string>{"session.key"});
  EXPECT_EQ(read_back("session.key"), "jeton");

  // Rewriting replaces the content.
  ASSERT_TRUE(write_secret("session.key", bytes_of("jeton tourné")));
  EXPECT_EQ(read_back("session.key"), "jeton tourné");
}

TEST_F(SecretFiles, AFailedWriteLeavesThePreviousFileAsItWas) {
  ASSERT_TRUE(write_secret("device_sign.key", bytes_of("graine")));
  const auto before = file_bytes(home_.data() / "device_sign.key");

  // Held in an optional so that the full disk can be ended right after the write, before the
  // second failure below, which must come from the folder alone.
  std::optional<test_support::FullDisk> full(std::in_place, "device_sign.key");
  auto r = write_secret("device_sign.key", bytes_of("autre graine"));
  full.reset();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "écriture de " + (home_.data() / "device_sign.key").string());
  // Compares the sealed bytes, so even the same text sealed again would be noticed if its bytes
  // differed.
  EXPECT_EQ(file_bytes(home_.data() / "device_sign.key"), before);
  EXPECT_EQ(test_support::names_starting(home_.data(), "device_sign.key.tmp"), std::vector<std::string>{});

  // The final name cannot be replaced: it is a folder that is not empty.
  fs::create_directories(home_.data() / "session.key/occupé");
  r = write_secret("session.key", bytes_of("jeton"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "écriture de " + (home_.data() / "session.key").string());
}

TEST_F(SecretFiles, ReadFailuresNameTheFile) {
  fs::create_directories(home_.data() / "session.key");
  auto r = read_secret("session.key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "lecture de " + (home_.data() / "session.key").string());

  // Five bytes are fewer than the 28 that sealing adds, so this is refused as truncated.
  put_file(home_.data() / "a.key", "court");
  EXPECT_EQ(outcome(read_secret("a.key")), "déchiffrement de a.key : secret tronqué");

  // Forty bytes are long enough to pass for a sealed secret, so the failure comes from the
  // decryption itself.
  put_file(home_.data() / "b.key", core::Bytes(40, 9));
  EXPECT_EQ(outcome(read_secret("b.key")), "déchiffrement de b.key : déchiffrement (clé du trousseau changée ?)");
}

TEST_F(SecretFiles, GarbageFilesGiveAnErrorAndAreNeverRewritten) {
  // A fixed seed gives the same garbage on each run, so a failing round can be repeated.
  std::mt19937 rng(2102);
  const auto path = home_.data() / "session.key";
  for (int i = 0; i < 100; ++i) {
    // Lengths run from 0 to 99, which covers files too short to be sealed as well as longer ones.
    core::Bytes garbage(rng() % 100);
    for (auto& b : garbage) b = static_cast<uint8_t>(rng());
    put_file(path, garbage);
    auto r = read_secret("session.key");
    ASSERT_FALSE(r) << "garbage " << i << " read as a secret";
    EXPECT_EQ(r.error().outermost(), "déchiffrement de session.key");
    EXPECT_EQ(file_bytes(path), garbage);
  }
}

TEST_F(SecretFiles, WritePrivateCreatesOwnerOnlyAndKeepsAnExistingMode) {
  const auto fresh = home_.root() / "fresh";
  ASSERT_TRUE(write_private(fresh, bytes_of("abc")));
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(file_text(fresh), "abc");

  const auto old = home_.root() / "old";
  put_file(old, "un contenu plus long");
  fs::permissions(old, fs::perms(0644));
  // The new text is shorter than the old, so a write that did not drop the old content would leave
  // its tail behind.
  ASSERT_TRUE(write_private(old, bytes_of("xy")));
  EXPECT_EQ(mode_of(old), 0644u);
  EXPECT_EQ(file_text(old), "xy");

  const auto nowhere = home_.root() / "absent/f";
  auto r = write_private(nowhere, bytes_of("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "écriture de " + nowhere.string());
}

TEST(DeviceName, IsTheModelCutToSixtyFourCharactersOrAppareilWhenBlank) {
  struct Case {
    std::string model;
    std::string name;
  };
  std::string seventy_e_acute;
  // Each "é" is one character but two bytes in UTF-8: 70 of them must be cut to 64 characters, 128
  // bytes, and not at byte 64.
  for (int i = 0; i < 70; ++i) seventy_e_acute += "é";
  std::string sixty_four_e_acute;
  for (int i = 0; i < 64; ++i) sixty_four_e_acute += "é";
  const Case cases[] = {
      {"ThinkPad X1 Carbon", "ThinkPad X1 Carbon"},
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(64, 'a'), std::string(64, 'a')},
      {seventy_e_acute, sixty_four_e_acute},
      {"", "Appareil"},
      {"   ", "Appareil"},
      {"\t\u00A0\u3000", "Appareil"},
      // Kept as it is, not trimmed.
      {" iPad ", " iPad "},
      // Blank within the first 64 characters, whatever follows.
      {std::string(64, ' ') + "x", "Appareil"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_name_for(c.model), c.name) << c.model;
  // The real model depends on the machine running the test, so only a non-empty name can be
  // expected.
  EXPECT_FALSE(device_name().empty());
}

TEST(Fingerprint, IsTheFirstEightCharactersOfTheKeyText) {
  EXPECT_EQ(fingerprint(core::Key32{}), "AAAAAAAA");
  core::Key32 key;
  // From index 16 the sum passes 0xFF and the cast wraps it to 0, so the bytes run F0 to FF, then
  // on from 00.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xF0 + i);
  EXPECT_EQ(fingerprint(key), transport::handshake::encode_key(key).substr(0, 8));
  EXPECT_EQ(fingerprint(key).size(), 8u);
}

TEST(MachineId, IsAlwaysAbsent) {
  EXPECT_FALSE(machine_id());
  // Both calls must return a reference to the same lasting object.
  EXPECT_EQ(&machine_id(), &machine_id());
}

}  // namespace
}  // namespace varnel::identity
