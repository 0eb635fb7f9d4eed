// The one reader of every account-server answer: the outcome of a request
// becomes the wanted record, or a French error headed by a context word
// that names the operation ("connexion", a request path, ...):
//
//   transport failure       "{ctx} : serveur injoignable", cause: the failure
//   status outside 200-299  "{ctx} : {message} (erreur {code})" with the
//                           body's JSON string "message"; without one
//                           "{ctx} : erreur {code} ({name})", and when the
//                           body is no JSON at all (a web server's or a
//                           proxy's page) the remark that the answer does not
//                           come from a Varnel server. A body that is not the
//                           server's JSON is never shown.
//   2xx but not the record  "{ctx} : réponse inattendue (page de connexion
//                           du SSO ? ...)", cause: the JSON reader's error
//
// A body that cannot be read (over 10 MiB, cut off, not UTF-8) counts as
// empty text. Records are read strictly (see store/local_json.h): keys in any
// order, unknown keys ignored, a key given twice refused, nothing but white
// space after the value, and the array form of a record accepted.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "store/local_json.h"
#include "server/http.h"
#include "server/texts.h"
#include "core/error.h"

namespace varnel::server {

// A status as the user reads it: its code and French name ("404
// (introuvable)"), or the code alone when it has no name here.
[[nodiscard]] std::string status_text(int status);

// The body as text: empty when it is incomplete or not UTF-8.
[[nodiscard]] std::string body_text(const Response& response);

// Reads a whole JSON text as T with the strict rules above.
template <class T>
[[nodiscard]] core::Result<T> read_json(std::string_view text) {
  auto tree = local_json::parse(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return local_json::read<T>(*tree);
}

namespace detail {
// Steps shared by every record type: the body text of a 2xx answer, or the
// error for a transport failure or an error status.
[[nodiscard]] core::Result<std::string> success_body(std::string_view ctx, const Outcome& outcome);
}  // namespace detail

template <class T>
[[nodiscard]] core::Result<T> parse(std::string_view ctx, const Outcome& outcome) {
  auto body = detail::success_body(ctx, outcome);
  if (!body) return std::unexpected(std::move(body.error()));
  auto record = read_json<T>(*body);
  if (!record) return std::unexpected(std::move(record.error()).context(fmt::format(texts::kUnexpected, ctx)));
  return record;
}

}  // namespace varnel::server
