/*
 * Loads the overlay's fonts into the current ImGui context's atlas and finds them again by name.
 * For each family the first readable file is chosen, then baked once per size in kFontSizes, with
 * other files merged in for the characters it lacks. Lookups rebuild the same name from family and
 * size, so no pointers are kept outside the atlas. The file bytes and glyph ranges are
 * process-wide statics because the atlas only points to them. Loading has to come before the atlas
 * is built and before any lookup.
 */
#include "overlay/fonts.h"

#include <imgui.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/log.h"
#include "overlay/overlay.h"
#include "overlay/bot_texts.h"
#include "overlay/macro_names.h"
#include "overlay/page_texts.h"
#include "overlay/texts.h"

namespace varnel::overlay {
namespace {

// Latin-1 and Latin Extended-A.
constexpr ImWchar kLatin[] = {0x0020, 0x017F, 0};

// A font's name in the atlas: its family and size, so that a context's
// fonts are found again without a table beside the toolkit's.
std::string name_of(Family family, float size) {
  // The size is truncated to whole points: 12 and 12.5 would both end in "-12" and be confused, so
  // baked sizes must differ in their whole part.
  return fmt::format("varnel-{}-{}", int(family), int(size));
}

// The order of the paths is the order of preference. An empty list, or one without a usable file,
// gives nullopt.
std::optional<std::filesystem::path> first_readable(const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    // Opening is not proof enough: an empty file opens too, but its first peek gives end of file.
    if (in && in.peek() != std::ifstream::traits_type::eof()) return p;
  }
  return std::nullopt;
}

// Glyph ranges for the overlay's texts beyond Latin; kept alive with the atlas.
const ImVector<ImWchar>& text_ranges() {
  static const ImVector<ImWchar> ranges = [] {
    ImFontGlyphRangesBuilder builder;
    // The Latin range goes in whole, as names typed by users or sent by the host are not known in
    // advance; beyond it, only characters found in overlay_texts() are covered.
    builder.AddRanges(kLatin);
    for (const auto& t : overlay_texts()) builder.AddText(t.c_str());
    ImVector<ImWchar> out;
    builder.BuildRanges(&out);
    return out;
  }();
  return ranges;
}

// The symbols alone, for the symbol font.
const ImVector<ImWchar>& symbol_ranges() {
  static const ImVector<ImWchar> ranges = [] {
    ImFontGlyphRangesBuilder builder;
    builder.AddText(texts::kSymbols);
    builder.AddText(texts::kPadSymbols);
    builder.AddText(texts::kPageSymbols);
    builder.AddText(texts::kBotFold);
    builder.AddText(texts::kBotUnfold);
    // Key names bring their ordinary letters along with their symbols. In a merge this does no
    // harm: a character already supplied by an earlier file keeps that glyph.
    for (const auto& key : macros::key_names()) builder.AddText(key.name);
    ImVector<ImWchar> out;
    builder.BuildRanges(&out);
    return out;
  }();
  return ranges;
}

// A font file's bytes, read once per process: every context and size shares
// them, and the atlases never own them.
std::vector<unsigned char>& file_bytes(const std::filesystem::path& path) {
  static std::mutex lock;
  // A map's entries stay in place when others are added, so the returned reference remains valid
  // after the lock is released. A failed read is remembered as an empty entry and not tried again.
  static std::map<std::filesystem::path, std::vector<unsigned char>> files;
  std::lock_guard guard(lock);
  auto [it, added] = files.try_emplace(path);
  if (added) {
    // An unreadable file leaves no bytes: the family is then left out.
    auto read = core::read_file(path, std::numeric_limits<size_t>::max());
    // Two checks: the read may fail, and it may succeed without yielding contents.
    if (read && *read) it->second = std::move(**read);
  }
  return it->second;
}

// Returns null, leaving the atlas unchanged, when the file has no bytes. With `merge`, the glyphs
// go into the font added last, so a merging call must directly follow the font it completes.
ImFont* add(ImFontAtlas* atlas, const std::filesystem::path& path, float size_px, bool merge,
            const std::string& name = {}, const ImWchar* ranges = text_ranges().Data) {
  auto& bytes = file_bytes(path);
  if (bytes.empty()) return nullptr;
  ImFontConfig config;
  // Otherwise the atlas would free memory that belongs to file_bytes().
  config.FontDataOwnedByAtlas = false;
  config.MergeMode = merge;
  std::snprintf(config.Name, sizeof config.Name, "%s", name.c_str());
  // Glyphs are baked at their real pixel size and snapped to whole pixels, so horizontal
  // oversampling would only enlarge the atlas.
  config.OversampleH = 1;
  config.PixelSnapH = true;
  return atlas->AddFontFromMemoryTTF(bytes.data(), int(bytes.size()), size_px, &config, ranges);
}

}  // namespace

FontFiles system_font_files() {
  // Filled by position: the lists must follow the field order of FontFiles.
  return {
      {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
      {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"},
      {"/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf", "/usr/share/fonts/truetype/symbola/Symbola.ttf"},
      {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"},
  };
}

// Feeds text_ranges(): a fixed text with a character outside the Latin range must be listed here
// for that character to be baked in the text fonts.
const std::vector<std::string>& overlay_texts() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out(kPageNames.begin(), kPageNames.end());
    for (const char* t : {texts::kMenuHover, texts::kKeyboardHover, texts::kPadHover, texts::kMacrosHover,
                          texts::kNextScreenHover, texts::kDisconnectHover, texts::kDisconnect, texts::kMenuTitle,
                          texts::kClose, texts::kCloseHover, texts::kBackToList, texts::kSymbols})
      out.emplace_back(t);
    out.emplace_back(texts::kPadSymbols);
    out.emplace_back(texts::kPageSymbols);
    out.emplace_back(texts::kBotFold);
    out.emplace_back(texts::kBotUnfold);
    // The special keys' names, some with a symbol ("⌫ Retour arrière").
    for (const auto& key : macros::key_names()) out.emplace_back(key.name);
    return out;
  }();
  return all;
}

void fonts(float pixels_per_point, const FontFiles& files) {
  // A zero, negative or NaN scale counts as 1, which also keeps the division below valid.
  const float ppp = pixels_per_point > 0 ? pixels_per_point : 1.0f;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  auto log = core::logger("overlay");
  const auto proportional = first_readable(files.proportional);
  const auto mono = first_readable(files.mono);
  const auto symbols = first_readable(files.symbols);
  const auto bold = first_readable(files.bold);
  for (const auto& [name, path] : {std::pair{"symboles", symbols}, {"menlo", mono}, {"gras", bold}}) {
    if (path) {
      log->info("{} famille={} chemin={}", texts::kFontLoaded, name, path->string());
    } else {
      log->warn("{} famille={}", texts::kFontMissing, name);
    }
  }
  // The toolkit's own font first: the default when no file could be read.
  if (!proportional && !mono) atlas->AddFontDefault();
  for (float size : kFontSizes) {
    // Baked in pixels, shown in points: at 2 pixels per point, size 13 is baked at 26 and scaled
    // by 0.5, so it is laid out as 13 but stays sharp.
    const float px = size * ppp;
    ImFont* main = nullptr;
    if (proportional) {
      main = add(atlas, *proportional, px, false, name_of(Family::Proportional, size));
      if (mono) add(atlas, *mono, px, true);
      if (symbols) add(atlas, *symbols, px, true, {}, symbol_ranges().Data);
    } else if (mono) {
      // The monospaced file stands in under the proportional name, so that lookups for that family
      // still succeed.
      main = add(atlas, *mono, px, false, name_of(Family::Proportional, size));
      if (symbols) add(atlas, *symbols, px, true, {}, symbol_ranges().Data);
    }
    if (main) main->Scale = 1.0f / ppp;
    if (mono) {
      if (ImFont* m = add(atlas, *mono, px, false, name_of(Family::Mono, size))) m->Scale = 1.0f / ppp;
    }
    if (symbols) {
      if (ImFont* s = add(atlas, *symbols, px, false, name_of(Family::Symbols, size), symbol_ranges().Data))
        s->Scale = 1.0f / ppp;
    }
    if (bold) {
      if (ImFont* b = add(atlas, *bold, px, false, name_of(Family::Bold, size))) {
        // Merged only once the bold font exists; otherwise the symbols would land in whichever
        // font was added before it.
        if (symbols) add(atlas, *symbols, px, true, {}, symbol_ranges().Data);
        b->Scale = 1.0f / ppp;
      }
    }
  }
}

// Picks the first baked size at least as large as asked, or else the last one found. With 12 and
// 16 baked, 13 gives 16, and so does 20. This relies on kFontSizes being in ascending order. Null
// when the family has no font in the atlas.
ImFont* font(Family family, float size) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  ImFont* best = nullptr;
  for (float baked : kFontSizes) {
    const std::string name = name_of(family, baked);
    for (ImFont* f : atlas->Fonts) {
      if (f->ConfigData && name == f->ConfigData->Name) best = f;
    }
    if (best && baked >= size) break;
  }
  return best;
}

// Without a matching font nothing is pushed, and the text keeps the current one.
TextSize::TextSize(float size) : font_(font(Family::Proportional, size)) {
  if (font_) ImGui::PushFont(font_);
}

TextSize::~TextSize() {
  // Pops only what the constructor pushed, so the font stack stays balanced; nested instances must
  // end in reverse order.
  if (font_) ImGui::PopFont();
}

}  // namespace varnel::overlay
