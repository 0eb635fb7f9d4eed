// varnel_test_account_server: runs the test account server on its own (its
// users alice and bob, password "motdepasse", and its single sign-on
// provider signing in as alice without a page), so that the client can sign
// in to it by hand. Prints where it listens, then waits until interrupted.
#include <pthread.h>

#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "peer/account_server.h"

namespace {

constexpr const char* kListening = "serveur de comptes de test à l'écoute sur {}";
constexpr const char* kError = "serveur de comptes de test : {}";
constexpr const char* kStopped = "serveur de comptes de test arrêté";

}  // namespace

int main() {
  // Signals are taken synchronously below, so no thread may get them first.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto started = varnel::peer::AccountServer::start();
  if (!started) {
    fmt::print(stderr, "{}\n", fmt::format(fmt::runtime(kError), started.error().one_line()));
    return 1;
  }
  fmt::print("{}\n", fmt::format(fmt::runtime(kListening), (*started)->base_url()));
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop_signals, &signal);
  (*started)->stop();
  fmt::print("{}\n", kStopped);
  return 0;
}
