#include "server/reader.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "core/log.h"
#include "core/text.h"

namespace varnel::server {

namespace {

// What a status the account client may meet is called in French (the
// registered codes of RFC 9110 and the IANA registry that a server answers
// with); other codes go by their number alone.
constexpr std::pair<int, std::string_view> kStatusNames[] = {
    {300, "choix multiples"},
    {301, "déplacé définitivement"},
    {302, "déplacé"},
    {303, "voir ailleurs"},
    {304, "non modifié"},
    {305, "passer par un proxy"},
    {307, "redirection temporaire"},
    {308, "redirection permanente"},
    {400, "requête invalide"},
    {401, "non autorisé"},
    {402, "paiement requis"},
    {403, "accès interdit"},
    {404, "introuvable"},
    {405, "méthode non autorisée"},
    {406, "non acceptable"},
    {407, "authentification auprès du proxy requise"},
    {408, "délai de la requête dépassé"},
    {409, "conflit"},
    {410, "supprimé"},
    {411, "longueur requise"},
    {412, "condition préalable non remplie"},
    {413, "requête trop volumineuse"},
    {414, "adresse trop longue"},
    {415, "type de contenu non pris en charge"},
    {416, "plage non satisfaisable"},
    {417, "attente non satisfaite"},
    {418, "théière"},
    {421, "requête mal dirigée"},
    {422, "contenu non traitable"},
    {423, "verrouillé"},
    {424, "dépendance en échec"},
    {425, "trop tôt"},
    {426, "mise à niveau requise"},
    {428, "condition préalable requise"},
    {429, "trop de requêtes"},
    {431, "en-têtes trop volumineux"},
    {451, "indisponible pour raisons légales"},
    {500, "erreur interne du serveur"},
    {501, "non implémenté"},
    {502, "mauvaise passerelle"},
    {503, "service indisponible"},
    {504, "délai de la passerelle dépassé"},
    {505, "version HTTP non prise en charge"},
    {506, "négociation en boucle"},
    {507, "espace insuffisant"},
    {508, "boucle détectée"},
    {510, "extension requise"},
    {511, "authentification réseau requise"},
};

// How much of a foreign body the debug log keeps.
constexpr size_t kBodyExcerptChars = 200;

std::shared_ptr<spdlog::logger> log() { return core::logger("server"); }

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// What an error answer's body says: the server's own message (the string
// under "message" of a JSON object), nothing (an empty body, or JSON without
// a message), or a text that is not the server's JSON at all.
struct BodySays {
  bool json = false;
  std::optional<std::string> message;
};

BodySays read_error_body(const std::string& body) {
  auto tree = local_json::parse(body);
  if (!tree) return {};
  BodySays out{.json = true};
  if (tree->kind != local_json::Value::Kind::kObject) return out;
  const local_json::Value* message = nullptr;
  int seen = 0;
  for (const auto& [name, value] : tree->members) {
    if (name == "message") {
      message = &value;
      ++seen;
    }
  }
  // A "message" given twice is no clean message.
  if (seen == 1 && message->kind == local_json::Value::Kind::kString && !blank(message->text)) {
    out.message = message->text;
  }
  return out;
}

}  // namespace

std::string status_text(int status) {
  auto it = std::find_if(std::begin(kStatusNames), std::end(kStatusNames),
                         [status](const auto& p) { return p.first == status; });
  if (it == std::end(kStatusNames)) return fmt::format("{:03}", status);
  return fmt::format("{:03} ({})", status, it->second);
}

std::string body_text(const Response& response) {
  if (!response.complete || response.body.size() > kMaxBody || !core::is_valid_utf8(response.body)) return {};
  return std::string(response.body.begin(), response.body.end());
}

namespace detail {

std::optional<core::Error> failed_answer(std::string_view ctx, const Outcome& outcome) {
  if (!outcome) return outcome.error().context(fmt::format(texts::kUnreachable, ctx));
  const int status = outcome->status;
  if (status >= 200 && status <= 299) return std::nullopt;
  const std::string body = body_text(*outcome);
  // What is not the server's own JSON (a web server's error page, a
  // proxy's text) is never shown as it came; its start is kept for
  // whoever reads the debug log.
  const BodySays says = read_error_body(body);
  if (says.message) return core::Error(fmt::format(texts::kErrorStatus, ctx, *says.message, status));
  if (says.json || blank(body)) return core::Error(fmt::format(texts::kErrorStatusBare, ctx, status_text(status)));
  if (const auto logger = log(); logger->should_log(core::LogLevel::debug)) {
    logger->debug(core::with_field(fmt::format(texts::kForeignBodyLog, ctx, status), "body",
                                   core::cut_chars(body, kBodyExcerptChars)));
  }
  return core::Error(fmt::format(texts::kErrorStatusForeign, ctx, status_text(status)));
}

std::optional<core::Error> unread_body(std::string_view ctx, const Response& response) {
  if (response.too_long) return core::Error(fmt::format(texts::kAnswerTooLong, ctx, kMaxBody / (1024 * 1024)));
  if (!response.complete) return core::Error(fmt::format(texts::kAnswerCutOff, ctx));
  return std::nullopt;
}

core::Error not_the_record(const char* unexpected, std::string_view ctx, const core::Error& why) {
  core::log_with_error(*log(), core::LogLevel::debug, fmt::format(texts::kUnexpectedLog, ctx), why);
  return core::Error(fmt::format(fmt::runtime(unexpected), ctx));
}

}  // namespace detail

}  // namespace varnel::server
