// What the "net" and "decode" threads send to the main thread during a
// stream, on one unbounded channel per session; every send is followed by
// one Wake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "stream/frame_times.h"
#include "codec/decoded_frame.h"
#include "core/channel.h"
#include "input/cursor.h"
#include "platform/video_decoder.h"
#include "proto/control.h"
#include "transport/video/assembled_frame.h"

namespace varnel::client {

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

struct NetEvent {
  // The host describes a stream (stream id 0: the main display; others: extra displays).
  struct Config {
    proto::control::StreamConfig config;
  };
  // The host's displays.
  struct Displays {
    proto::control::DisplayList list;
  };
  // The host's hardware and the account it runs under.
  struct Host {
    proto::control::HostInfo info;
  };
  // Models the host can relay, and the selected one.
  struct BotModels {
    proto::control::BotModels models;
  };
  // A text field on the host gained (true) or lost (false) the focus.
  struct TextFocus {
    bool editing = false;
  };
  // A cursor shape or visibility change.
  struct Cursor {
    input::cursor::CursorMessage message;
  };
  // One complete (or salvaged) access unit, with its stream id.
  struct Frame {
    transport::video::AssembledFrame frame;
  };
  // The result of one decode job.
  struct Decoded {
    DecodeOutcome outcome;
  };
  // The session ended; the text says why.
  struct Closed {
    std::string reason;
  };

  using Value = std::variant<Config, Displays, Host, BotModels, TextFocus, Cursor, Frame, Decoded, Closed>;
  Value value;
};

using NetEventSender = core::Sender<NetEvent>;
using NetEventReceiver = core::Receiver<NetEvent>;

}  // namespace varnel::client
