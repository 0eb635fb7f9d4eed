// Keeping the screen awake for as long as a stream runs: the stream holds one
// Awake, and however the stream ends, releasing it lets the screen sleep
// again.
#pragma once

namespace varnel::awake {

// Keeps the screen awake (true) or lets it sleep (false). Only the main
// thread may change it: elsewhere nothing changes and a warning is logged.
void set(bool disabled);

class Awake {
 public:
  Awake();
  Awake(const Awake&) = delete;
  Awake& operator=(const Awake&) = delete;
  ~Awake();
};

}  // namespace varnel::awake
