#include "shell/frame.h"

namespace varnel::shell {

void frame(Shell& shell) { (void)shell; }

}  // namespace varnel::shell
