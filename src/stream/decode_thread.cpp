/*
 * Decodes video frames one at a time on a detached thread and hands back timed outcomes. The
 * worker's loop takes a job, which either swaps the decoder or is a frame to decode; an outcome
 * goes to the result channel and the main loop is then woken. The decoder and its generation
 * belong to the worker alone, so they need no lock, and the channels carry everything else across.
 */
#include "stream/decode_thread.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "core/clock.h"
#include "core/thread_name.h"
#include "transport/video/unit_buffers.h"

namespace varnel::client {

DecodeOutcome decode_frame(codec::VtDecoder& decoder, DecodeJob::Frame frame) {
  FrameTimes times = frame.times;
  times.decode_start_us = core::now_us();
  const auto start = std::chrono::steady_clock::now();
  // Compared again after the decode, so the outcome names a decoder only when this call changed
  // it, for instance 0 before and 1 after.
  const uint32_t identity_changes = decoder.identity_changes();
  codec::DecodeResult result = decoder.decode(frame.data);
  const double decode_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  times.decode_end_us = core::now_us();
  // Given back only once decode has returned, since decode reads this buffer; a failed decode
  // gives it back too.
  transport::video::unit_buffers().give(std::move(frame.data));

  DecodeOutcome outcome;
  if (result)
    outcome.result = std::move(*result);
  else
    outcome.result = result.error().display();
  outcome.host_time_us = frame.host_time_us;
  outcome.decode_ms = decode_ms;
  outcome.generation = frame.generation;
  outcome.salvaged = frame.salvaged;
  outcome.times = times;
  if (decoder.identity_changes() != identity_changes) outcome.decoder = decoder.identity();
  return outcome;
}

DecodeWorker::DecodeWorker(DecodeJobReceiver jobs, DecodeResultSender results, LoopProxy proxy)
    : jobs_(std::move(jobs)), results_(std::move(results)), proxy_(std::move(proxy)) {}

void DecodeWorker::run() {
  while (true) {
    auto job = jobs_.recv();
    if (!job) return;  // every sender is gone: the session's App was released
    if (!handle(std::move(*job))) return;
  }
}

bool DecodeWorker::handle(DecodeJob job) {
  if (auto* replace = std::get_if<DecodeJob::Decoder>(&job.value)) {
    // The old decoder's platform session goes with it.
    decoder_ = std::move(replace->decoder);
    generation_ = replace->generation;
    return true;
  }
  auto& frame = std::get<DecodeJob::Frame>(job.value);
  // With generation_ at 4, a frame marked 3 ends here: no outcome, no wake, and the thread carries
  // on.
  if (!decoder_ || frame.generation != generation_) return true;

  // The outcome must be in the channel before the wake, or the woken loop could find nothing to
  // take.
  if (!results_.send(decode_frame(*decoder_, std::move(frame)))) return false;
  proxy_.wake();
  return true;
}

core::Result<void> spawn_decode_thread(DecodeJobReceiver jobs, DecodeResultSender results, LoopProxy proxy) {
  try {
    // The worker moves into the closure, so its channel ends and its decoder live exactly as long
    // as the thread's function object.
    std::thread thread([worker = DecodeWorker(std::move(jobs), std::move(results), std::move(proxy))]() mutable {
      core::name_this_thread("decode");
      worker.run();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return core::fail("{}", e.what());
  }
  return {};
}

}  // namespace varnel::client
