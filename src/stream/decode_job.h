// What the main thread sends to the "decode" thread, on one unbounded
// channel per session.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "stream/frame_times.h"
#include "codec/vt_decoder.h"
#include "core/bytes.h"
#include "core/channel.h"

namespace varnel::client {

struct DecodeJob {
  // Replaces the thread's decoder; frames of older generations are skipped.
  struct Decoder {
    std::unique_ptr<codec::VtDecoder> decoder;
    uint32_t generation = 0;
  };
  // One main-stream frame to decode.
  struct Frame {
    core::Bytes data;
    uint64_t host_time_us = 0;
    bool salvaged = false;
    uint32_t generation = 0;  // the decoder generation it was meant for
    FrameTimes times;
  };

  std::variant<Decoder, Frame> value;
};

using DecodeJobSender = core::Sender<DecodeJob>;
using DecodeJobReceiver = core::Receiver<DecodeJob>;

}  // namespace varnel::client
