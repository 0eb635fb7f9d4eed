// The environment a program of the build runs in from a test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace varnel::test_support {

// `home` for its data, headless, no proxy between it and the test's
// servers, and no leak check: the system's OpenGL driver is unloaded at the
// end, which a leak check cannot tell from a leak of ours (the tests that
// run the shell in their own process check the same code, the driver
// loaded). `more` are added.
inline std::vector<std::string> program_env(const std::filesystem::path& home, std::vector<std::string> more = {}) {
  std::vector<std::string> env{"HOME=" + home.string(),   "XDG_DATA_HOME=" + (home / "xdg").string(),
                               "SDL_VIDEODRIVER=offscreen", "SDL_AUDIODRIVER=dummy",
                               "LIBGL_ALWAYS_SOFTWARE=1",   "ASAN_OPTIONS=detect_leaks=0",
                               "no_proxy=*",                "NO_PROXY=*"};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

}  // namespace varnel::test_support
