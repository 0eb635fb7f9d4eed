// The program's exit while a macro synchronisation pass waits on the
// network: signed in to the test account server, streaming from the test
// host, with the server holding the pass's request, SIGINT still ends the
// program with status 0 at once and without a sanitizer's report.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "macros/texts.h"
#include "server/account_fixture.h"
#include "server/http.h"
#include "support/child_process.h"
#include "support/program_env.h"
#include "support/source_paths.h"

namespace varnel::overlay::macros {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::build_root;
using test_support::Child;

// The value after `label` on its line.
std::string after(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return "";
  const size_t from = at + label.size();
  return text.substr(from, text.find('\n', from) - from);
}

class ProgramExit : public server::testing::AgainstServer {
 protected:
  // The program finds the session in the system's key store under HOME.
  ProgramExit() : AgainstServer(Store::kSystem) {}
};

TEST_F(ProgramExit, SigintWhileAPassWaitsOnTheServerEndsWithZeroAtOnce) {
  const fs::path program = build_root() / "src/app/varnel";
  const fs::path test_host = build_root() / "tests/peer/varnel_test_host";
  ASSERT_TRUE(fs::exists(program)) << program;
  ASSERT_TRUE(fs::exists(test_host)) << test_host;
  auto account = sign_in();
  ASSERT_TRUE(account) << account.error().one_line();

  // The hook runs on the server's thread, which outlives this body: it
  // holds its own shares of both signals.
  auto held = std::make_shared<std::promise<std::chrono::steady_clock::time_point>>();
  std::future<std::chrono::steady_clock::time_point> asked = held->get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server_->before("GET", texts::kMacrosPath, [held, released] {
    held->set_value(std::chrono::steady_clock::now());
    released.wait();
  });
  // The server's thread waits in the hook until the test lets it go.
  struct Release {
    std::promise<void>& release;
    ~Release() { release.set_value(); }
  } let_go{release};

  const fs::path home = home_.root();
  const std::string suppressions = "LSAN_OPTIONS=suppressions=" + test_support::lsan_suppressions();
  Child host(test_host, {"--adresse", "127.0.0.1", "--port", "0"}, {suppressions}, home / "host.out",
             home / "host.err");
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(host.wait_for_output("clé publique : ", 20s)) << host.out() << host.err();
  const std::string address = after(host.out(), "host de test à l'écoute sur ");
  const std::string key = after(host.out(), "clé publique : ");
  ASSERT_FALSE(address.empty());

  Child client(program, {}, test_support::program_env(home, {"VARNEL_APP_TEST_DIRECT=" + address + " " + key}),
               home / "client.out", home / "client.err");
  ASSERT_TRUE(client.started());
  ASSERT_EQ(asked.wait_for(60s), std::future_status::ready)
      << "the pass never asked for the macros\n" << client.out() << client.err();

  const auto request_began = asked.get();
  client.signal(SIGINT);
  const std::optional<int> status = client.wait(30s);
  ASSERT_TRUE(status) << "the program did not end after SIGINT\n" << client.out() << client.err();
  // The request is still held: a program that waited for the pass would
  // only end once the request's own limit had run out since it began,
  // however fast the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - request_began, server::kRequestTimeLimit)
      << "the exit waited for the held request";
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << client.out() << client.err();
  EXPECT_EQ(client.err().find("Sanitizer"), std::string::npos) << client.err();

  host.signal(SIGINT);
  EXPECT_TRUE(host.wait(20s)) << "the test host did not stop";
}

}  // namespace
}  // namespace varnel::overlay::macros
