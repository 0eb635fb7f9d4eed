#include "server/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/reader.h"
#include "server/records.h"
#include "support/eventually.h"
#include "support/output_capture.h"
#include "support/tcp_tap.h"

namespace varnel::server {
namespace {

using namespace std::chrono_literals;

// How the scripted peer leaves the connection after its reply.
enum class Ending { kClose, kHold, kReset };

// A loopback peer that answers one connection with fixed bytes, for answers
// no well-behaved HTTP server gives: it reads the request head (or, told so,
// answers at once, as a plain server does to a TLS handshake), writes the
// script, then hangs up, resets the connection, or holds it open without a
// word more.
class ScriptedPeer {
 public:
  ScriptedPeer(std::string reply, Ending ending, bool read_head = true)
      : reply_(std::move(reply)), ending_(ending), read_head_(read_head) {
    std::tie(listener_, port_) = test_support::listening_socket("127.0.0.1", 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    done_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/api/v1/agent/me";
  }

 private:
  // Waits for `fd` to become readable, giving up once the test is done.
  bool wait_readable(int fd) {
    while (!done_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void serve() {
    if (!wait_readable(listener_)) return;
    int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string head;
    char buf[4096];
    while (read_head_ && head.find("\r\n\r\n") == std::string::npos && wait_readable(conn)) {
      ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (!reply_.empty()) (void)::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    if (ending_ == Ending::kHold) {
      while (!done_) std::this_thread::sleep_for(10ms);
    } else if (ending_ == Ending::kReset) {
      // The reset follows what was sent only once the client's side has it
      // all (nothing left unacknowledged here).
      int unacknowledged = 0;
      while (!done_ && ::ioctl(conn, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0)
        std::this_thread::sleep_for(1ms);
      linger hard{1, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
    ::close(conn);
  }

  std::string reply_;
  Ending ending_;
  bool read_head_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A loopback address on which nothing listens: a port bound, then closed.
std::string closed_port_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
}

struct WireCase {
  const char* what;
  std::string reply;
  Ending ending;
  std::string expected;  // the reader's text, or its start when `prefix_only`
  bool prefix_only;
};

TEST(HttpAgent, AnswersNoServerShouldGiveMapOntoTheReadersCases) {
  const std::vector<WireCase> cases = {
      {"headers then silence: a time-out, even after the status line",
       "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"username\":", Ending::kHold, "compte : serveur injoignable : ", true},
      {"chunked body cut off: the status with empty text",
       "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n", Ending::kClose,
       "compte : erreur 404 (introuvable)", false},
      {"a code without a standard phrase", "HTTP/1.1 470 Bizarre\r\nContent-Length: 17\r\n\r\n{\"message\":\"non\"}",
       Ending::kClose, "compte : non (erreur 470)", false},
      {"reset in the middle of the body: the status with empty text",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 90\r\n\r\n{\"message\":", Ending::kReset,
       "compte : erreur 500 (erreur interne du serveur)", false},
      {"no HTTP at all", "bonjour\r\n\r\n", Ending::kClose, "compte : serveur injoignable : ", true},
      {"closed before any answer", "", Ending::kClose, "compte : serveur injoignable : ", true},
      {"reset before any answer", "", Ending::kReset, "compte : serveur injoignable : ", true},
  };
  for (const auto& c : cases) {
    // Only the held connection runs into the time limit; the others end by
    // themselves, so theirs is long enough that no busy machine turns their
    // answer into a time-out.
    const Agent agent = http({.time_limit = c.ending == Ending::kHold ? 400ms : 20'000ms});
    ScriptedPeer peer(c.reply, c.ending);
    auto got = parse<Me>("compte", agent.send({.url = peer.url()}));
    ASSERT_FALSE(got) << c.what;
    if (c.prefix_only) {
      EXPECT_THAT(got.error().one_line(), ::testing::StartsWith(c.expected)) << c.what;
      EXPECT_GT(got.error().one_line().size(), c.expected.size()) << c.what << ": the cause is kept";
    } else {
      EXPECT_EQ(got.error().one_line(), c.expected) << c.what;
    }
  }
}

// The common ways a request gets no answer reach the user in French words;
// libcurl's own text, in English, only in the log.
TEST(HttpAgent, ACommonTransportFailureIsSaidInFrenchAndLibcurlsTextIsLogged) {
  struct Case {
    const char* what;
    std::function<std::string()> url;
    std::string said;
    std::string logged;  // a part of libcurl's text
  };
  // The peers outlive the requests made to them.
  ScriptedPeer silent("", Ending::kHold);
  ScriptedPeer plain("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", Ending::kClose, false);
  ScriptedPeer resetting("", Ending::kReset);
  const std::vector<Case> cases = {
      {"nothing listens on the port", [] { return closed_port_url(); }, "connexion impossible", "connect"},
      {"no answer in time", [&] { return silent.url(); }, "délai d'attente dépassé", "timed out"},
      {"a name that does not resolve", [] { return std::string("https://varnel.invalid/api/v1/agent/me"); },
       "nom de serveur introuvable", "resolve"},
      {"TLS to a plain HTTP server", [&] { return plain.url("https"); }, "connexion sécurisée (TLS) refusée", "SSL"},
      {"a scheme other than http and https", [] { return std::string("ftp://127.0.0.1/"); }, "adresse invalide",
       "ftp"},
      {"a space in the host name", [] { return std::string("https://varnel exemple.fr/"); }, "adresse invalide",
       "URL"},
      {"reset before any answer", [&] { return resetting.url(); }, "connexion interrompue", "eset"},
  };
  for (const auto& c : cases) {
    const Agent agent = http({.time_limit = c.said == "délai d'attente dépassé" ? 400ms : 20'000ms});
    test_support::OutputCapture<2> err;
    const Outcome got = agent.send({.url = c.url()});
    const std::string logged = err.text();
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().one_line(), c.said) << c.what;
    EXPECT_THAT(logged, ::testing::HasSubstr("requête ")) << c.what;
    EXPECT_THAT(logged, ::testing::HasSubstr(c.logged)) << c.what << ": " << logged;
  }
}

TEST(HttpAgent, ACompleteAnswerKeepsStatusAndBody) {
  ScriptedPeer peer("HTTP/1.1 201 Created\r\nContent-Length: 20\r\n\r\n{\"username\":\"alice\"}", Ending::kClose);
  auto outcome = http({.time_limit = 20'000ms}).send({.url = peer.url()});
  ASSERT_TRUE(outcome) << outcome.error().one_line();
  EXPECT_EQ(outcome->status, 201);
  EXPECT_TRUE(outcome->complete);
  auto me = parse<Me>("compte", outcome);
  ASSERT_TRUE(me) << me.error().one_line();
  EXPECT_EQ(me->username, "alice");
}

// Errors and logs name an address without its user, password, query and
// fragment, also where libcurl itself would take a user's name and the start
// of a password for the host: it ends the host at a "?" that a person may
// have typed into a password.
TEST(HttpAddress, IsShownWithoutWhatMayBeSecret) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"http://u:p@example.org:8/v1?key=k#f", "http://example.org:8/v1"},
      {"https://example.org/api/v1/agent/hosts", "https://example.org/api/v1/agent/hosts"},
      {"http://u:8080?ss@example.org/v1", "http://example.org/v1"},
      {"http://u:p#ss@example.org:8/", "http://example.org:8/"},
      {"http://alice:s3cret@127.0.0.1:9/x?token=t", "http://127.0.0.1:9/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_address(c.url), c.shown) << c.url;
}

// A private exchange is judged on the connection libcurl made, before the
// request leaves: plain http reaches only this device, whatever the
// address's text let libcurl guess.
TEST(HttpExchange, APrivateExchangeSendsNothingInClearToAnotherMachine) {
  std::optional<test_support::TcpTap> elsewhere(std::in_place);  // another machine
  const std::string at = "127.0.0.2:" + std::to_string(elsewhere->port()) + "/v1";
  for (const std::string& url : {"http://" + at, at, "http:/" + at}) {
    SCOPED_TRACE(url);
    const Exchange done = exchange({.method = "POST", .url = url, .json_body = "{\"secret\":1}"},
                                   {.time_limit = 20'000ms, .private_only = true});
    EXPECT_FALSE(done.done);
    EXPECT_TRUE(done.refused_in_clear);
  }
  EXPECT_EQ(elsewhere->bytes(), 0u);

  // Without the rule the same address is reached: the tap does listen. It
  // never answers; once its own thread has counted what reached it, it
  // hangs up, which ends the exchange however long it took to get there.
  auto open = std::async(std::launch::async, [&] {
    return exchange({.method = "POST", .url = "http://" + at, .json_body = "{}"}, {.time_limit = 60'000ms});
  });
  EXPECT_TRUE(test_support::eventually([&] { return elsewhere->bytes() > 0; }, 30s, 10ms))
      << "nothing reached the address without the rule";
  elsewhere.reset();
  EXPECT_FALSE(open.get().refused_in_clear);
}

TEST(HttpExchange, APrivateExchangeStillReachesThisDevice) {
  ScriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", Ending::kClose);
  const Exchange done = exchange({.url = peer.url()}, {.time_limit = 20'000ms, .private_only = true});
  EXPECT_TRUE(done.done) << done.failure;
  EXPECT_FALSE(done.refused_in_clear);
  EXPECT_EQ(done.status, 200);
}

}  // namespace
}  // namespace varnel::server
