// The direct target: address resolution, the known_hosts look-up by the
// address text, the host key check, the socket, and the parts the Net is
// built from.
#include <gtest/gtest.h>

#include <string>

#include "session/target.h"
#include "store/identity/identity_fixture.h"
#include "store/known_hosts.h"
#include "transport/handshake.h"

namespace varnel::client {
namespace {

using identity::testing::file_text;
using identity::testing::put_file;
using transport::handshake::encode_key;

constexpr const char* kBadKey = "--host-key invalide (clé base64 de 32 octets attendue)";

core::Key32 key_of(uint8_t fill) {
  core::Key32 k;
  k.fill(fill);
  return k;
}

class DirectTarget : public ::testing::Test {
 protected:
  identity::testing::TempHome home;
  const core::Key32 key = key_of(0x11);
  const core::Key32 other = key_of(0x22);

  std::filesystem::path known_hosts() { return home.data() / "known_hosts"; }
  // The cases rely on each call replacing the whole file: they share one HOME, and a line left by
  // an earlier case would change the answer.
  void remember(std::string_view lines) {
    ASSERT_TRUE(identity::data_dir());
    put_file(known_hosts(), lines);
  }
  // The target and what it printed on standard output.
  std::pair<core::Result<Target>, std::string> connect(std::string_view address, std::string_view key_text) {
    ::testing::internal::CaptureStdout();
    // Capturing has to start before this call, because direct_target prints its warning about a
    // changed key to standard output.
    auto target = direct_target(address, key_text, shell::default_opts());
    return {std::move(target), ::testing::internal::GetCapturedStdout()};
  }
};

// direct_target only reports, through remember_key, that the key still has to be stored;
// remember_known_host is what writes the file. A second connection with the same address text and
// key then finds the line and leaves the flag false.
TEST_F(DirectTarget, FirstConnectionRemembersTheKeyAndTheSecondDoesNot) {
  auto [first, said] = connect("127.0.0.1:47900", encode_key(key));
  ASSERT_TRUE(first) << first.error().one_line();
  EXPECT_TRUE(first->remember_key);
  EXPECT_EQ(said, "");
  // What the network thread does once the key exchange succeeds.
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(identity::remember_known_host(first->address, first->host_key));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(file_text(known_hosts()), "127.0.0.1:47900 " + encode_key(key) + "\n");

  auto [second, said_again] = connect("127.0.0.1:47900", encode_key(key));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->remember_key);
  EXPECT_EQ(said_again, "");
}

TEST_F(DirectTarget, IsADirectTargetWithNothingFromAServer) {
  shell::StreamOpts opts;
  opts.fps = 90;
  auto target = direct_target("127.0.0.1:47900", encode_key(key), opts);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->conn_id, std::nullopt);
  EXPECT_EQ(target->opts, opts);
  EXPECT_EQ(target->name, "127.0.0.1:47900");
  EXPECT_EQ(target->address, "127.0.0.1:47900");
  EXPECT_TRUE(target->ticket.empty());
  EXPECT_EQ(target->host_id, std::nullopt);
  EXPECT_EQ(target->addr, core::SocketAddr::v4(127, 0, 0, 1, 47900));
  EXPECT_EQ(target->host_key, key);
  ASSERT_NE(target->end, nullptr);
  EXPECT_EQ(target->end->get(), std::nullopt);
  // The socket is already bound: the system has given it a port, while its address is left
  // unspecified and so isn't tied to one interface.
  auto local = target->socket.socket.local_addr();
  ASSERT_TRUE(local);
  EXPECT_NE(local->port(), 0);
  EXPECT_TRUE(local->is_unspecified());
  EXPECT_EQ(target->socket.ipv6, target->socket.socket.is_v6()) << "an IPv6 socket here is a dual-stack one";
}

// The ipv6 flag doesn't simply mean that the socket is IPv6. It marks a dual-stack socket used to
// reach an IPv4 host, so it is false here although is_v6() is true.
TEST_F(DirectTarget, AnIpv6HostGetsAnIpv6SocketWithoutDualStack) {
  auto target = direct_target("[::1]:47900", encode_key(key), {});
  if (!target) GTEST_SKIP() << "no IPv6 here: " << target.error().one_line();
  EXPECT_TRUE(target->addr.is_v6());
  EXPECT_TRUE(target->socket.socket.is_v6());
  EXPECT_FALSE(target->socket.ipv6);
}

TEST_F(DirectTarget, LooksTheKeyUpByTheAddressTextAsWritten) {
  struct Case {
    const char* name;
    std::string known_hosts;
    const char* address;
    bool remember;
    bool warns;
  };
  const std::string k = encode_key(key);
  const std::string o = encode_key(other);
  const Case cases[] = {
      {"same key", "127.0.0.1 " + k + "\n", "127.0.0.1", false, false},
      {"no line for the address", "192.0.2.1 " + k + "\n", "127.0.0.1", true, false},
      {"the port written out is another text", "127.0.0.1 " + k + "\n", "127.0.0.1:47800", true, false},
      {"a different key warns", "127.0.0.1 " + o + "\n", "127.0.0.1", true, true},
      {"the last line counts", "127.0.0.1 " + o + "\n127.0.0.1 " + k + "\n", "127.0.0.1", false, false},
      {"the last line counts, the other way", "127.0.0.1 " + k + "\n127.0.0.1 " + o + "\n", "127.0.0.1", true, true},
      {"a damaged key counts as none", "127.0.0.1 pas-une-clé\n", "127.0.0.1", true, false},
      {"comments are skipped", "# 127.0.0.1 " + o + "\n127.0.0.1 " + k + "\n", "127.0.0.1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remember(c.known_hosts);
    auto [target, said] = connect(c.address, k);
    ASSERT_TRUE(target) << target.error().one_line();
    EXPECT_EQ(target->remember_key, c.remember);
    EXPECT_EQ(target->host_key, key) << "the given key is used in every case";
    // An address without a port gets 47800; the one case that writes a port out names the same
    // number.
    EXPECT_EQ(target->addr.port(), 47800);
    if (c.warns) {
      EXPECT_EQ(said, fmt::format("⚠ la clé fournie diffère de celle mémorisée pour {} : la nouvelle sera utilisée\n",
                                  c.address));
    } else {
      EXPECT_EQ(said, "");
    }
  }
}

TEST_F(DirectTarget, ABadHostKeyIsRefusedEvenWhenOneIsRemembered) {
  remember("127.0.0.1 " + encode_key(key) + "\n");
  // Cutting the 44 characters to 40 leaves valid base64 for 30 bytes, so the refusal has to come
  // from the length of the decoded key.
  const std::string too_short = encode_key(key).substr(0, 40);
  // The empty text is refused too; the remembered key doesn't stand in for it.
  for (std::string bad : {std::string(), std::string("abc"), too_short, encode_key(key) + "AAAA",
                          std::string("pas de la base64 !!")}) {
    SCOPED_TRACE(bad);
    auto [target, said] = connect("127.0.0.1", bad);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().one_line(), kBadKey);
    EXPECT_EQ(said, "");
  }
  EXPECT_EQ(file_text(known_hosts()), "127.0.0.1 " + encode_key(key) + "\n") << "nothing is written";
}

// White space around the key, such as the line break left by copying it, is dropped before
// decoding.
TEST_F(DirectTarget, AKeyWithSurroundingSpacesIsAccepted) {
  auto target = direct_target("127.0.0.1", "  " + encode_key(key) + "\n", {});
  ASSERT_TRUE(target);
  EXPECT_EQ(target->host_key, key);
}

// The empty label between the two dots makes this an invalid host name. The key is good, so the
// error comes from the address, and no known_hosts file is created.
TEST_F(DirectTarget, AnAddressThatNamesNoHostIsNotFound) {
  auto [target, said] = connect("a..b", encode_key(key));
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().one_line(), "adresse introuvable : a..b");
  EXPECT_FALSE(std::filesystem::exists(known_hosts()));
}

// The host's display name and its address are two things: the profile and
// the banner show the name, known_hosts keeps the address.
TEST_F(DirectTarget, ADisplayNameNeverReplacesTheAddressInKnownHosts) {
  auto target = direct_target("127.0.0.1:47900", encode_key(key), {});
  ASSERT_TRUE(target);
  // direct_target sets name and address to the same text, so they have to be made different here
  // before a mix-up could show.
  target->name = "PC du salon";
  // The target is moved in, socket included, so it must not be used after this call.
  NetInit init = net_init(std::move(*target), host_profile::Choices{});
  EXPECT_EQ(init.host_name, "PC du salon");
  EXPECT_EQ(init.address_text, "127.0.0.1:47900");
  EXPECT_TRUE(init.remember_key);
  EXPECT_EQ(init.host_addr, core::SocketAddr::v4(127, 0, 0, 1, 47900));
  EXPECT_EQ(init.host_key, key);
  EXPECT_EQ(init.conn_id, std::nullopt);
  ASSERT_NE(init.end, nullptr);

  ::testing::internal::CaptureStdout();
  // Stores the key under address_text. Under host_name the line would read "PC du salon", and the
  // look-up by address further down would not find it.
  ASSERT_TRUE(identity::remember_known_host(init.address_text, init.host_key));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(file_text(known_hosts()), "127.0.0.1:47900 " + encode_key(key) + "\n");

  auto again = direct_target("127.0.0.1:47900", encode_key(key), {});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->remember_key);
}

}  // namespace
}  // namespace varnel::client
