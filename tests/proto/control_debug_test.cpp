// The console form of a configuration request, and where the protobuf
// library's own log lines end up.
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "core/log.h"
#include "proto/control.h"

namespace varnel::proto::control {
namespace {

// Compares debug_form's text for a ConfigRequest with an exact expected string, and checks that a
// warning raised inside protobuf reaches the "proto" logger. The first part runs a table whose
// entries each fill a fresh request. The second hangs a temporary sink on the shared logger,
// encodes a message with a bad string and searches the captured text.
struct DebugCase {
  const char* name;
  void (*fill)(ConfigRequest&);
  const char* shown;
};

// An absent field shows as None and a present one as Some(value), even when the value is 0 or
// false. A codec number without a name shows as the bare number.
const DebugCase kDebugCases[] = {
    {"nothing present", [](ConfigRequest&) {},
     "ConfigRequest { width: None, height: None, fps: None, codec: None, max_bitrate_kbps: None, display: None, "
     "adaptive: None, chroma444: None, client: None, ten_bit: None, priority: None }"},
    {"chroma444 present and false", [](ConfigRequest& r) { r.set_chroma444(false); },
     "ConfigRequest { width: None, height: None, fps: None, codec: None, max_bitrate_kbps: None, display: None, "
     "adaptive: None, chroma444: Some(false), client: None, ten_bit: None, priority: None }"},
    {"a codec outside the enumeration", [](ConfigRequest& r) { r.set_codec(static_cast<Codec>(7)); },
     "ConfigRequest { width: None, height: None, fps: None, codec: Some(7), max_bitrate_kbps: None, display: None, "
     "adaptive: None, chroma444: None, client: None, ten_bit: None, priority: None }"},
    {"the client's screen",
     [](ConfigRequest& r) {
       r.set_width(2732);
       r.set_height(2048);
       r.set_adaptive(true);
       ClientDisplay* d = r.mutable_client();
       d->set_width(2732);
       d->set_height(2048);
       // hdr is left unset here, yet the expected text has "hdr: false": the fields of
       // ClientDisplay show their plain value, without Some or None.
       d->set_refresh_hz(120);
     },
     "ConfigRequest { width: Some(2732), height: Some(2048), fps: None, codec: None, max_bitrate_kbps: None, "
     "display: None, adaptive: Some(true), chroma444: None, client: Some(ClientDisplay { width: 2732, height: 2048, "
     "refresh_hz: 120, hdr: false }), ten_bit: None, priority: None }"},
    {"every field, the codec by its name",
     [](ConfigRequest& r) {
       r.set_width(0);
       r.set_height(0);
       r.set_fps(60);
       r.set_codec(H265);
       r.set_max_bitrate_kbps(0);
       r.set_display("\\\\.\\DISPLAY2 \"gauche\"");
       r.set_adaptive(false);
       r.set_chroma444(true);
       // Calling the mutable accessor is enough to make the record present, with all its fields at
       // zero.
       r.mutable_client();
       r.set_ten_bit(true);
       r.set_priority(1);
     },
     "ConfigRequest { width: Some(0), height: Some(0), fps: Some(60), codec: Some(H265), max_bitrate_kbps: Some(0), "
     "display: Some(\"\\\\\\\\.\\\\DISPLAY2 \\\"gauche\\\"\"), adaptive: Some(false), chroma444: Some(true), "
     "client: Some(ClientDisplay { width: 0, height: 0, refresh_hz: 0, hdr: false }), ten_bit: Some(true), "
     "priority: Some(1) }"},
    {"the automatic codec, present", [](ConfigRequest& r) { r.set_codec(Unspecified); },
     "ConfigRequest { width: None, height: None, fps: None, codec: Some(Unspecified), max_bitrate_kbps: None, "
     "display: None, adaptive: None, chroma444: None, client: None, ten_bit: None, priority: None }"},
};

TEST(ConfigRequestDebugForm, ShowsEveryFieldInNumberOrder) {
  for (const auto& c : kDebugCases) {
    ConfigRequest request;
    c.fill(request);
    EXPECT_EQ(debug_form(request), c.shown) << c.name;
  }
}

// Captures what the module logger writes while it lives.
class ProtoLogCapture {
 public:
  ProtoLogCapture() : logger_(core::logger("proto")) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    // The logger is shared, so the sink is added beside those already there and they keep
    // receiving the same lines.
    logger_->sinks().push_back(sink_);
  }
  // The sink writes into out_, which dies with this object while the logger may live on. It has to
  // leave the logger's list before the members are destroyed.
  ~ProtoLogCapture() { std::erase(logger_->sinks(), sink_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::sink_ptr sink_;
};

TEST(ProtoLogging, TheLibrarysComplaintsGoToTheProtoLogger) {
  ProtoLogCapture capture;
  ControlMessage m;
  // The byte 0xFF occurs nowhere in valid UTF-8, so a string field holding it draws the library's
  // complaint.
  m.mutable_close()->set_message("\xFF");
  (void)encode(m);  // the library warns about the invalid UTF-8 it is asked to write
  EXPECT_NE(capture.text().find("libprotobuf"), std::string::npos) << capture.text();
  // The field's full name shows that the captured line is about this very message.
  EXPECT_NE(capture.text().find("varnel.proto.control.Close.message"), std::string::npos) << capture.text();
}

}  // namespace
}  // namespace varnel::proto::control
