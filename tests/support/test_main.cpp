// Entry point of every test program: headless SDL drivers unless the caller
// chose others, and the project's leak suppressions, so that running a test
// program by hand behaves as it does under ctest.
#include <cstdlib>

#include <gmock/gmock.h>

extern "C" const char* __lsan_default_options() {
  return "suppressions=" VARNEL_TEST_SUPPRESSIONS;
}

int main(int argc, char** argv) {
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
