// What the main thread sends to the "decode" thread, and what that thread
// gives back, on two unbounded channels per session of the stream window's
// own (the network's event channel carries no picture).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "stream/frame_times.h"
#include "codec/decoded_frame.h"
#include "codec/vt_decoder.h"
#include "core/bytes.h"
#include "core/channel.h"
#include "platform/video_decoder.h"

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

// The result of one decode job, as the decode thread gives it back.
struct DecodeOutcome {
  // A picture, none when the decoder produced none for this unit, or the
  // decoder's error as text.
  std::variant<std::optional<codec::DecodedFrame>, std::string> result;
  uint64_t host_time_us = 0;  // the frame's time on the host's clock, from the job
  double decode_ms = 0.0;
  uint32_t generation = 0;  // the decoder generation the job was meant for
  bool salvaged = false;
  FrameTimes times;  // the job's, with the decode's start and end added
  // What decodes, when this decode changed it (the first picture showed
  // that the hardware did not take the stream, or did after all).
  std::optional<platform::DecoderIdentity> decoder;
};

// Each result is followed by one Wake.
using DecodeResultSender = core::Sender<DecodeOutcome>;
using DecodeResultReceiver = core::Receiver<DecodeOutcome>;

// One main-stream frame through `decoder`, timed, on the decode thread or
// on the main thread when there is none: the frame's times get the decode's
// start and end, and its buffer goes back to the network thread's
// reassembler.
[[nodiscard]] DecodeOutcome decode_frame(codec::VtDecoder& decoder, DecodeJob::Frame frame);

}  // namespace varnel::client
