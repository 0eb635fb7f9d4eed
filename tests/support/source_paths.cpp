// The one file of the tests compiled with folders of the clone in it.
#include "support/source_paths.h"

// Read by LeakSanitizer at start, so that running a test program by hand uses
// the project's suppressions as ctest does.
extern "C" const char* __lsan_default_options() {
  return "suppressions=" VARNEL_TEST_SUPPRESSIONS;
}

namespace varnel::test_support {

std::string vectors_dir() { return VARNEL_VECTORS_DIR; }

std::string lsan_suppressions() { return VARNEL_TEST_SUPPRESSIONS; }

}  // namespace varnel::test_support
