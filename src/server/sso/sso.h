// Percent-encoding for single sign-on URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::sso {

// Keeps A-Z a-z 0-9 "-" "." "_" "~"; every other byte becomes "%XX" with
// upper-case hex digits (a space too: "%20").
[[nodiscard]] std::string enc(std::string_view text);

// "+" becomes a space and "%XX" (either case) that byte; a "%" without two
// hex digits after it, or a result that is not UTF-8, gives none.
[[nodiscard]] std::optional<std::string> dec(std::string_view text);

// The decoded (key, value) pairs of a query in order: pieces split at "&",
// empty ones skipped, each split at its first "=" (none: an empty value);
// a pair whose key or value does not decode is skipped.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> query_params(std::string_view query);

}  // namespace varnel::sso
