// The desktop's handler of "varnel:" links: passes the sign-in's callback
// link to the client waiting for it.
#include <cstdio>
#include <cstdlib>

#include "platform/process.h"
#include "platform/sso_callback.h"

int main(int argc, char** argv) {
  varnel::platform::ignore_broken_pipes();
  if (argc != 2) {
    std::fprintf(stderr, "usage : %s varnel:…\n", argc > 0 ? argv[0] : "varnel-lien");
    return EXIT_FAILURE;
  }
  if (auto passed = varnel::platform::pass_sso_callback(argv[1]); !passed) {
    std::fprintf(stderr, "%s\n", passed.error().one_line().c_str());
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
