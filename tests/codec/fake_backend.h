// A decoder back-end that records what the decoder front asks of it, so the
// parameter-set handling can be checked call by call without a real codec.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/bytes.h"
#include "platform/video_decoder.h"

namespace varnel::codec::fake {

// A format as the front asked for it. Its sets are copies and its id is the number that the
// journal lines use.
struct FakeFormat final : platform::VideoFormat {
  int id = 0;
  platform::VideoCodec codec{};
  std::vector<core::Bytes> sets;
  uint32_t width = 0;
  uint32_t height = 0;
};

// What happened, in order; the tests compare these lines.
struct Journal {
  std::vector<std::string> lines;
  // Raised just before a format gets its id, so ids start at 1, and a failed or empty format uses
  // none up.
  int formats = 0;
  std::string last_format_size;  // "WxH" given to the last format made
  int sessions = 0;
};

inline std::string hex(core::ByteView bytes) { return fmt::format("{:02X}", fmt::join(bytes, "")); }

// Formats 1 with sets 67 42 and 68 CE as "format 1 [6742 68CE]". The size is left out; it goes to
// last_format_size instead.
inline std::string describe(const FakeFormat& f) {
  std::vector<std::string> sets;
  for (const auto& s : f.sets) sets.push_back(hex(s));
  return fmt::format("format {} [{}]", f.id, fmt::join(sets, " "));
}

// When the session goes on with a new format.
enum class Accept { Never, SameFirstSet, Always };

// The answers a test chooses in advance. The back-end and its sessions share one Script, so a
// change reaches sessions that are already open.
struct Script {
  bool av1_decodable = true;
  // Stays in force until the test clears it, unlike session_failure, and wins over empty_format.
  std::optional<platform::VideoCallFailure> format_failure;
  // make_format then reports success but hands back a null pointer.
  bool empty_format = false;
  std::optional<int32_t> session_failure;  // next open_session fails once
  Accept accept = Accept::SameFirstSet;
  // What the back-end expects before a session, and what its sessions say
  // (read at every call, so a test can change them mid-session).
  platform::DecoderIdentity expected{"fake-hw", true};
  std::optional<bool> hardware = false;
  std::string session_name = "fake-sw";
  // The next decode's answer, once; a 4x2 picture otherwise.
  std::optional<platform::VideoCallFailure> decode_call_failure;
  // Looked at only when decode_call_failure is empty. With both set, the next decode fails and the
  // one after it gives this output.
  std::optional<platform::DecodeOutput> decode_output;
};

class FakeSession final : public platform::VideoDecodeSession {
 public:
  // The format needs at least one set, because front() on an empty vector is undefined. The first
  // set is copied, so the session does not depend on the format staying alive.
  FakeSession(std::shared_ptr<Journal> journal, std::shared_ptr<Script> script, int id, const FakeFormat& opened)
      : journal_(std::move(journal)), script_(std::move(script)), id_(id), first_set_(opened.sets.front()) {}
  // Written on destruction, so the journal shows whether an old session went away before or after
  // a new one was opened.
  ~FakeSession() override { journal_->lines.push_back(fmt::format("close session {}", id_)); }

  bool can_accept(const platform::VideoFormat& format) const override {
    // Casting to a reference throws std::bad_cast for a format that is not a FakeFormat.
    const auto& f = dynamic_cast<const FakeFormat&>(format);
    // Under SameFirstSet, a session opened with sets 6742 and 68CE accepts 6742 and 68FF, but
    // refuses 6743 and 68CE.
    bool yes = script_->accept == Accept::Always ||
               (script_->accept == Accept::SameFirstSet && f.sets.front() == first_set_);
    journal_->lines.push_back(fmt::format("session {} {} format {}", id_, yes ? "accepts" : "refuses", f.id));
    return yes;
  }

  std::optional<bool> hardware() const override { return script_->hardware; }
  std::string_view name() const override { return script_->session_name; }

  std::expected<platform::DecodeOutput, platform::VideoCallFailure> decode(const platform::VideoFormat& format,
                                                                           core::ByteView sample) override {
    const auto& f = dynamic_cast<const FakeFormat&>(format);
    // Logged before the scripted answers are read, so a failing decode leaves a line too.
    journal_->lines.push_back(fmt::format("session {} decodes {} with format {}", id_, hex(sample), f.id));
    // The exchange takes the value and clears it in one step, which makes the failure happen once.
    if (auto failure = std::exchange(script_->decode_call_failure, std::nullopt)) return std::unexpected(*failure);
    if (auto output = std::exchange(script_->decode_output, std::nullopt)) return *output;
    return platform::PixelBuffer::allocate(4, 2);
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<Script> script_;
  int id_;
  core::Bytes first_set_;
};

class FakeBackend final : public platform::VideoDecoderBackend {
 public:
  // Shared with every session, which can therefore still log its closing after the back-end is
  // gone.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<Script> script = std::make_shared<Script>();

  bool can_decode(platform::VideoCodec codec) override {
    journal->lines.push_back("can_decode");
    return codec != platform::VideoCodec::Av1 || script->av1_decodable;
  }

  platform::DecoderIdentity identity(platform::VideoCodec) override { return script->expected; }

  // Its own words, so that a test sees the front take them.
  std::string_view call_name(platform::VideoCall call) const override {
    using platform::VideoCall;
    switch (call) {
      case VideoCall::FormatDescription: return "";
      case VideoCall::FormatData: return "fake_data";
      case VideoCall::FormatAtomName: return "fake_atom";
      case VideoCall::SessionCreate: return "fake_open";
      case VideoCall::SampleWrap: return "fake_wrap";
      case VideoCall::SampleReady: return "fake_ready";
      case VideoCall::DecodeFrame: return "fake_decode";
    }
    return "";
  }
  std::string_view status_name() const override { return "FAKESTATUS"; }

  std::expected<std::shared_ptr<const platform::VideoFormat>, platform::VideoCallFailure> make_format(
      platform::VideoCodec codec, std::span<const core::Bytes> sets, uint32_t width, uint32_t height) override {
    if (script->format_failure) {
      journal->lines.push_back("format fails");
      return std::unexpected(*script->format_failure);
    }
    if (script->empty_format) {
      journal->lines.push_back("format empty");
      return std::shared_ptr<const platform::VideoFormat>();
    }
    auto f = std::make_shared<FakeFormat>();
    f->id = ++journal->formats;
    f->codec = codec;
    // Copies the bytes, so the caller's span has to last only for this call.
    f->sets.assign(sets.begin(), sets.end());
    f->width = width;
    f->height = height;
    journal->last_format_size = fmt::format("{}x{}", width, height);
    journal->lines.push_back(describe(*f));
    return f;
  }

  std::expected<std::unique_ptr<platform::VideoDecodeSession>, int32_t> open_session(
      const platform::VideoFormat& format) override {
    const auto& f = dynamic_cast<const FakeFormat&>(format);
    // Takes the failure and clears it, so a second attempt succeeds. A failed attempt gets no
    // session number: if the first open fails, the next one is still session 1.
    if (auto status = std::exchange(script->session_failure, std::nullopt)) {
      journal->lines.push_back(fmt::format("open session for format {} fails", f.id));
      return std::unexpected(*status);
    }
    int id = ++journal->sessions;
    journal->lines.push_back(fmt::format("open session {} for format {}", id, f.id));
    return std::make_unique<FakeSession>(journal, script, id, f);
  }
};

}  // namespace varnel::codec::fake
