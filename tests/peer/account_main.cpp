// varnel_test_account_server: runs the test account server on its own (its
// users alice and bob, password "motdepasse", and its single sign-on
// provider signing in as alice without a page), so that the client can sign
// in to it by hand. Given the standalone test host's address and public key,
// it also lists that host online for every account and brokers sessions to
// it. Prints where it listens, then waits until interrupted.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/socket_addr.h"
#include "peer/account_server.h"
#include "peer/broker.h"
#include "peer/command_line.h"
#include "peer/stop_signals.h"
#include "peer/run_session.h"
#include "platform/process.h"
#include "transport/handshake.h"

namespace {

constexpr const char* kDescription =
    "Serveur de comptes de test : connexion (alice, bob ; mot de passe « motdepasse »), signalisation et mise en "
    "relation avec le host de test.";
constexpr const char* kHelpHelp = "affiche cette aide";
constexpr const char* kHelpHostAddress = "adresse du host de test à proposer (127.0.0.1:47800 ...)";
constexpr const char* kHelpHostKey = "clé publique du host de test en base64";
constexpr const char* kHelpManyHosts = "liste en plus ce nombre de hosts ordinaires (longues listes)";
constexpr const char* kHostBoth = "--host-adresse et --host-cle vont ensemble";
constexpr const char* kBadHostAddress = "--host-adresse invalide : {}";
constexpr const char* kBadHostKey = "--host-cle invalide (clé base64 de 32 octets attendue)";
constexpr const char* kListening = "serveur de comptes de test à l'écoute sur {}";
constexpr const char* kOffering = "host proposé : {} sur {}";
constexpr const char* kError = "serveur de comptes de test : {}";
constexpr const char* kStopped = "serveur de comptes de test arrêté";

}  // namespace

int main(int argc, char** argv) {
  namespace run = varnel::peer::run_session;
  varnel::platform::ignore_broken_pipes();

  namespace cl = varnel::peer::command_line;
  CLI::App app(kDescription, "varnel_test_account_server");
  cl::make_french(app, kHelpHelp);
  std::string host_address;
  std::string host_key;
  app.add_option("--host-adresse", host_address, kHelpHostAddress)->type_name(cl::kText);
  app.add_option("--host-cle", host_key, kHelpHostKey)->type_name(cl::kText);
  size_t many = 0;
  app.add_option("--hosts", many, kHelpManyHosts)->type_name(cl::kWhole)->check(cl::whole_number<uint32_t>());
  if (auto leave = cl::parse(app, argc, argv, "serveur de comptes de test")) return *leave;

  std::optional<varnel::core::SocketAddr> host_addr;
  if (!host_address.empty() || !host_key.empty()) {
    if (host_address.empty() || host_key.empty()) {
      fmt::print(stderr, "{}\n", fmt::format(fmt::runtime(kError), kHostBoth));
      return 2;
    }
    host_addr = varnel::core::SocketAddr::parse(host_address);
    if (!host_addr) {
      fmt::print(stderr, "{}\n", fmt::format(fmt::runtime(kError), fmt::format(fmt::runtime(kBadHostAddress), host_address)));
      return 2;
    }
    if (!varnel::transport::handshake::decode_key(host_key)) {
      fmt::print(stderr, "{}\n", fmt::format(fmt::runtime(kError), kBadHostKey));
      return 2;
    }
  }

  // Signals are taken synchronously below, so no thread may get them first.
  const sigset_t stop_signals = varnel::peer::block_stop_signals();

  auto started = varnel::peer::AccountServer::start();
  if (!started) {
    fmt::print(stderr, "{}\n", fmt::format(fmt::runtime(kError), started.error().one_line()));
    return 1;
  }
  std::optional<varnel::peer::Broker> broker;
  nlohmann::json hosts = varnel::peer::many_hosts(many);
  if (host_addr) {
    for (auto& host : run::host_list()) hosts.push_back(std::move(host));
    broker.emplace((*started)->signal());
    broker->add_host(run::kHostId, run::offering(*host_addr, host_key));
  }
  (*started)->set_hosts(std::move(hosts));
  fmt::print("{}\n", fmt::format(fmt::runtime(kListening), (*started)->base_url()));
  if (host_addr) fmt::print("{}\n", fmt::format(fmt::runtime(kOffering), run::kHostName, host_addr->to_string()));
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop_signals, &signal);
  broker.reset();
  (*started)->stop();
  fmt::print("{}\n", kStopped);
  return 0;
}
