// Entry point of every test program: headless SDL drivers unless the caller
// chose others, so that running a test program by hand behaves as it does
// under ctest (the leak suppressions are in support/source_paths.cpp).
#include <cstdlib>

#include <gmock/gmock.h>

int main(int argc, char** argv) {
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
