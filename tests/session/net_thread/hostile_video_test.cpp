// A host that declares video frames far larger than what it sends: whatever
// it declares, the network thread's reassembly holds no more than its bound
// and the host's real stream goes on.
#include "peer/fragmenter.h"
#include "proto/video_header.h"
#include "session_fixture.h"
#include "transport/video/partial.h"

namespace varnel::client::session_test {
namespace {

using proto::wire::VideoFragmentHeader;
using transport::video::kMaxHeldBytes;
using transport::video::kMaxPartBytes;

// One data shard of about 1 KB of a frame whose single part declares
// 128 MiB: without a bound on what the reassembler holds, each such
// fragment makes it hold 128 MiB more.
core::Bytes hostile_fragment(uint32_t frame_id) {
  VideoFragmentHeader h;
  h.frame_id = frame_id;
  h.size = kMaxPartBytes;
  h.shard_len = 1024;
  h.block_count = 2048;
  h.block_index = 2047;
  h.k = 64;
  h.shard_index = 63;
  return peer::raw_fragment(h, core::Bytes(1024, 0x5C));
}

class HostileVideo : public SessionTest {};

TEST_F(HostileVideo, DeclaredSizesHoldNoMoreThanTheBoundAndTheStreamGoesOn) {
  peer::FullHostConfig config;
  config.audio = false;
  start_host(std::move(config));
  open();
  ASSERT_TRUE(next<NetEvent::Config>()) << seen_text() << output();
  auto before = next<NetEvent::Frame>();
  ASSERT_TRUE(before) << seen_text();

  // Eight such fragments, of frames far ahead of the host's own, then a
  // text focus change: once it is posted, the thread has taken them all.
  for (uint32_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(host_->host().send_payload(hostile_fragment(before->frame.frame_id + 100'000 + i)));
  }
  host_->set_text_focus(true);
  ASSERT_TRUE(next<NetEvent::TextFocus>(20s)) << seen_text();
  const uint64_t peak = net_->counters.reassembly_peak_bytes.load();
  EXPECT_GE(peak, kMaxPartBytes) << "the fragments did reach the reassembler";
  EXPECT_LE(peak, kMaxHeldBytes);

  // Frames of the host's stream still arrive whole.
  seen_.clear();
  std::optional<NetEvent::Frame> after;
  while ((after = next<NetEvent::Frame>(10s))) {
    if (!after->frame.salvaged && after->frame.frame_id > before->frame.frame_id + 5) break;
  }
  ASSERT_TRUE(after) << seen_text();
  EXPECT_LE(net_->counters.reassembly_peak_bytes.load(), kMaxHeldBytes);
}

}  // namespace
}  // namespace varnel::client::session_test
