// Reading JSON that comes from outside (a server, a model, a recipe) with a
// bound on its nesting: the library's tree builder follows "[[[[..." as deep
// as the text goes, and a few megabytes of brackets cost it gigabytes and
// tens of seconds. Deeper text is refused as soon as the limit is passed.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace varnel::core {

// Far deeper than any document this program reads or writes.
inline constexpr size_t kMaxJsonDepth = 128;

// One JSON value read from `text`. `whole`: only white space may follow it;
// otherwise whatever follows the value is left unread. A failure says
// "JSON imbriqué sur plus de {} niveaux", "JSON incomplet" or "JSON invalide
// à l'octet {}" (counted from 1); the last two carry the parser's own text,
// in English and quoting the bytes where it stopped (made valid UTF-8), as
// their cause, for the log.
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view text, bool whole = true,
                                                size_t max_depth = kMaxJsonDepth);

}  // namespace varnel::core
