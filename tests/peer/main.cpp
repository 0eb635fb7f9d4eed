// varnel_test_host: runs the full test host on its own, so that the client
// can be pointed at it by hand: it streams its test pattern, tone and cursor
// to whoever connects. Prints where it listens and its public key, then
// each session, each input event it receives (and acknowledges) and what
// else the client sends that it does not answer, until interrupted.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/socket_addr.h"
#include "peer/full_host.h"
#include "peer/command_line.h"
#include "peer/stop_signals.h"
#include "peer/host_console.h"
#include "peer/model_endpoint.h"
#include "peer/run_session.h"
#include "platform/process.h"
#include "transport/handshake.h"

namespace {

namespace hs = varnel::transport::handshake;
using varnel::core::SocketAddr;

constexpr uint16_t kDefaultPort = 47800;

// The program's texts.
constexpr const char* kDescription = "Host de test : un host complet (vidéo, son, curseur, contrôle) pour y connecter le client.";
constexpr const char* kHelpHelp = "affiche cette aide";
constexpr const char* kHelpAddress = "adresse IP d'écoute (127.0.0.1, ::1 ...)";
constexpr const char* kHelpPort = "port UDP d'écoute (0 : un port libre)";
constexpr const char* kHelpKey = "clé privée X25519 du host en base64 (sinon une nouvelle clé)";
constexpr const char* kHelpName = "nom du host dans les réponses de clé (64 octets au plus)";
constexpr const char* kHelpLoss = "part des datagrammes perdus à l'envoi, de 0 à 1";
constexpr const char* kHelpSeed = "graine des pertes";
constexpr const char* kHelpParity = "part de parité des fragments vidéo, de 0 à 1";
constexpr const char* kHelpDelta = "commence chaque flux sur une image delta";
constexpr const char* kHelpNoSound = "n'envoie pas de son";
constexpr const char* kHelpBrokered =
    "n'accepte que la session du serveur de comptes de test (son ticket, ses vérifications de connectivité)";
constexpr const char* kBadAddress = "adresse d'écoute invalide : {}";
constexpr const char* kBadKey = "--cle invalide (clé base64 de 32 octets attendue)";
constexpr const char* kListening = "host de test à l'écoute sur {}";
constexpr const char* kPublicKey = "clé publique : {}";
// What the test model answers every question of the bot.
constexpr const char* kCannedAnswer = "d'accord : je regarde l'image et je joue.";
constexpr const char* kStopped = "arrêt du host de test";
constexpr const char* kError = "erreur : {}";

std::optional<SocketAddr> listen_addr(const std::string& ip, uint16_t port) {
  if (ip.find(':') != std::string::npos) return SocketAddr::parse(fmt::format("[{}]:{}", ip, port));
  return SocketAddr::parse(fmt::format("{}:{}", ip, port));
}

}  // namespace

int main(int argc, char** argv) {
  varnel::platform::ignore_broken_pipes();
  varnel::core::start_process_clock();
  varnel::core::init_logging();

  namespace cl = varnel::peer::command_line;
  CLI::App app(kDescription, "varnel_test_host");
  cl::make_french(app, kHelpHelp);
  // The options write straight into these locals, which must therefore live until parsing is done.
  // Their initial values are the defaults, and must be set before add_option because
  // capture_default_str reads them on the spot for the help text.
  std::string ip = "127.0.0.1";
  uint16_t port = kDefaultPort;
  std::string key_text;
  std::string name = "host de test";
  app.add_option("--adresse", ip, kHelpAddress)->type_name(cl::kText)->capture_default_str();
  app.add_option("--port", port, kHelpPort)->type_name(cl::kWhole)->check(cl::whole_number<uint16_t>())
      ->capture_default_str();
  // No default is captured here: the empty string stands for "no key given" and is tested further
  // down.
  app.add_option("--cle", key_text, kHelpKey)->type_name(cl::kText);
  app.add_option("--nom", name, kHelpName)->type_name(cl::kText)->capture_default_str();
  double loss = 0.0;
  uint64_t seed = 1;
  float parity = 0.2f;
  bool start_on_delta = false;
  bool no_sound = false;
  app.add_option("--perte", loss, kHelpLoss)->type_name(cl::kFraction)->check(cl::fraction())->capture_default_str();
  app.add_option("--graine", seed, kHelpSeed)->type_name(cl::kWhole)->check(cl::whole_number<uint64_t>())
      ->capture_default_str();
  app.add_option("--parite", parity, kHelpParity)->type_name(cl::kFraction)->check(cl::fraction())
      ->capture_default_str();
  app.add_flag("--debut-delta", start_on_delta, kHelpDelta);
  app.add_flag("--sans-son", no_sound, kHelpNoSound);
  bool brokered = false;
  app.add_flag("--courtier", brokered, kHelpBrokered);
  // A value here is the exit code to leave with, before any socket or thread of the host exists.
  if (auto leave = cl::parse(app, argc, argv, "erreur")) return *leave;

  varnel::peer::FullHostConfig full;
  // Only loss and its seed come from the command line. The duplicate, reorder and delay shares
  // keep their default of 0, so payloads are dropped but not held back.
  full.impairment.drop = loss;
  full.impairment.seed = seed;
  full.fec_ratio = parity;
  full.start_on_delta = start_on_delta;
  // The flag is negative and the field positive, hence the inversion: without --sans-son the host
  // sends sound.
  full.audio = !no_sound;
  // One model for the bot, whose relayed questions get a canned answer.
  full.facts.bot_models = {"modèle de test"};
  // The question is ignored: every request gets status 200 and the same completion text.
  full.model_responder = [](const std::string&) {
    return std::pair<uint32_t, std::string>(200, varnel::peer::ModelEndpoint::completion(kCannedAnswer));
  };
  // A reference into full, not a copy, so what is set through it below travels along when full is
  // moved into FullHost::start.
  varnel::peer::TestHostConfig& config = full.host;
  auto bind = listen_addr(ip, port);
  if (!bind) {
    // Unusable option values exit with 2; failures to derive the public key or start the host exit
    // with 1.
    fmt::print(stderr, "{}\n", fmt::format(kError, fmt::format(kBadAddress, ip)));
    return 2;
  }
  config.bind = *bind;
  config.name = name;
  // The connection id, check key and ticket all come from run_session, so the other side must use
  // those same values to be accepted.
  if (brokered) {
    namespace run = varnel::peer::run_session;
    config.checks = varnel::peer::CheckSession{run::kConnId, run::check_key()};
    config.ticket = run::ticket();
  }
  // Only the private key is given; the public one is computed from it so that the pair matches.
  // Without --cle, config.keys is left as it was.
  if (!key_text.empty()) {
    auto private_key = hs::decode_key(key_text);
    if (!private_key) {
      fmt::print(stderr, "{}\n", fmt::format(kError, kBadKey));
      return 2;
    }
    auto public_key = varnel::core::x25519_public_from_private(*private_key);
    if (!public_key) {
      fmt::print(stderr, "{}\n", fmt::format(kError, public_key.error()));
      return 1;
    }
    config.keys = hs::StaticKeypair{*private_key, *public_key};
    // Wipes the local copy, and so has to come after config.keys has taken its own.
    varnel::core::cleanse(*private_key);
  }

  // Signals are taken synchronously below, so no thread may get them first.
  const sigset_t stop_signals = varnel::peer::block_stop_signals();

  // full is moved from here, so neither it nor the config reference into it should be read
  // afterwards.
  auto started = varnel::peer::FullHost::start(std::move(full));
  if (!started) {
    fmt::print(stderr, "{}\n", fmt::format(kError, started.error()));
    return 1;
  }
  // Points into the host owned by started, and is valid as long as that is.
  varnel::peer::TestHost* host = &(*started)->host();
  // The address is asked of the running host rather than rebuilt from the options, since port 0
  // requests a free port unknown until the socket is bound.
  fmt::print("{}\n{}\n", fmt::format(kListening, host->addr().to_string()),
             fmt::format(kPublicKey, hs::encode_key(host->public_key())));
  // Standard output is fully buffered when it goes to a pipe or a file, so without this a program
  // waiting for the address would not see it yet.
  std::fflush(stdout);

  // Declared after started and so destroyed before it, which keeps the host alive for as long as
  // the console refers to it.
  varnel::peer::HostConsole console(**started);
  for (;;) {
    timespec tick{0, 100'000'000};
    // Serves as both the stop test and the pause between polls. It returns a positive signal
    // number on a stop request and -1 when the 100 ms run out or another signal interrupts it; in
    // the latter cases the loop goes on to print. New lines thus appear about ten times a second.
    if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) break;
    for (const std::string& line : console.take_lines()) fmt::print("{}\n", line);
    // Flushed on every round, so that events show up as they happen even through a pipe.
    std::fflush(stdout);
  }
  (*started)->stop();
  // Printed once stop has returned, so it marks the end of the shutdown and not its start.
  fmt::print("{}\n", kStopped);
  return 0;
}
