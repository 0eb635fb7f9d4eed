// The device's key pair in "device.key": created once, announced once, never
// replaced, and the same for every thread and process that asks at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store/identity.h"
#include "core/crypto.h"
#include "identity_fixture.h"

namespace varnel::identity {
namespace {

using namespace identity::testing;
using transport::handshake::StaticKeypair;

// Checks device_keypair() through repeated calls, through threads and through forked processes.
// The fixture tests use the in-memory key store, so they can swap the sealing key at will; the
// race tests make only a TempHome and leave the key store to its file under XDG_DATA_HOME.
// Standard output is captured or redirected around the calls, because the announcement line shows
// how many pairs were created. Each race round takes a new home, so that the creation is raced
// again.
constexpr const char* kAnnounce = "nouvelle identité d'appareil créée : ";

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int count_of(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Sorted because directory_iterator promises no order. It throws if the directory is missing, so a
// caller also depends on the directory being there.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using DeviceKey = WithMemoryStore;

TEST_F(DeviceKey, IsCreatedSealedOwnerOnlyAndAnnouncedOnce) {
  const auto path = home_.data() / "device.key";
  ::testing::internal::CaptureStdout();
  // No file exists yet, so this call creates the pair; the second must give the same one back
  // without a word.
  auto first = device_keypair();
  auto second = device_keypair();
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(first) << outcome(first);
  ASSERT_TRUE(second) << outcome(second);
  // Compared whole, not searched, so any further output from either call fails too.
  EXPECT_EQ(out, kAnnounce + path.string() + "\n");
  EXPECT_EQ(first->private_key, second->private_key);
  EXPECT_EQ(first->public_key, second->public_key);
  EXPECT_EQ(core::x25519_public_from_private(first->private_key), first->public_key);

  EXPECT_EQ(mode_of(path), 0600u);
  // The sealed content is the private key followed directly by the public key, with nothing else
  // around them.
  auto plain = unseal(file_bytes(path));
  ASSERT_TRUE(plain);
  core::Bytes expected(first->private_key.begin(), first->private_key.end());
  expected.insert(expected.end(), first->public_key.begin(), first->public_key.end());
  EXPECT_EQ(*plain, expected);
  // Nothing but the published file is left behind.
  EXPECT_EQ(names_in(home_.data()), std::vector<std::string>{"device.key"});
}

TEST_F(DeviceKey, AFileThatDoesNotOpenIsAnErrorAndStaysInPlace) {
  const auto path = home_.data() / "device.key";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;
  };
  const Case cases[] = {
      {"sealed under another key",
       [&] {
         // The sealing must come before the swap: the other way round, the file would be sealed
         // and opened under the same key and the case would prove nothing.
         auto blob = seal(core::Bytes(64, 1));
         store_.set_item(core::Bytes(32, 0xEE));
         put_file(path, *blob);
       },
       "déchiffrement de device.key : déchiffrement (clé du trousseau changée ?)"},
      // What a crash during a write in place used to leave behind.
      {"empty", [&] { put_file(path, ""); }, "déchiffrement de device.key : secret tronqué"},
      {"plaintext of 32 bytes", [&] { put_file(path, *seal(core::Bytes(32, 1))); }, "device.key corrompu"},
      {"plaintext of 65 bytes", [&] { put_file(path, *seal(core::Bytes(65, 1))); }, "device.key corrompu"},
  };
  for (const auto& c : cases) {
    fs::remove_all(path);
    // Puts the usual key back, since the first case leaves another one in the store.
    store_.set_item(core::Bytes(32, 0x11));
    c.make();
    const auto before = file_bytes(path);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(outcome(device_keypair()), c.error) << c.name;
    // Asking again shows that the first failure did not replace the file with a new pair.
    EXPECT_EQ(outcome(device_keypair()), c.error) << c.name << ", asked again";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    EXPECT_EQ(file_bytes(path), before) << c.name;
  }
}

TEST_F(DeviceKey, AFileThatCannotBeReadIsAnErrorAndStaysInPlace) {
  const auto path = home_.data() / "device.key";
  // A directory in place of the file makes the read fail, and the entry inside it shows afterwards
  // that nothing was cleared away.
  fs::create_directories(path / "dedans");
  auto r = device_keypair();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "lecture de " + path.string());
  EXPECT_TRUE(fs::exists(path / "dedans"));
}

TEST_F(DeviceKey, SealingFailuresLoseTheNewPairAndWriteNothing) {
  // An item is found but has 16 bytes, where the other tests store 32, so sealing fails after the
  // look-up.
  store_.set_item(core::Bytes(16, 1));
  EXPECT_EQ(outcome(device_keypair()), "clé Varnel du trousseau corrompue");
  EXPECT_FALSE(fs::exists(home_.data() / "device.key"));
  // names_in() throws on a missing directory, so this passes only if the failed call had already
  // created the data directory.
  EXPECT_EQ(names_in(home_.data()), std::vector<std::string>{});
}

// Threads of one process asking at once for a device that has none yet.
TEST(DeviceKeyRace, ThreadsEndWithOneKeyPairAnnouncedOnce) {
  constexpr int kRounds = 10;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    TempHome home;
    std::latch start(kThreads);
    // Filled with an error so that a thread that stored nothing shows as a failure. The size is
    // fixed beforehand, which lets each thread write its own element without a lock.
    std::vector<core::Result<StaticKeypair>> pairs(kThreads, core::fail("pas lancé"));
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is copied because the loop goes on changing it; the rest is held by reference and
      // outlives the threads thanks to the joins below.
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        pairs[t] = device_keypair();
      });
    }
    for (auto& th : threads) th.join();
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(count_of(out, kAnnounce), 1) << "round " << round;
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_TRUE(pairs[t]) << outcome(pairs[t]);
      EXPECT_EQ(pairs[t]->public_key, pairs[0]->public_key) << "round " << round << " thread " << t;
      EXPECT_EQ(pairs[t]->private_key, pairs[0]->private_key) << "round " << round << " thread " << t;
    }
    // The threads that lost the race must not leave temporary files either.
    EXPECT_EQ(names_in(home.data()), std::vector<std::string>{"device.key"});
    EXPECT_EQ(names_in(home.key_store_item().parent_path()), std::vector<std::string>{"Varnel.secrets"});
  }
}

// What one child process reports: its public key (hex, or the error) and
// whatever it printed.
struct ChildReport {
  // Ends with the line feed the child sends, unless the child ended abnormally, when a fixed text
  // replaces it.
  std::string key;
  std::string printed;
};

std::string hex(std::span<const uint8_t> bytes) {
  std::string s;
  for (uint8_t b : bytes) s += fmt::format("{:02x}", b);
  return s;
}

// Reads until end-of-file, which comes only once every copy of the pipe's write end is closed. An
// interrupted read is tried again; any other error ends the loop with what was read so far.
std::string read_all(int fd) {
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Forks `n` children that wait for one start signal, then each create the
// sealing key and the device key pair with the system key store, at once.
std::vector<ChildReport> race_children(int n, const fs::path& stdout_dir) {
  // Nothing is ever written to this pipe: closing its last write end is the start signal.
  int go[2];
  if (::pipe(go) != 0) return {};
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < n; ++i) {
    int report[2];
    if (::pipe(report) != 0) break;
    // Text still in the buffer would be copied into the child by fork() and could be written
    // twice.
    std::fflush(stdout);
    pid_t pid = ::fork();
    // The child must close its own copy of go[1]: while one stays open, its read on go[0] cannot
    // see end-of-file and it would wait for itself.
    if (pid == 0) {
      ::close(go[1]);
      ::close(report[0]);
      // The child's standard output goes to a file of its own.
      const auto out = stdout_dir / ("child" + std::to_string(i));
      if (!std::freopen(out.c_str(), "w", stdout)) ::_exit(3);
      char c;
      while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
      }
      auto pair = device_keypair();
      std::string line = pair ? hex(pair->public_key) : "erreur " + pair.error().one_line();
      // A sealing error is added to the line, so this child's report then differs from the others
      // and the caller's comparison fails.
      auto sealed = seal(bytes_of("enfant"));
      if (!sealed) line += " / " + sealed.error().one_line();
      line += "\n";
      for (size_t done = 0; done < line.size();) {
        ssize_t w = ::write(report[1], line.data() + done, line.size() - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
      // _exit() does not flush stdio buffers, so without this the announcement would be missing
      // from the child's file.
      std::fflush(stdout);
      ::_exit(0);
    }
    ::close(report[1]);
    children.push_back({pid, report[0]});
  }
  ::close(go[0]);
  ::close(go[1]);  // every child reads end-of-file at the same moment
  std::vector<ChildReport> reports;
  // The index also names the child's output file, so `children` must stay in fork order.
  for (int i = 0; i < static_cast<int>(children.size()); ++i) {
    auto [pid, fd] = children[i];
    ChildReport r;
    r.key = read_all(fd);
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r.key = "sortie anormale";
    // Read only after waitpid(), when the child has finished writing.
    r.printed = file_text(stdout_dir / ("child" + std::to_string(i)));
    reports.push_back(r);
  }
  return reports;
}

TEST(DeviceKeyRace, ProcessesEndWithOneKeyAndOneKeyPairAnnouncedOnce) {
  constexpr int kRounds = 6;
  constexpr int kChildren = 4;
  for (int round = 0; round < kRounds; ++round) {
    TempHome home;
    const auto outs = home.root() / "sorties";
    // Kept outside the data directory, whose listing is compared below.
    fs::create_directories(outs);
    auto reports = race_children(kChildren, outs);
    // Stops here if a pipe failed and fewer children ran; it also ensures that `keys` is not empty
    // when its first element is read.
    ASSERT_EQ(reports.size(), static_cast<size_t>(kChildren));

    int announced = 0;
    // Equal reports collapse into one element, so a size of 1 means that all children agree.
    std::set<std::string> keys;
    for (const auto& r : reports) {
      keys.insert(r.key);
      announced += count_of(r.printed, kAnnounce);
    }
    EXPECT_EQ(keys.size(), 1u) << "round " << round << ": " << *keys.begin() << " / " << *keys.rbegin();
    EXPECT_EQ(announced, 1) << "round " << round;

    // The parent finds the same pair under the same single key.
    auto mine = device_keypair();
    ASSERT_TRUE(mine) << outcome(mine);
    EXPECT_EQ(hex(mine->public_key) + "\n", *keys.begin());
    EXPECT_EQ(names_in(home.data()), std::vector<std::string>{"device.key"});
    EXPECT_EQ(names_in(home.key_store_item().parent_path()), std::vector<std::string>{"Varnel.secrets"});
  }
}

}  // namespace
}  // namespace varnel::identity
