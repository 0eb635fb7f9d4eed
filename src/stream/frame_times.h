// When one main-stream frame passed each step on its way to the screen, on
// the process clock (µs). The frame carries these with it from the moment
// the main thread takes it off the event channel, through the decode
// thread and the pacing queue, to the end of its drawing; a measuring tool
// reads them when the frame is presented. A step not passed stays 0.
#pragma once

#include <cstdint>

namespace varnel::client {

struct FrameTimes {
  // Which whole main frame this is, counted from 1 in the order the network
  // thread posted them (salvaged parts not counted), so a tool that watched
  // the network side can pair its own readings with this frame.
  uint64_t seq = 0;
  uint64_t taken_us = 0;         // the main thread took it off the channel
  uint64_t decode_start_us = 0;  // the decoder got its bytes
  uint64_t decode_end_us = 0;    // the decoder gave its picture back
  uint64_t draw_start_us = 0;    // the window was asked to draw it
  uint64_t draw_end_us = 0;      // the drawing (buffer swap included) returned
};

}  // namespace varnel::client
