// Files beside the tests that they read. Where they lie is compiled into one
// small file of its own (support/source_paths.cpp), so the tests' own compile
// commands name no folder of the clone, and a compile cache one clone filled
// serves another.
#pragma once

#include <string>

namespace varnel::test_support {

// Known answers from outside this code base (tests/vectors); read them
// through known_answers.h.
std::string vectors_dir();

// The project's LeakSanitizer suppressions (tests/lsan.supp).
std::string lsan_suppressions();

}  // namespace varnel::test_support
