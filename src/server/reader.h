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
//                           server's JSON is never shown: its start goes to
//                           the debug log.
//   2xx, body past 10 MiB   "{ctx} : réponse trop volumineuse (...)"
//   2xx, body cut off       "{ctx} : réponse incomplète (...)"
//   2xx but not the record  "{ctx} : réponse inattendue (page de connexion
//                           du SSO ? ...)"; the JSON reader's words (English,
//                           quoting the body) go to the debug log only.
//
// An error answer's body that cannot be read (over 10 MiB, cut off, not
// UTF-8) counts as empty text. Records are read strictly (see
// store/local_json.h): keys in any order, unknown keys ignored, a key given
// twice refused, nothing but white space after the value, and the array
// form of a record accepted.
#pragma once

#include <optional>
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
// A record with a kTreeDepth has what lies deeper kept as text (see
// local_json::parse) and reads it one part at a time.
template <class T>
[[nodiscard]] core::Result<T> read_json(std::string_view text) {
  size_t tree_depth = local_json::kMaxDepth;
  if constexpr (requires { T::kTreeDepth; }) tree_depth = T::kTreeDepth;
  auto tree = local_json::parse(text, tree_depth);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return local_json::read<T>(*tree);
}

namespace detail {
// Steps shared by every record type. The error of a transport failure or
// an error status; none for a 2xx answer.
[[nodiscard]] std::optional<core::Error> failed_answer(std::string_view ctx, const Outcome& outcome);
// The error of a body that could not be read whole; none for a whole one.
[[nodiscard]] std::optional<core::Error> unread_body(std::string_view ctx, const Response& response);
// `unexpected` (whose one placeholder takes `ctx`) for a body that is not
// the record; `why`, the JSON reader's error, goes to the debug log.
[[nodiscard]] core::Error not_the_record(const char* unexpected, std::string_view ctx, const core::Error& why);
}  // namespace detail

// The record in a response's body, whatever its status; `unexpected` names
// a body that is not the record.
template <class T>
[[nodiscard]] core::Result<T> read_record(const char* unexpected, std::string_view ctx, const Response& response) {
  if (auto unread = detail::unread_body(ctx, response)) return std::unexpected(std::move(*unread));
  auto record = read_json<T>(body_text(response));
  if (!record) return std::unexpected(detail::not_the_record(unexpected, ctx, record.error()));
  return record;
}

template <class T>
[[nodiscard]] core::Result<T> parse(std::string_view ctx, const Outcome& outcome) {
  if (auto failed = detail::failed_answer(ctx, outcome)) return std::unexpected(std::move(*failed));
  return read_record<T>(texts::kUnexpected, ctx, *outcome);
}

}  // namespace varnel::server
