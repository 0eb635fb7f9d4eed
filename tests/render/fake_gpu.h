// A GPU device that draws nothing and remembers everything: which surface
// states it answered, how it was configured, which textures it made, and
// for every draw the pass, the pipeline, what the bind group reads, the
// viewport and the uniform bytes at that moment. The overlay renderer writes
// into the same journal, so tests read the order of events.
#pragma once

#include <imgui.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "platform/gpu.h"

namespace varnel::render::gpu::testing {

namespace pg = platform::gpu;

// Pixels are not kept, apart from row 0 of the last write. Draws and passes refer to a texture as
// label#number, so two textures with the same label stay distinguishable after a resize or a
// re-creation.
struct FakeTexture final : pg::Texture {
  std::string label;
  uint32_t w = 0;
  uint32_t h = 0;
  bool render_target = false;
  int number = 0;            // order of creation, from 1
  int writes = 0;            // write_texture calls
  std::vector<uint8_t> first_row;  // bytes of row 0 at the last write
  uint32_t width() const override { return w; }
  uint32_t height() const override { return h; }
};

struct FakeBuffer final : pg::Buffer {
  std::string label;
  std::vector<uint8_t> data;
  size_t size() const override { return data.size(); }
};

struct FakeSampler final : pg::Sampler {};

struct FakePipeline final : pg::Pipeline {
  std::string label;
};

// Both pointers are borrowed, so the texture and buffer must outlive each draw made with this
// group. The uniform bytes are looked up at draw time, which means a write_buffer after the
// group's creation still shows in the next draw.
struct FakeBindGroup final : pg::BindGroup {
  std::string label;
  const FakeTexture* texture = nullptr;
  const FakeBuffer* uniforms = nullptr;
};

struct FakeDraw {
  std::string pass;       // the pass's label
  std::string target;     // "surface" or the target texture's label and number
  std::string pipeline;
  std::string reads;  // label#number of the texture read, "" for none
  pg::Viewport viewport;
  std::vector<uint8_t> uniforms;  // the bound buffer's bytes when drawn
};

struct Journal {
  std::vector<std::string> events;
};

// Reads consecutive little-endian 32-bit values and ignores a tail shorter than four bytes: 10
// bytes give 2 floats, an empty vector gives none.
inline std::vector<float> floats_of(const std::vector<uint8_t>& bytes) {
  std::vector<float> out;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t bits = core::load_u32le(&bytes[i]);
    // The bits go through memcpy because reading a float through a cast integer pointer would
    // break C++'s aliasing rules.
    float v;
    std::memcpy(&v, &bits, 4);
    out.push_back(v);
  }
  return out;
}

class FakeOverlay final : public pg::OverlayRenderer {
 public:
  // Sharing the pointer puts overlay events between the device's own in true order, and keeps the
  // journal alive even if the overlay outlives the device.
  explicit FakeOverlay(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void set_texture(uint64_t id, const pg::OverlayImage& image) override {
    journal_->events.push_back("overlay set " + std::to_string(id) + " " + std::to_string(image.width) + "x" +
                               std::to_string(image.height));
  }
  void free_texture(uint64_t id) override { journal_->events.push_back("overlay free " + std::to_string(id)); }
  void draw(std::span<ImDrawList* const> lists, const ImVec2&, const pg::ScreenDescriptor& screen) override {
    // to_string writes six decimals and substr keeps four characters, cutting rather than
    // rounding: 1.25 becomes "1.25", 1.5 becomes "1.50" and 1.999 becomes "1.99".
    journal_->events.push_back("overlay draw " + std::to_string(lists.size()) + " lists at " +
                               std::to_string(screen.pixels_per_point).substr(0, 4) + " ppp");
  }

 private:
  std::shared_ptr<Journal> journal_;
};

class FakeDevice final : public pg::Device {
 public:
  FakeDevice(uint32_t width, uint32_t height) : width_(width), height_(height) {}

  // Surface answers for the next acquires; Success once they run out.
  std::deque<pg::AcquireState> answers;
  pg::SurfaceCaps caps{{pg::PixelFormat::Bgra8UnormSrgb, pg::PixelFormat::Bgra8Unorm},
                       {pg::PresentMode::Fifo, pg::PresentMode::Immediate}};
  std::vector<pg::SurfaceConfig> configured;
  std::vector<FakeDraw> draws;
  // A copy of the facts, not a pointer: the caller owns the textures and may destroy them long
  // before a test looks at this list.
  struct Made {
    std::string label;
    uint32_t width = 0;
    uint32_t height = 0;
  };
  std::vector<Made> made;  // every texture made, in order (number = index + 1)
  int presents = 0;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();

  pg::AdapterInfo info() const override { return {"fake", "none"}; }
  pg::SurfaceCaps surface_caps() const override { return caps; }
  std::pair<uint32_t, uint32_t> window_size() const override { return {width_, height_}; }
  // Recorded without effect on the device: window_size and the viewport of a surface pass follow
  // set_window_size, not the configuration given here.
  void configure(const pg::SurfaceConfig& config) override {
    configured.push_back(config);
    journal->events.push_back("configure");
  }
  pg::ZeroCopySupport zero_copy() const override { return {false, -1, "lecture directe (faux GPU)"}; }

  std::unique_ptr<pg::Texture> create_texture(const pg::TextureDesc& desc) override {
    auto t = std::make_unique<FakeTexture>();
    t->label = std::string(desc.label);
    t->w = desc.width;
    t->h = desc.height;
    t->render_target = desc.render_target;
    made.push_back({t->label, t->w, t->h});
    // Taken after the push, so the first texture gets 1 and made[number - 1] is its entry. The
    // class removes no entries, so a number is not given out twice.
    t->number = int(made.size());
    journal->events.push_back("texture " + t->label + " " + std::to_string(t->w) + "x" + std::to_string(t->h));
    return t;
  }
  // The two size arguments are ignored because row 0 starts at data whatever the stride. The
  // caller must supply at least width × 4 bytes; padding after them is not recorded.
  void write_texture(pg::Texture& texture, const uint8_t* data, size_t, size_t) override {
    auto& t = static_cast<FakeTexture&>(texture);
    ++t.writes;
    t.first_row.assign(data, data + size_t{t.w} * 4);
  }
  std::unique_ptr<pg::Buffer> create_uniform_buffer(std::string_view label, size_t size) override {
    auto b = std::make_unique<FakeBuffer>();
    b->label = std::string(label);
    // Bytes never written read as 0 in a recorded draw.
    b->data.assign(size, 0);
    return b;
  }
  void write_buffer(pg::Buffer& buffer, size_t offset, std::span<const uint8_t> bytes) override {
    auto& b = static_cast<FakeBuffer&>(buffer);
    // The buffer does not grow, so offset plus the span's length must fit the size given at
    // creation.
    std::copy(bytes.begin(), bytes.end(), b.data.begin() + ptrdiff_t(offset));
  }
  std::unique_ptr<pg::Sampler> create_sampler(const pg::SamplerDesc&) override {
    return std::make_unique<FakeSampler>();
  }
  std::expected<std::unique_ptr<pg::Pipeline>, std::string> create_pipeline(const pg::PipelineDesc& desc) override {
    auto p = std::make_unique<FakePipeline>();
    p->label = std::string(desc.label);
    return p;
  }
  std::unique_ptr<pg::BindGroup> create_bind_group(const pg::BindGroupDesc& desc) override {
    auto g = std::make_unique<FakeBindGroup>();
    g->label = std::string(desc.label);
    g->texture = static_cast<const FakeTexture*>(desc.texture);
    g->uniforms = static_cast<const FakeBuffer*>(desc.uniforms);
    return g;
  }
  std::expected<std::unique_ptr<pg::OverlayRenderer>, std::string> create_overlay_renderer(pg::PixelFormat) override {
    return std::make_unique<FakeOverlay>(journal);
  }

  pg::AcquireState acquire() override {
    // Each acquire uses up one queued answer, and the result is journalled whatever it is. With
    // answers {A, B}, the third acquire gives Success.
    pg::AcquireState state = pg::AcquireState::Success;
    if (!answers.empty()) {
      state = answers.front();
      answers.pop_front();
    }
    journal->events.push_back("acquire " + std::string(pg::name_of(state)));
    return state;
  }
  // Sets the pass state that later draws copy. Since end_pass does nothing, the state lasts until
  // the next begin_pass.
  void begin_pass(const pg::PassDesc& desc) override {
    pass_ = std::string(desc.label);
    if (desc.target) {
      const auto* t = static_cast<const FakeTexture*>(desc.target);
      target_ = t->label + "#" + std::to_string(t->number);
    } else {
      target_ = "surface";
    }
    // Each pass starts with a viewport covering its whole target, so one set during an earlier
    // pass does not carry over.
    viewport_ = {0, 0, int32_t(desc.target ? desc.target->width() : width_),
                 int32_t(desc.target ? desc.target->height() : height_)};
    journal->events.push_back("pass " + pass_ + " into " + target_);
  }
  void set_viewport(const pg::Viewport& viewport) override { viewport_ = viewport; }
  void draw(const pg::Pipeline& pipeline, const pg::BindGroup& group, uint32_t) override {
    const auto& p = static_cast<const FakePipeline&>(pipeline);
    const auto& g = static_cast<const FakeBindGroup&>(group);
    std::string reads = g.texture ? g.texture->label + "#" + std::to_string(g.texture->number) : std::string();
    // Everything is copied, the uniform bytes included, so later writes to the same buffer leave
    // earlier records unchanged. A group without uniforms records an empty vector.
    draws.push_back(
        FakeDraw{pass_, target_, p.label, reads, viewport_, g.uniforms ? g.uniforms->data : std::vector<uint8_t>{}});
    journal->events.push_back("draw " + p.label + (reads.empty() ? "" : " reads " + reads));
  }
  void end_pass() override {}
  void present() override {
    ++presents;
    journal->events.push_back("present");
  }
  uint64_t textures_created() const override { return made.size(); }

  // Takes effect at the next window_size or begin_pass; a pass already begun keeps the viewport it
  // started with.
  void set_window_size(uint32_t width, uint32_t height) {
    width_ = width;
    height_ = height;
  }

 private:
  uint32_t width_;
  uint32_t height_;
  std::string pass_;
  std::string target_;
  pg::Viewport viewport_;
};

}  // namespace varnel::render::gpu::testing
