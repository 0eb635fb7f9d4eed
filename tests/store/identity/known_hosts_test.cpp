// "known_hosts": reading its lines, the look-up before a direct connection
// and the line appended after it.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "store/known_hosts.h"
#include "identity_fixture.h"
#include "transport/handshake.h"

namespace varnel::identity {
namespace {

using namespace identity::testing;
using transport::handshake::encode_key;

// Tests the known-hosts code first on plain text, with read_lines() and remembered_key(), then on
// the file in a temporary home, with check_known_host() and remember_known_host(). The two file
// calls form a pair: the check compares the supplied key with the remembered one and says whether
// to store it, and remembering appends a line. Older lines are not rewritten, so the last line for
// an address has to win. Keys here are one byte repeated, which makes them easy to tell apart.
core::Key32 key_of(uint8_t fill) {
  core::Key32 k;
  k.fill(fill);
  return k;
}

TEST(ReadLines, SkipsCommentsAndBlanksAndSplitsAtTheFirstWhiteSpace) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<KnownLine> lines;
  };
  // The address ends at the first white space; the rest is trimmed at both ends but keeps its
  // inner spaces. Text that is not UTF-8 gives no lines at all, so the valid "a 1" before the bad
  // byte is lost too.
  const Case cases[] = {
      {"address and key", "pc 1234\n", {{"pc", "1234"}}},
      {"several spaces and trailing spaces", "pc    abcd   \n", {{"pc", "abcd"}}},
      {"tab", "pc\tabcd", {{"pc", "abcd"}}},
      {"rest keeps inner spaces", "pc a b  c \n", {{"pc", "a b  c"}}},
      {"only an address", "pc\n", {{"pc", ""}}},
      {"carriage returns", "a 1\r\nb 2\r\n", {{"a", "1"}, {"b", "2"}}},
      {"no final newline", "a 1\nb 2", {{"a", "1"}, {"b", "2"}}},
      {"comments, indented comments, empty and blank lines",
       "# en-tête\n  # indenté\n\n   \n\t\na 1\n",
       {{"a", "1"}}},
      {"a '#' inside is no comment", "a#b 1\n", {{"a#b", "1"}}},
      {"leading spaces", "   a 1", {{"a", "1"}}},
      {"Unicode white space splits and trims", "a\u3000b\u00A0\n\u2003c d\u2003", {{"a", "b"}, {"c", "d"}}},
      {"empty text", "", {}},
      {"not UTF-8", "a 1\n\xFF 2\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_lines(c.text), c.lines) << c.name;
}

TEST(RememberedKey, TheLastLineForTheExactAddressCounts) {
  const auto k1 = encode_key(key_of(1)), k2 = encode_key(key_of(2)), k3 = encode_key(key_of(3));
  const std::string text = "192.168.1.20:47800 " + k1 + "\n" +   //
                           "192.168.1.20 " + k2 + "\n" +         //
                           "Salon " + k3 + "\n" +                //
                           "192.168.1.20:47800   " + k3 + "  \n" +  //
                           "bad-key AAAA\n" +                    //
                           "later-bad " + k1 + "\nlater-bad notbase64\n" + "address-only\n";
  EXPECT_EQ(remembered_key(text, "192.168.1.20:47800"), key_of(3));
  EXPECT_EQ(remembered_key(text, "192.168.1.20"), key_of(2));
  EXPECT_EQ(remembered_key(text, "Salon"), key_of(3));
  // Byte for byte: no case folding, no port added or removed.
  EXPECT_EQ(remembered_key(text, "salon"), std::nullopt);
  EXPECT_EQ(remembered_key(text, "192.168.1.20:47801"), std::nullopt);
  // This is a prefix of a stored address, and must not match it.
  EXPECT_EQ(remembered_key(text, "192.168.1.2"), std::nullopt);
  // A last line whose key does not decode means nothing is remembered.
  EXPECT_EQ(remembered_key(text, "bad-key"), std::nullopt);
  // The earlier line holds a valid k1, but the look-up does not fall back on it.
  EXPECT_EQ(remembered_key(text, "later-bad"), std::nullopt);
  EXPECT_EQ(remembered_key(text, "address-only"), std::nullopt);
}

TEST(RememberedKey, RandomAndMutatedTextNeverCrashes) {
  // The fixed seed gives the same texts on every run, so a failure can be reproduced.
  std::mt19937 rng(2111);
  const std::string good = "# hôtes\nSalon " + encode_key(key_of(7)) + "\r\n  \n192.0.2.1:47800\t" +
                           encode_key(key_of(8)) + "\n";
  // Mixes characters that shape lines, base64 characters and bytes of multi-byte UTF-8 sequences.
  // Bytes are drawn singly, so broken sequences occur as well as whole ones.
  const std::string alphabet = "Salon 19.:#\t\r\n=+/AQ\xC3\xA9\xE3\x80\x80\xFF\x80";
  for (int i = 0; i < 5000; ++i) {
    std::string text = good;
    // Even rounds build 0 to 99 random bytes; odd rounds overwrite one to four bytes of the valid
    // text, which reaches deeper into the parsing.
    if (i % 2 == 0) {
      text.resize(rng() % 100);
      for (auto& ch : text) ch = alphabet[rng() % alphabet.size()];
    } else {
      for (int k = 0, n = 1 + rng() % 4; k < n && !text.empty(); ++k) text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
    }
    for (const auto& line : read_lines(text)) {
      EXPECT_FALSE(line.first.empty());
      EXPECT_NE(line.first.front(), '#');
    }
    (void)remembered_key(text, "Salon");
  }
}

class KnownHosts : public ::testing::Test {
 protected:
  fs::path file() const { return home_.data() / "known_hosts"; }
  // What check_known_host printed on standard output, and its verdict.
  std::pair<std::string, KnownHostCheck> check(std::string_view address, const core::Key32& key) {
    ::testing::internal::CaptureStdout();
    // An error is reported as a test failure, and a default verdict is returned so that the
    // calling test can go on.
    auto r = check_known_host(address, key);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r) << outcome(r);
    return {out, r ? *r : KnownHostCheck{}};
  }
  TempHome home_;
};

TEST_F(KnownHosts, AnUnknownAddressIsToBeRememberedSilently) {
  auto [out, verdict] = check("192.168.1.20", key_of(1));
  EXPECT_EQ(out, "");
  EXPECT_EQ(verdict.key, key_of(1));
  EXPECT_TRUE(verdict.remember);
}

TEST_F(KnownHosts, TheSameKeyPrintsNothingAndIsNotAppendedAgain) {
  put_file(file(), "192.168.1.20 " + encode_key(key_of(1)) + "\n");
  auto [out, verdict] = check("192.168.1.20", key_of(1));
  EXPECT_EQ(out, "");
  // Without this verdict, every connection with a known key would add another identical line.
  EXPECT_FALSE(verdict.remember);
}

TEST_F(KnownHosts, ADifferentKeyIsAnnouncedAndTheSuppliedOneUsed) {
  put_file(file(), "192.168.1.20 " + encode_key(key_of(1)) + "\n");
  auto [out, verdict] = check("192.168.1.20", key_of(2));
  EXPECT_EQ(out, "⚠ la clé fournie diffère de celle mémorisée pour 192.168.1.20 : la nouvelle sera utilisée\n");
  // The stored key does not overrule the supplied one; `remember` is set so that the new key gets
  // appended and wins from then on.
  EXPECT_EQ(verdict.key, key_of(2));
  EXPECT_TRUE(verdict.remember);
}

TEST_F(KnownHosts, AnUnreadableOrNonUtf8FileCountsAsEmpty) {
  // The first line is valid and holds another key. Silence for key 2 therefore shows that the bad
  // byte in the second line voids the whole file, not just its own line.
  put_file(file(), "192.168.1.20 " + encode_key(key_of(1)) + "\n\xFF\n");
  EXPECT_EQ(check("192.168.1.20", key_of(2)).first, "");
  fs::remove(file());
  // A directory at that path makes the file unreadable, whatever rights the test runs with.
  fs::create_directories(file());
  EXPECT_TRUE(check("192.168.1.20", key_of(2)).second.remember);
}

TEST_F(KnownHosts, RememberingAppendsOneLineAndTellsTheUser) {
  put_file(file(), "# mes hôtes\n192.168.1.20 " + encode_key(key_of(1)) + "\n");
  ::testing::internal::CaptureStdout();
  // This address already has a line with key 1; the new key goes at the end and the old line
  // stays.
  EXPECT_TRUE(remember_known_host("192.168.1.20", key_of(2)));
  EXPECT_TRUE(remember_known_host("Salon:47800", key_of(3)));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "clé du host mémorisée : --host-key n'est plus nécessaire\n"
            "clé du host mémorisée : --host-key n'est plus nécessaire\n");
  // Comparing the whole file shows that the user's comment and the earlier entry are kept as they
  // were.
  EXPECT_EQ(file_text(file()), "# mes hôtes\n192.168.1.20 " + encode_key(key_of(1)) + "\n" +  //
                                   "192.168.1.20 " + encode_key(key_of(2)) + "\n" +           //
                                   "Salon:47800 " + encode_key(key_of(3)) + "\n");
  // The appended line, being last, counts from then on.
  EXPECT_EQ(check("192.168.1.20", key_of(2)).first, "");
  EXPECT_EQ(known_host_line("h", key_of(0)), "h AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n");
}

TEST_F(KnownHosts, AFirstLineCreatesTheFile) {
  ::testing::internal::CaptureStdout();
  // TempHome makes only the root folder, so this call has to create the data directory as well as
  // the file.
  EXPECT_TRUE(remember_known_host("10.0.0.1", key_of(4)));
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(file_text(file()), "10.0.0.1 " + encode_key(key_of(4)) + "\n");
}

TEST_F(KnownHosts, TheNewLineNeverRunsOnFromTheUsersLastLine) {
  const std::string user = "Salon " + encode_key(key_of(1));
  const std::string added = "10.0.0.1 " + encode_key(key_of(2)) + "\n";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::string after;
  };
  // A line feed is put in first only when the file has content that does not already end in one.
  // CR LF ends in a line feed, so nothing is inserted there, and an empty file gains no blank
  // first line.
  const Case cases[] = {
      {"no file", std::nullopt, added},
      {"empty file", "", added},
      {"last line with its line feed", user + "\n", user + "\n" + added},
      {"last line without a line feed", user, user + "\n" + added},
      {"last line ending in CR LF", user + "\r\n", user + "\r\n" + added},
      {"a comment without a line feed", user + "\n# fin", user + "\n# fin\n" + added},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file; for "no file" nothing is put in its place.
    fs::remove(file());
    if (c.before) put_file(file(), *c.before);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(remember_known_host("10.0.0.1", key_of(2)));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "clé du host mémorisée : --host-key n'est plus nécessaire\n");
    const std::string text = file_text(file());
    EXPECT_EQ(text, c.after);
    // Run together, the new address would become part of the user's last line, and neither this
    // look-up nor the one for "Salon" would find its key.
    EXPECT_EQ(remembered_key(text, "10.0.0.1"), key_of(2));
    if (c.before && c.before->starts_with("Salon")) {
      EXPECT_EQ(remembered_key(text, "Salon"), key_of(1));
    }
  }
}

TEST_F(KnownHosts, AFailedAppendIsReportedOnStandardError) {
  // A directory stands where the file should be, so it cannot be opened for appending.
  fs::create_directories(file() / "occupé");
  ::testing::internal::CaptureStderr();
  auto r = remember_known_host("10.0.0.1", key_of(4));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  // The same error is both returned to the caller and printed.
  EXPECT_EQ(err, "clé du host non mémorisée : " + r.error().one_line() + "\n");
  // Only the start is fixed, which leaves the wording of the underlying cause open.
  EXPECT_TRUE(err.starts_with("clé du host non mémorisée : écriture de " + file().string() + " : ")) << err;
}

}  // namespace
}  // namespace varnel::identity
