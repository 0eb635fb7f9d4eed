// Where a wrapped text goes to a new line. The GUI toolkit, wrapping a text
// at a width, also cuts it after a point or a comma followed by more
// characters: a number such as "7.1" or "12,5" could end one line and
// begin the next ("décodage 7." / "1 ms"). The texts of the overlay and the
// shell are cut here instead, at blanks only, with the toolkit's own
// measures; the toolkit then draws them line by line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct ImFont;

namespace varnel::overlay {

// `text` with a line end put in place of the blank before each word that
// would run past `wrap_width` points at `size` points of `font`. A word
// wider than the whole width keeps a line of its own (the toolkit cuts it
// where it must). A width of 0 or less leaves the text as it is.
[[nodiscard]] std::string broken_at_blanks(const ImFont& font, float size, std::string_view text, float wrap_width);

// The lines the toolkit draws `text` in, wrapping at `wrap_width` points
// (0 or less: only at line ends), the blanks at each cut left out.
[[nodiscard]] std::vector<std::string> drawn_lines(const ImFont& font, float size, std::string_view text,
                                                   float wrap_width);

}  // namespace varnel::overlay
