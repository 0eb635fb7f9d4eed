// The GUI's font families, installed into every GUI context (the stream's
// overlay and the shell): a proportional family that falls back to a
// monospaced font and then a symbol font for the glyphs it lacks, the
// monospaced family ("menlo") and the symbol family ("symboles"). Each is
// baked at a few sizes for the screen's pixels per point; other sizes use
// the next baked size up, scaled down.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

struct ImFont;

namespace varnel::overlay {

// The sizes baked, in points.
inline constexpr std::array<float, 5> kFontSizes = {13, 14, 15, 17, 28};

enum class Family { Proportional, Mono, Symbols, Bold };

// Where each family's file is looked for, first readable wins.
struct FontFiles {
  std::vector<std::filesystem::path> proportional;
  std::vector<std::filesystem::path> mono;
  std::vector<std::filesystem::path> symbols;
  // The proportional family's bold face, for strong text ("gras").
  std::vector<std::filesystem::path> bold;
};
[[nodiscard]] FontFiles system_font_files();

// Adds the families to the current GUI context's font atlas (built later
// by the caller); logs "police chargée" with the family and the path for
// the named families found, the warning "police absente" for those that
// are not. Without any file the toolkit's own font draws the text.
void fonts(float pixels_per_point, const FontFiles& files = system_font_files());

// The current context's font of `family` for `size` points: the smallest
// baked size at or above it (the largest for bigger sizes); null when the
// family was not installed.
[[nodiscard]] ImFont* font(Family family, float size);

// Proportional text of `size` points for the scope, when the fonts are installed.
class TextSize {
 public:
  explicit TextSize(float size);
  ~TextSize();
  TextSize(const TextSize&) = delete;
  TextSize& operator=(const TextSize&) = delete;

 private:
  ImFont* font_;
};

// Every text the overlay shows, for the glyphs to bake.
[[nodiscard]] const std::vector<std::string>& overlay_texts();

}  // namespace varnel::overlay
