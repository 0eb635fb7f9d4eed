/*
 * Checks how an Account is written to account.json, read back and refused. The fixture gives each
 * test its own temporary HOME; a test fills it through save() or with raw text, then reads it with
 * Account::load(), while the last test feeds from_json() directly. Load failures come in two kinds
 * that must stay apart: a file that counts as no account, answered with the advice to log in, and
 * one that is there but unreadable, answered with its path and a cause. Saves are also tried over
 * an existing file, with and without a full disk.
 */
#include "server/account.h"

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/identity/identity_fixture.h"
#include "support/full_disk.h"
#include "support/peak_memory.h"

namespace varnel::server {
namespace {

using identity::testing::file_text;
using identity::testing::put_file;
using identity::testing::TempHome;

const Account kAlice{"https://comptes.exemple.fr", "alice", *core::Uuid::parse("0189b3c2-7d4e-7a1b-9c3d-0123456789ab"),
                     "c2VydmV1cg=="};

class AccountFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home_.data() / "account.json"; }
  void put(std::string_view text) { put_file(file(), text); }
  std::string load_error() {
    auto got = Account::load();
    return got ? "ok" : got.error().one_line();
  }

  TempHome home_;
};

TEST_F(AccountFile, SavedFormIsPrettyInTableOrderWithoutFinalNewline) {
  ASSERT_TRUE(kAlice.save());
  EXPECT_EQ(file_text(file()),
            "{\n"
            "  \"server\": \"https://comptes.exemple.fr\",\n"
            "  \"username\": \"alice\",\n"
            "  \"device_id\": \"0189b3c2-7d4e-7a1b-9c3d-0123456789ab\",\n"
            "  \"server_sign_pk\": \"c2VydmV1cg==\"\n"
            "}");
  auto back = Account::load();
  ASSERT_TRUE(back) << back.error().one_line();
  EXPECT_EQ(*back, kAlice);
}

// Three spellings of one account: shuffled keys with an unknown one and an upper-case UUID without
// hyphens; a bare array, read by position in the saved order, its UUID in braces; and an object
// with white space around it.
TEST_F(AccountFile, ReadsKeysInAnyOrderUnknownKeysAndTheArrayForm) {
  for (const char* text : {
           R"({"server_sign_pk":"c2VydmV1cg==","device_id":"0189B3C27D4E7A1B9C3D0123456789AB",)"
           R"("username":"alice","server":"https://comptes.exemple.fr","theme":"sombre"})",
           R"(["https://comptes.exemple.fr","alice","{0189b3c2-7d4e-7a1b-9c3d-0123456789ab}","c2VydmV1cg=="])",
           "\n\t{\"server\":\"https://comptes.exemple.fr\",\"username\":\"alice\",\"device_id\":"
           "\"0189b3c2-7d4e-7a1b-9c3d-0123456789ab\",\"server_sign_pk\":\"c2VydmV1cg==\"}  \n",
       }) {
    put(text);
    auto got = Account::load();
    ASSERT_TRUE(got) << text << ": " << got.error().one_line();
    EXPECT_EQ(*got, kAlice) << text;
  }
}

TEST_F(AccountFile, UnreadableFilesNameThePathAndTheCause) {
  const std::string unreadable = file().string() + " illisible";
  struct Case {
    const char* text;
    const char* cause_fragment;
  };
  // The last text is a valid object followed by a comma: parsing must go on to the end of the
  // input and not stop at the closing brace.
  const std::vector<Case> cases = {
      {R"({"server":"s","username":"u","server_sign_pk":"k"})", "device_id"},
      {"", "invalid JSON"},
      {R"({"server":"s","server":"t","username":"u","device_id":"0189b3c2-7d4e-7a1b-9c3d-0123456789ab",)"
       R"("server_sign_pk":"k"})",
       "duplicate field"},
      {R"({"server":"s","username":"u","device_id":"pas-un-uuid","server_sign_pk":"k"})", "UUID"},
      {R"({"server":"s","username":"u","device_id":"0189b3c2-7d4e-7a1b-9c3d-0123456789ab","server_sign_pk":"k"},)",
       "invalid JSON"},
  };
  for (const auto& c : cases) {
    put(c.text);
    auto got = Account::load();
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().outermost(), unreadable) << c.text;
    EXPECT_NE(got.error().root_cause().find(c.cause_fragment), std::string::npos)
        << c.text << " -> " << got.error().root_cause();
  }
}

TEST_F(AccountFile, AbsentOrNonUtf8FileMeansNoAccount) {
  const std::string no_account = "aucun compte Varnel : lancer d'abord « varnel login <utilisateur> »";
  EXPECT_EQ(load_error(), no_account);
  // The byte 0xFF cannot occur in UTF-8. Such a file is treated like an absent one, not reported
  // as unreadable.
  put("{\"server\":\"\xFF\"}");
  EXPECT_EQ(load_error(), no_account);
}

TEST_F(AccountFile, AFilePastTheDataDirectorysSizeMeansNoAccountWithoutBeingReadWhole) {
  // Well formed, with a server name of 80 MB.
  std::string text = R"({"server": ")";
  text.append(80'000'000, 's');
  text += R"(", "username": "alice", "device_id": "0189b3c2-7d4e-7a1b-9c3d-0123456789ab", "server_sign_pk": "c2Vy"})";
  put(text);
  // Measured from here, after the 80 MB text was built and written, so the growth counts only what
  // load() adds; the limit is 4 MiB.
  const test_support::PeakMemory memory;
  EXPECT_EQ(load_error(), "aucun compte Varnel : lancer d'abord « varnel login <utilisateur> »");
  EXPECT_LT(memory.growth(), 4u << 20) << "bytes read for a file that is none of ours";
}

TEST_F(AccountFile, AFailedSaveLeavesTheOldAccountWhole) {
  ASSERT_TRUE(kAlice.save());
  const std::string before = file_text(file());
  Account bob = kAlice;
  bob.username = "bob";
  core::Status saved;
  {
    // The block ends the simulated full disk before the results are read.
    test_support::FullDisk full("account.json");
    saved = bob.save();
  }
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().outermost(), "écriture de " + file().string());
  EXPECT_EQ(file_text(file()), before);
  EXPECT_EQ(test_support::names_starting(home_.data(), "account.json.tmp"), std::vector<std::string>{});
}

TEST_F(AccountFile, ASaveReplacesTheFileAndLeavesNoTemporaryBehind) {
  ASSERT_TRUE(kAlice.save());
  Account bob = kAlice;
  bob.username = "bob";
  ASSERT_TRUE(bob.save());
  EXPECT_EQ(Account::load()->username, "bob");
  EXPECT_EQ(test_support::names_starting(home_.data(), "account.json.tmp"), std::vector<std::string>{});
}

TEST(AccountText, RandomAndMutatedTextsNeverCrash) {
  std::mt19937 rng(1214);
  const std::string seed = kAlice.to_json();
  for (int round = 0; round < 3000; ++round) {
    std::string text = seed;
    // A quarter of the rounds use up to 95 random bytes. The rest edit the valid text, so that
    // parsing gets further before it meets the damage.
    if (round % 4 == 0) {
      text.resize(rng() % 96);
      for (auto& ch : text) ch = static_cast<char>(rng());
    } else {
      // The limit is drawn again on each pass, from 1 to 4, so a text gets one to four edits. The
      // empty check keeps the modulo below from dividing by zero.
      for (int e = 0; e < 1 + static_cast<int>(rng() % 4) && !text.empty(); ++e) {
        const size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0: text[at] = static_cast<char>(rng()); break;
          case 1: text.erase(at, 1 + rng() % 6); break;
          default: text.insert(at, 1, "{}[],:\"\\"[rng() % 8]); break;
        }
      }
    }
    (void)Account::from_json(text);
  }
}

}  // namespace
}  // namespace varnel::server
