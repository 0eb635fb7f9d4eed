// What the "net" thread sends to the main thread during a stream, on one
// unbounded channel per session; every send is followed by one Wake.
#pragma once

#include <string>
#include <variant>

#include "core/channel.h"
#include "input/cursor.h"
#include "proto/control.h"
#include "transport/video/assembled_frame.h"

namespace varnel::client {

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
  // The session ended; the text says why.
  struct Closed {
    std::string reason;
  };

  using Value = std::variant<Config, Displays, Host, BotModels, TextFocus, Cursor, Frame, Closed>;
  Value value;
};

using NetEventSender = core::Sender<NetEvent>;
using NetEventReceiver = core::Receiver<NetEvent>;

}  // namespace varnel::client
