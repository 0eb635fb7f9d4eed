// The application's cursor: which pictures it takes, and that a refused one
// leaves the cursor shown as it was.
#include <SDL.h>
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "platform/cursor.h"
#include "shell_rig.h"

namespace varnel::platform::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

CursorImage picture(uint32_t width, uint32_t height, uint32_t hot_x = 0, uint32_t hot_y = 0) {
  return {.width = width,
          .height = height,
          .hot_x = hot_x,
          .hot_y = hot_y,
          .rgba = std::vector<uint8_t>(size_t{width} * height * 4, 0xFF)};
}

// Whether SDL's video driver makes colour cursors at all: the off-screen
// driver has no pointer of its own and refuses every cursor.
bool driver_makes_cursors() {
  SDL_Surface* pixel = SDL_CreateRGBSurfaceWithFormat(0, 1, 1, 32, SDL_PIXELFORMAT_RGBA32);
  if (pixel == nullptr) return false;
  SDL_Cursor* made = SDL_CreateColorCursor(pixel, 0, 0);
  SDL_FreeSurface(pixel);
  if (made == nullptr) return false;
  SDL_FreeCursor(made);
  return true;
}

struct Refusal {
  std::string name;
  CursorImage image;
  std::string says;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

std::vector<Refusal> refusals() {
  CursorImage short_of_a_byte = picture(2, 2);
  short_of_a_byte.rgba.pop_back();
  return {
      {"WiderThanTheLargestSide", picture(kMaxCursorSide + 1, 1), "2049x1 dépasse 2048 pixels de côté"},
      {"TallerThanTheLargestSide", picture(1, kMaxCursorSide + 1), "1x2049 dépasse 2048 pixels de côté"},
      {"PixelsThatDoNotMatchItsSize", short_of_a_byte, "15 octets pour 2x2 pixels (il en faut 16)"},
      {"AHotspotRightOfIt", picture(2, 2, 2, 0), "point actif (2, 0) hors de l'image 2x2"},
      {"AHotspotBelowIt", picture(2, 2, 0, 2), "point actif (0, 2) hors de l'image 2x2"},
      {"AnEmptyPicture", picture(0, 0), "point actif (0, 0) hors de l'image 0x0"},
  };
}

class CursorRefuses : public ShellTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CursorRefuses, AndTheCursorShownStays) {
  auto main = window(sized(64, 48));
  auto cursor = system_cursor();
  // Where the driver makes cursors, a picture of ours is the one to keep.
  if (driver_makes_cursors()) {
    ASSERT_TRUE(cursor->set_image(picture(4, 4, 1, 1)).has_value());
  }
  SDL_Cursor* before = SDL_GetCursor();

  const core::Status set = cursor->set_image(GetParam().image);

  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().one_line(), "image de curseur refusée : " + GetParam().says);
  EXPECT_EQ(SDL_GetCursor(), before);
}

INSTANTIATE_TEST_SUITE_P(Images, CursorRefuses, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return info.param.name; });

TEST_F(ShellTest, ACursorPictureThatPassesTheChecksGoesToSdl) {
  auto main = window(sized(64, 48));
  auto cursor = system_cursor();
  SDL_Cursor* before = SDL_GetCursor();

  // The largest side, with the hotspot in the far corner.
  const core::Status set = cursor->set_image(picture(kMaxCursorSide, 3, kMaxCursorSide - 1, 2));

  if (driver_makes_cursors()) {
    ASSERT_TRUE(set.has_value()) << set.error().one_line();
    EXPECT_NE(SDL_GetCursor(), before);
    cursor->set_default();
    EXPECT_EQ(SDL_GetCursor(), SDL_GetDefaultCursor());
  } else {
    // The off-screen driver refuses every cursor: what is left to see is
    // that the picture passed the checks and only SDL said no, changing
    // nothing.
    ASSERT_FALSE(set.has_value());
    EXPECT_THAT(set.error().one_line(), StartsWith("SDL_CreateColorCursor : "));
    EXPECT_EQ(SDL_GetCursor(), before);
  }
}

TEST_F(ShellTest, TheCursorIsHiddenAndShownAgain) {
  auto main = window(sized(64, 48));
  auto cursor = system_cursor();

  cursor->set_visible(false);
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
  cursor->set_visible(true);
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
}

}  // namespace
}  // namespace varnel::platform::testing
