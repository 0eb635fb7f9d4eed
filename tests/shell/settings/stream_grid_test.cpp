// The stream settings grid's option lists and its normalisation, without a
// window: the device is given, not read.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/stream_grid.h"

namespace varnel::shell {
namespace {

// Stored choices go through normalize_choices() first, then grid_options() turns them, the mode
// and a device into one option list for each setting, and selected_label() finds the text a
// drop-down shows for the stored value. Tests that skip the first step name a resolution
// themselves. Most lists are compared by label and in order, since the order is what the user
// sees. The usual device has a known screen and no AV1 decoder, so both show in the expected
// lists.
const GridDevice kPhone{.screen = std::pair(2532u, 1170u), .av1 = false};

// A template because the settings store different value types, such as text for the resolution and
// a number for the bitrate.
template <class T>
std::vector<std::string> labels(const std::vector<Option<T>>& options) {
  std::vector<std::string> out;
  for (const auto& option : options) out.push_back(option.label);
  return out;
}

// normalize_choices() works in place, so this takes a copy and hands it back for use inside an
// expression.
host_profile::Choices normalized(host_profile::Choices choices) {
  normalize_choices(choices);
  return choices;
}

TEST(StreamGrid, SimpleModeOffersOnlyTheResolutionsAndAutoWhenStored) {
  const GridOptions simple = grid_options(normalized({}), false, kPhone);
  EXPECT_EQ(labels(simple.resolution),
            (std::vector<std::string>{"Cet écran (2532x1170)", "Native du host", "3840x2160", "2560x1440", "1920x1080",
                                      "1600x900", "1280x720"}));
  EXPECT_TRUE(simple.scale.empty() && simple.fps.empty() && simple.codec.empty() && simple.chroma.empty() &&
              simple.ten_bit.empty() && simple.max_mbps.empty() && simple.priority.empty());

  // A stored "auto" adds an eighth entry after the usual seven; without it the drop-down could not
  // show the current choice.
  const GridOptions stored_auto = grid_options({.resolution = "auto"}, false, kPhone);
  ASSERT_EQ(stored_auto.resolution.size(), 8u);
  EXPECT_EQ(stored_auto.resolution.back(), (Option<std::string>{"auto", "Auto selon le débit"}));
}

TEST(StreamGrid, AdvancedModeOffersTheEightSettings) {
  const GridOptions grid = grid_options(normalized({}), true, kPhone);
  EXPECT_EQ(grid.resolution.size(), 8u);
  EXPECT_EQ(grid.resolution.back().label, "Auto selon le débit");
  // The labels hold a no-break space between number and unit. An ordinary space looks the same but
  // fails the comparison.
  EXPECT_EQ(labels(grid.scale), (std::vector<std::string>{"100\u00A0% (sans agrandissement)", "90\u00A0%, agrandi à l'écran",
                                                          "75\u00A0%, agrandi à l'écran", "67\u00A0%, agrandi à l'écran",
                                                          "50\u00A0%, agrandi à l'écran"}));
  EXPECT_EQ(labels(grid.fps), (std::vector<std::string>{"Auto (60 au plus)", "30", "60", "90", "120", "144", "240"}));
  EXPECT_EQ(labels(grid.codec), (std::vector<std::string>{"Auto", "H.264", "H.265"}));
  EXPECT_EQ(labels(grid.chroma), (std::vector<std::string>{"4:4:4 si disponible", "4:4:4", "4:2:0"}));
  EXPECT_EQ(labels(grid.ten_bit), (std::vector<std::string>{"8 bits", "10 bits"}));
  EXPECT_EQ(labels(grid.max_mbps),
            (std::vector<std::string>{"Auto (test de débit)", "10\u00A0Mbit/s", "20\u00A0Mbit/s", "30\u00A0Mbit/s", "50\u00A0Mbit/s",
                                      "100\u00A0Mbit/s", "200\u00A0Mbit/s", "300\u00A0Mbit/s"}));
  EXPECT_EQ(labels(grid.priority), (std::vector<std::string>{"Garder la résolution", "Garder la fréquence"}));
}

TEST(StreamGrid, AStoredValueOutsideTheListsIsOfferedLastAndSelected) {
  // None of the three values is in its list. The resolution is added with its own text as label
  // and the bitrate with its unit, while the frame rate is not added, so that list keeps its seven
  // entries.
  const host_profile::Choices stored{.resolution = "2048x1536", .fps = 75, .max_mbps = 40};
  const GridOptions grid = grid_options(stored, true, kPhone);

  EXPECT_EQ(grid.resolution.back(), (Option<std::string>{"2048x1536", "2048x1536"}));
  EXPECT_EQ(selected_label(grid.resolution, stored.resolution), "2048x1536");
  EXPECT_EQ(grid.max_mbps.back(), (Option<uint32_t>{40, "40\u00A0Mbit/s"}));
  EXPECT_EQ(selected_label(grid.max_mbps, stored.max_mbps), "40\u00A0Mbit/s");
  // A frame rate no entry has shows an empty drop-down and stays stored.
  EXPECT_EQ(grid.fps.size(), 7u);
  EXPECT_EQ(selected_label(grid.fps, stored.fps), "");
}

struct CodecCase {
  bool av1;
  int32_t codec;
  size_t entries;
};

TEST(StreamGrid, Av1IsOfferedWithADecoderOrWhenAlreadyStored) {
  // Three codecs are the base. A decoder adds AV1 as the fourth, and so does a stored codec 3 on a
  // device without one, so that the stored choice stays visible.
  for (const CodecCase c : {CodecCase{false, 0, 3}, CodecCase{true, 0, 4}, CodecCase{false, 3, 4}}) {
    const GridOptions grid = grid_options({.resolution = "client", .codec = c.codec}, true, {.av1 = c.av1});
    EXPECT_EQ(grid.codec.size(), c.entries) << "av1 " << c.av1 << ", codec " << c.codec;
    // With three entries there is no AV1 label to check, so the text is compared with itself and
    // passes.
    EXPECT_EQ(grid.codec.size() == 4 ? grid.codec.back().label : "AV1", "AV1");
  }
}

TEST(StreamGrid, NormalisesTheMissingResolutionAndTheOlderPriority) {
  host_profile::Choices choices{.priority = "resolution"};
  normalize_choices(choices);
  EXPECT_EQ(choices.resolution, "client");
  EXPECT_EQ(choices.priority, "");
  const GridOptions grid = grid_options(choices, true, kPhone);
  // Finding the label shows that the rewritten priority is still one of the list's entries.
  EXPECT_EQ(selected_label(grid.priority, choices.priority), "Garder la résolution");

  host_profile::Choices kept{.resolution = "native", .priority = "fps"};
  normalize_choices(kept);
  // The whole struct is compared, so a change to any other field would fail too.
  EXPECT_EQ(kept, (host_profile::Choices{.resolution = "native", .priority = "fps"}));
}

TEST(StreamGrid, AnUnknownScreenOnlyChangesTheClientLabel) {
  const GridOptions grid = grid_options(normalized({}), false, {});
  EXPECT_EQ(grid.resolution.front(), (Option<std::string>{"client", "Cet écran"}));
  EXPECT_EQ(grid.resolution.size(), 7u);
}

TEST(StreamGrid, TwoColumnsFrom380Points) {
  EXPECT_EQ(grid_columns(379), 1);
  // A width just short of the limit must not be rounded up to 380.
  EXPECT_EQ(grid_columns(379.9f), 1);
  EXPECT_EQ(grid_columns(380), 2);
}

}  // namespace
}  // namespace varnel::shell
