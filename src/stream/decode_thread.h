// The "decode" thread of a session: decodes the main display's video off
// the main thread, so that presentation and input never wait on the
// decoder. The main thread feeds it DecodeJobs; every decode goes back as a
// DecodeOutcome on the stream's result channel, followed by one Wake.
//
// Decoder generations keep configurations apart: each new main-stream
// configuration comes with a new decoder and a new generation, and a frame
// meant for another generation is dropped here rather than given to a
// decoder that was not made for it.
#pragma once

#include <cstdint>
#include <memory>

#include "stream/decode_job.h"
#include "session/wake.h"
#include "codec/vt_decoder.h"
#include "core/error.h"

namespace varnel::client {

// The thread's state; it lives on the thread and nowhere else.
class DecodeWorker {
 public:
  DecodeWorker(DecodeJobReceiver jobs, DecodeResultSender results, LoopProxy proxy);

  // Takes jobs until the job channel closes or a result cannot be
  // delivered (the main thread's receiver is gone).
  void run();

  // One job; false once the thread must end.
  [[nodiscard]] bool handle(DecodeJob job);

 private:
  DecodeJobReceiver jobs_;
  DecodeResultSender results_;
  LoopProxy proxy_;
  std::unique_ptr<codec::VtDecoder> decoder_;  // none until the first Decoder job
  uint32_t generation_ = 0;
};

// Starts the detached thread "decode". On failure the error is the system's
// and the job receiver is released with the attempt, so the sender side
// sees a closed channel.
[[nodiscard]] core::Result<void> spawn_decode_thread(DecodeJobReceiver jobs, DecodeResultSender results,
                                                     LoopProxy proxy);

}  // namespace varnel::client
