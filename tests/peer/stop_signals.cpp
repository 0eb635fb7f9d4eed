/*
 * Checks each signal's current disposition to skip ignored ones, then adds the rest to the calling
 * thread's mask, keeping signals already blocked.
 */
#include "peer/stop_signals.h"

#include <pthread.h>

#include <initializer_list>

namespace varnel::peer {

sigset_t block_stop_signals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (const int sig : {SIGINT, SIGTERM}) {
    struct sigaction found {};
    if (sigaction(sig, nullptr, &found) == 0 && found.sa_handler == SIG_IGN) continue;
    sigaddset(&stops, sig);
  }
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  return stops;
}

}  // namespace varnel::peer
