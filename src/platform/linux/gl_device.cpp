/*
 * Draws into an SDL window or into textures through OpenGL 3.3 core, behind the platform's gpu
 * interface. Opening a device takes the window's existing context or creates one, and the
 * textures, buffers, samplers and pipelines made from it share ownership of that context, so it
 * outlives the last of them. A frame runs acquire, begin_pass, set_viewport and draw, end_pass,
 * then present; acquire records the drawable size that the later steps use, and present queues a
 * fence that a later acquire waits on. Bind groups hold bare GL names and own nothing.
 */
#include "platform/linux/gl_device.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/log.h"
#include "platform/linux/gl_context.h"
#include "platform/linux/sdl_window.h"
#include "platform/main_thread.h"

namespace varnel::platform::gl {

namespace {

// The window layer's own text when a window cannot be reached from here.
constexpr const char* kHandleUnavailable = "the underlying handle is not available";

// How long acquire waits for a frame in flight before giving up on this one.
constexpr GLuint64 kFenceWaitNs = 1'000'000'000;

std::shared_ptr<spdlog::logger> log() { return core::logger("render"); }

// The sRGB variants make the sampler convert texels to linear when a shader reads them. Channel
// order does not matter here; it is only a property of the uploaded bytes, which external_format
// describes.
GLenum internal_format(gpu::PixelFormat format) {
  return gpu::is_srgb(format) ? GL_SRGB8_ALPHA8 : GL_RGBA8;
}

GLenum external_format(gpu::PixelFormat format) {
  switch (format) {
    case gpu::PixelFormat::Bgra8Unorm:
    case gpu::PixelFormat::Bgra8UnormSrgb: return GL_BGRA;
    default: return GL_RGBA;
  }
}

// A texture that owns its GL name and, once it has been a render target, a framebuffer. The
// constructor expects the context to be current already, which create_texture sees to; the
// destructor makes it current itself, since it can run at a moment when another window's context
// is active.
class GlTexture final : public gpu::Texture {
 public:
  GlTexture(std::shared_ptr<Context> context, uint32_t width, uint32_t height, gpu::PixelFormat format)
      : context_(std::move(context)), width_(width), height_(height), format_(format) {
    glGenTextures(1, &name_);
    glBindTexture(GL_TEXTURE_2D, name_);
    // The null pointer only reserves storage: the texels are undefined until write_texture fills
    // them or a pass clears them.
    glTexImage2D(GL_TEXTURE_2D, 0, internal_format(format), GLsizei(width), GLsizei(height), 0,
                 external_format(format), GL_UNSIGNED_BYTE, nullptr);
    // One level only: without MAX_LEVEL 0 a mipmapped filter would find the
    // texture incomplete and read black.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  GlTexture(const GlTexture&) = delete;
  GlTexture& operator=(const GlTexture&) = delete;
  ~GlTexture() override {
    context_->make_current();
    if (framebuffer_) glDeleteFramebuffers(1, &framebuffer_);
    glDeleteTextures(1, &name_);
  }

  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  GLuint name() const { return name_; }
  gpu::PixelFormat format() const { return format_; }

  // The framebuffer that renders into this texture, made on first use.
  GLuint framebuffer() {
    if (!framebuffer_) {
      glGenFramebuffers(1, &framebuffer_);
      glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name_, 0);
    }
    return framebuffer_;
  }

 private:
  std::shared_ptr<Context> context_;
  uint32_t width_;
  uint32_t height_;
  gpu::PixelFormat format_;
  GLuint name_ = 0;
  GLuint framebuffer_ = 0;
};

// A uniform buffer of fixed size. The size kept here is what write_buffer checks its range
// against, as the storage is never reallocated.
class GlBuffer final : public gpu::Buffer {
 public:
  GlBuffer(std::shared_ptr<Context> context, size_t size) : context_(std::move(context)), size_(size) {
    glGenBuffers(1, &name_);
    glBindBuffer(GL_UNIFORM_BUFFER, name_);
    // Filling the storage with zeros gives the shader defined values for the parts that
    // write_buffer has not reached yet.
    std::vector<uint8_t> zeros(size);
    glBufferData(GL_UNIFORM_BUFFER, GLsizeiptr(size), zeros.data(), GL_DYNAMIC_DRAW);
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
  }
  GlBuffer(const GlBuffer&) = delete;
  GlBuffer& operator=(const GlBuffer&) = delete;
  ~GlBuffer() override {
    context_->make_current();
    glDeleteBuffers(1, &name_);
  }
  size_t size() const override { return size_; }
  GLuint name() const { return name_; }

 private:
  std::shared_ptr<Context> context_;
  size_t size_;
  GLuint name_ = 0;
};

// Filtering and wrapping held apart from the texture. While it is bound to a unit, its parameters
// replace those set on the texture in that unit.
class GlSampler final : public gpu::Sampler {
 public:
  GlSampler(std::shared_ptr<Context> context, const gpu::SamplerDesc& desc) : context_(std::move(context)) {
    glGenSamplers(1, &name_);
    // Linear within the level, nearest between levels.
    glSamplerParameteri(name_, GL_TEXTURE_MIN_FILTER, desc.linear ? GL_LINEAR_MIPMAP_NEAREST : GL_NEAREST_MIPMAP_NEAREST);
    glSamplerParameteri(name_, GL_TEXTURE_MAG_FILTER, desc.linear ? GL_LINEAR : GL_NEAREST);
    glSamplerParameteri(name_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(name_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glSamplerParameterf(name_, GL_TEXTURE_MIN_LOD, desc.lod_min);
    glSamplerParameterf(name_, GL_TEXTURE_MAX_LOD, desc.lod_max);
  }
  GlSampler(const GlSampler&) = delete;
  GlSampler& operator=(const GlSampler&) = delete;
  ~GlSampler() override {
    context_->make_current();
    glDeleteSamplers(1, &name_);
  }
  GLuint name() const { return name_; }

 private:
  std::shared_ptr<Context> context_;
  GLuint name_ = 0;
};

// Takes ownership of a program that is already linked and deletes it with the pipeline.
class GlPipeline final : public gpu::Pipeline {
 public:
  GlPipeline(std::shared_ptr<Context> context, GLuint program) : context_(std::move(context)), program_(program) {}
  GlPipeline(const GlPipeline&) = delete;
  GlPipeline& operator=(const GlPipeline&) = delete;
  ~GlPipeline() override {
    context_->make_current();
    glDeleteProgram(program_);
  }
  GLuint program() const { return program_; }

 private:
  std::shared_ptr<Context> context_;
  GLuint program_;
};

// GL binds by name at draw time; the group only remembers which names.
struct GlBindGroup final : gpu::BindGroup {
  GLuint texture = 0;
  GLuint sampler = 0;
  GLuint uniforms = 0;
};

// GL's reported length counts the closing null, and is 0 when there is no log. The buffer
// therefore has at least one byte, and going through c_str() cuts the text at the first null, so
// an absent log gives an empty string.
std::string shader_log(GLuint shader) {
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  std::string text(size_t(std::max(length, 1)), '\0');
  glGetShaderInfoLog(shader, length, nullptr, text.data());
  return std::string(text.c_str());
}

std::string program_log(GLuint program) {
  GLint length = 0;
  glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
  std::string text(size_t(std::max(length, 1)), '\0');
  glGetProgramInfoLog(program, length, nullptr, text.data());
  return std::string(text.c_str());
}

// Returns a shader name that the caller must delete, or an error made of the label, the stage and
// the driver's log. On failure the shader is already deleted.
std::expected<GLuint, std::string> compile(GLenum kind, std::string_view source, std::string_view label) {
  GLuint shader = glCreateShader(kind);
  const char* text = source.data();
  // Passing the length lets GL read a string_view that has no closing null.
  GLint length = GLint(source.size());
  glShaderSource(shader, 1, &text, &length);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    std::string message = fmt::format("{} ({}) : {}", label, kind == GL_VERTEX_SHADER ? "vs" : "fs", shader_log(shader));
    glDeleteShader(shader);
    return std::unexpected(std::move(message));
  }
  return shader;
}

// GL keeps errors until they are read, so this empties them into the debug log. The limit of 16
// ends the loop even if glGetError never comes back to GL_NO_ERROR, as can happen without a usable
// context.
void drain_errors() {
  for (int i = 0; i < 16; ++i) {
    GLenum error = glGetError();
    if (error == GL_NO_ERROR) return;
    log()->debug("erreur du GPU code={:#x}", error);
  }
}

}  // namespace

// Works only on the main thread and with a window; otherwise it returns an error before touching
// GL. In both branches the context is made current before the constructor runs, because the
// constructor issues GL calls at once.
std::expected<std::unique_ptr<GlDevice>, std::string> GlDevice::open(SDL_Window* window) {
  if (window == nullptr || !on_main_thread()) return std::unexpected(kHandleUnavailable);
  // A window of the window shell brings its own context.
  if (auto shared = sdl::window_gl_context(window)) {
    shared->make_current();
    return std::unique_ptr<GlDevice>(new GlDevice(std::move(shared)));
  }
  (void)gpu::prepare_window_for_gpu();  // the context attributes
  SDL_GLContext context = SDL_GL_CreateContext(window);
  if (context == nullptr) return std::unexpected(std::string(SDL_GetError()));
  // From here the shared Context owns the SDL context and deletes it when the last holder lets go.
  auto shared = std::make_shared<Context>(window, context);
  shared->make_current();
  auto device = std::unique_ptr<GlDevice>(new GlDevice(std::move(shared)));
  return device;
}

GlDevice::GlDevice(std::shared_ptr<Context> context) : context_(std::move(context)) {
  // Bytes go to the framebuffer as they are: no sRGB encoding on write.
  glDisable(GL_FRAMEBUFFER_SRGB);
  // The full-screen triangle comes from gl_VertexID; core GL still wants a
  // vertex array bound to draw.
  glGenVertexArrays(1, &empty_vertex_array_);
  // Asking for interval 0 is the test for presenting without vsync: SDL returns 0 when the driver
  // accepts it. The interval stays as this leaves it until configure sets the wanted one.
  immediate_supported_ = SDL_GL_SetSwapInterval(0) == 0;
  auto [w, h] = window_size();
  drawable_width_ = w;
  drawable_height_ = h;
  drain_errors();
}

// The fences and the vertex array need the context current, and context_ is released only after
// this body has run. Each fence is waited for up to kFenceWaitNs.
GlDevice::~GlDevice() {
  context_->make_current();
  wait_fences(0);
  glDeleteVertexArrays(1, &empty_vertex_array_);
}

gpu::AdapterInfo GlDevice::info() const {
  context_->make_current();
  auto text = [](GLenum which) {
    // glGetString can return null, which std::string must not be built from, hence the question
    // mark.
    const auto* s = reinterpret_cast<const char*>(glGetString(which));
    return std::string(s ? s : "?");
  };
  return {text(GL_RENDERER), "OpenGL " + text(GL_VERSION)};
}

gpu::SurfaceCaps GlDevice::surface_caps() const {
  gpu::SurfaceCaps caps;
  caps.formats = {gpu::PixelFormat::Rgba8Unorm};
  caps.present_modes = {gpu::PresentMode::Fifo};
  if (immediate_supported_) caps.present_modes.push_back(gpu::PresentMode::Immediate);
  return caps;
}

// Negative sizes become 0, so the conversion to unsigned cannot turn them into huge values;
// acquire treats 0 as nothing to draw on.
std::pair<uint32_t, uint32_t> GlDevice::window_size() const {
  const auto [w, h] = context_->drawable_size();
  return {uint32_t(std::max(w, 0)), uint32_t(std::max(h, 0))};
}

// Fifo waits for one vertical blank per swap; any other mode swaps at once. The stored size and
// frame latency are what acquire compares and counts with.
void GlDevice::configure(const gpu::SurfaceConfig& config) {
  context_->make_current();
  config_ = config;
  SDL_GL_SetSwapInterval(config.present_mode == gpu::PresentMode::Fifo ? 1 : 0);
}

gpu::ZeroCopySupport GlDevice::zero_copy() const {
  // Decoded pictures live in CPU memory here: every picture is copied. The
  // way round the copy would be importing the decoder's dma-buf through EGL,
  // which this device does not do.
  return {false, -1, "import dma-buf EGL"};
}

std::unique_ptr<gpu::Texture> GlDevice::create_texture(const gpu::TextureDesc& desc) {
  context_->make_current();
  // The counter is shared with the overlay renderer, which receives the same pointer in
  // create_overlay_renderer.
  ++*textures_created_;
  // Zero dimensions are raised to 1, so write_texture can rely on a row of at least 4 bytes.
  return std::make_unique<GlTexture>(context_, std::max(desc.width, 1u), std::max(desc.height, 1u), desc.format);
}

// Copies rows from the top of data into the texture's first rows, 4 bytes per pixel. It silently
// does nothing when data is null, when the pitch is shorter than a row, or when not even one row
// fits in length.
void GlDevice::write_texture(gpu::Texture& texture, const uint8_t* data, size_t bytes_per_row, size_t length) {
  auto& target = static_cast<GlTexture&>(texture);
  const size_t row_bytes = size_t{target.width()} * 4;
  if (data == nullptr || bytes_per_row < row_bytes || length < row_bytes) return;
  // The last row needs only its pixels, not the full pitch. With a width of 100, a pitch of 512
  // and a length of 1000, (1000 - 400) / 512 + 1 gives 2 rows: the second ends at byte 912. The
  // texture's height caps the result.
  const size_t rows = std::min<size_t>(target.height(), (length - row_bytes) / bytes_per_row + 1);
  context_->make_current();
  glBindTexture(GL_TEXTURE_2D, target.name());
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  const GLenum format = external_format(target.format());
  // GL_UNPACK_ROW_LENGTH counts pixels and is a signed 32-bit value, so the single upload needs a
  // pitch that divides by 4 and fits. A pitch of 512 becomes 128 pixels.
  if (bytes_per_row % 4 == 0 && bytes_per_row / 4 <= size_t(INT32_MAX)) {
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(bytes_per_row / 4));
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(target.width()), GLsizei(rows), format,
                    GL_UNSIGNED_INT_8_8_8_8_REV, data);
    // Unpack settings belong to the context, not the texture; a leftover row length would skew the
    // next upload made by anyone using this context.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  } else {
    // A pitch that is not a whole number of pixels: row by row.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (size_t y = 0; y < rows; ++y) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, GLint(y), GLsizei(target.width()), 1, format, GL_UNSIGNED_BYTE,
                      data + y * bytes_per_row);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
}

std::unique_ptr<gpu::Buffer> GlDevice::create_uniform_buffer(std::string_view, size_t size) {
  context_->make_current();
  return std::make_unique<GlBuffer>(context_, size);
}

void GlDevice::write_buffer(gpu::Buffer& buffer, size_t offset, std::span<const uint8_t> bytes) {
  auto& target = static_cast<GlBuffer&>(buffer);
  // Subtracting after the first test keeps the check free of overflow. For a buffer of 256 bytes
  // and an offset of 250, 6 bytes are accepted and 7 are dropped without any write.
  if (offset > target.size() || bytes.size() > target.size() - offset) return;
  context_->make_current();
  glBindBuffer(GL_UNIFORM_BUFFER, target.name());
  glBufferSubData(GL_UNIFORM_BUFFER, GLintptr(offset), GLsizeiptr(bytes.size()), bytes.data());
  glBindBuffer(GL_UNIFORM_BUFFER, 0);
}

std::unique_ptr<gpu::Sampler> GlDevice::create_sampler(const gpu::SamplerDesc& desc) {
  context_->make_current();
  return std::make_unique<GlSampler>(context_, desc);
}

// Compiles both stages, links them and fixes the binding points that draw uses: texture unit 0 and
// uniform buffer binding 0. Each failure path deletes what was made before it.
std::expected<std::unique_ptr<gpu::Pipeline>, std::string> GlDevice::create_pipeline(const gpu::PipelineDesc& desc) {
  context_->make_current();
  auto vertex = compile(GL_VERTEX_SHADER, desc.vertex, desc.label);
  if (!vertex) return std::unexpected(vertex.error());
  auto fragment = compile(GL_FRAGMENT_SHADER, desc.fragment, desc.label);
  if (!fragment) {
    glDeleteShader(*vertex);
    return std::unexpected(fragment.error());
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, *vertex);
  glAttachShader(program, *fragment);
  // The output location takes effect at link time, so this has to come before glLinkProgram.
  glBindFragDataLocation(program, 0, "color");
  glLinkProgram(program);
  // The program still has the shaders attached, so GL only marks them here and frees them along
  // with the program.
  glDeleteShader(*vertex);
  glDeleteShader(*fragment);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    std::string message = fmt::format("{} : {}", desc.label, program_log(program));
    glDeleteProgram(program);
    return std::unexpected(std::move(message));
  }
  if (!desc.uniform_block.empty()) {
    std::string block(desc.uniform_block);
    GLuint index = glGetUniformBlockIndex(program, block.c_str());
    // A block that the shader does not use may be absent from the linked program; that is not
    // treated as an error.
    if (index != GL_INVALID_INDEX) glUniformBlockBinding(program, index, 0);
  }
  // glUniform1i writes to the program in use, so it must be bound for a moment.
  glUseProgram(program);
  GLint texture_slot = glGetUniformLocation(program, "tex");
  if (texture_slot >= 0) glUniform1i(texture_slot, 0);
  glUseProgram(0);
  return std::make_unique<GlPipeline>(context_, program);
}

std::unique_ptr<gpu::BindGroup> GlDevice::create_bind_group(const gpu::BindGroupDesc& desc) {
  auto group = std::make_unique<GlBindGroup>();
  if (desc.texture) group->texture = static_cast<const GlTexture*>(desc.texture)->name();
  if (desc.sampler) group->sampler = static_cast<const GlSampler*>(desc.sampler)->name();
  if (desc.uniforms) group->uniforms = static_cast<const GlBuffer*>(desc.uniforms)->name();
  return group;
}

std::expected<std::unique_ptr<gpu::OverlayRenderer>, std::string> GlDevice::create_overlay_renderer(
    gpu::PixelFormat) {
  context_->make_current();
  return make_overlay_renderer(context_, textures_created_);
}

// Waits on the oldest frames first until at most keep_at_most fences remain. A timeout returns
// early and leaves that fence queued, so the caller has to look at fences_.size() to know whether
// it succeeded; any other answer drops the fence.
void GlDevice::wait_fences(size_t keep_at_most) {
  while (fences_.size() > keep_at_most) {
    auto sync = static_cast<GLsync>(fences_.front());
    // The flush bit sends pending commands to the GPU; without it the fence itself might never be
    // submitted and the wait would run to its limit.
    GLenum answer = glClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, kFenceWaitNs);
    if (answer == GL_TIMEOUT_EXPIRED) return;
    glDeleteSync(sync);
    fences_.pop_front();
  }
}

// Decides whether a frame can be drawn now. Occluded and Timeout leave the recorded drawable size
// as it was; Suboptimal and Success both update it, Suboptimal saying that it differs from the
// configured size.
gpu::AcquireState GlDevice::acquire() {
  context_->make_current();
  if (SDL_GetWindowFlags(context_->window) & SDL_WINDOW_MINIMIZED) return gpu::AcquireState::Occluded;
  auto [w, h] = window_size();
  if (w == 0 || h == 0) return gpu::AcquireState::Occluded;
  // At most max_frame_latency frames in flight once this one is queued.
  const size_t latency = std::max<uint32_t>(config_.max_frame_latency, 1);
  // One place is left for the coming frame: with a latency of 2 and 2 fences queued, this waits
  // until 1 remains. A latency of 0 counts as 1, which waits for all earlier frames.
  wait_fences(latency - 1);
  if (fences_.size() > latency - 1) return gpu::AcquireState::Timeout;
  drawable_width_ = w;
  drawable_height_ = h;
  if (w != config_.width || h != config_.height) return gpu::AcquireState::Suboptimal;
  return gpu::AcquireState::Success;
}

// Binds the window's back buffer when there is no target, or the texture's framebuffer, and clears
// all of it. target_height_ is kept for set_viewport, which needs it to flip rows.
void GlDevice::begin_pass(const gpu::PassDesc& desc) {
  context_->make_current();
  if (desc.target == nullptr) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDrawBuffer(GL_BACK);
    target_height_ = int32_t(drawable_height_);
    glViewport(0, 0, GLsizei(drawable_width_), GLsizei(drawable_height_));
  } else {
    // The const is cast away because framebuffer() may have to create the framebuffer on the
    // texture's first use as a target.
    auto& texture = const_cast<GlTexture&>(static_cast<const GlTexture&>(*desc.target));
    glBindFramebuffer(GL_FRAMEBUFFER, texture.framebuffer());
    target_height_ = int32_t(texture.height());
    glViewport(0, 0, GLsizei(texture.width()), GLsizei(texture.height()));
  }
  // Whatever drew last in this context may have left other state. Scissor and colour mask must be
  // reset before glClear, which obeys both and would otherwise clear only a part.
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_FRAMEBUFFER_SRGB);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glClearColor(float(desc.clear.r), float(desc.clear.g), float(desc.clear.b), float(desc.clear.a));
  glClear(GL_COLOR_BUFFER_BIT);
}

void GlDevice::set_viewport(const gpu::Viewport& viewport) {
  // GL counts rows from the bottom of the target.
  const int64_t bottom = int64_t{target_height_} - viewport.y - viewport.height;
  glViewport(viewport.x, GLint(std::clamp<int64_t>(bottom, INT32_MIN, INT32_MAX)), std::max(viewport.width, 0),
             std::max(viewport.height, 0));
}

// Relies on begin_pass for the current context and the bound target. The vertices have no
// attributes, so the shader derives positions from the vertex index, and the count is drawn as
// separate triangles.
void GlDevice::draw(const gpu::Pipeline& pipeline, const gpu::BindGroup& group, uint32_t vertices) {
  const auto& program = static_cast<const GlPipeline&>(pipeline);
  const auto& bound = static_cast<const GlBindGroup&>(group);
  glUseProgram(program.program());
  glBindVertexArray(empty_vertex_array_);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, bound.texture);
  glBindSampler(0, bound.sampler);
  glBindBufferBase(GL_UNIFORM_BUFFER, 0, bound.uniforms);
  glDrawArrays(GL_TRIANGLES, 0, GLsizei(vertices));
  // A sampler left on unit 0 would override the filtering of textures that later code draws
  // through that unit.
  glBindSampler(0, 0);
  glBindVertexArray(0);
  glUseProgram(0);
}

void GlDevice::end_pass() { glBindFramebuffer(GL_FRAMEBUFFER, 0); }

// Shows the frame and queues its fence. With keep_frames_ set, it first copies the picture into
// last_frame_ as BGRA rows, top row first.
void GlDevice::present() {
  context_->make_current();
  if (keep_frames_) {
    last_frame_.width = drawable_width_;
    last_frame_.height = drawable_height_;
    const size_t row = size_t{drawable_width_} * 4;
    std::vector<uint8_t> bottom_up(row * drawable_height_);
    // Reading has to come before the swap, after which the back buffer's contents are undefined.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glReadPixels(0, 0, GLsizei(drawable_width_), GLsizei(drawable_height_), GL_BGRA, GL_UNSIGNED_BYTE,
                 bottom_up.data());
    last_frame_.bgra.resize(bottom_up.size());
    for (uint32_t y = 0; y < drawable_height_; ++y) {
      // GL returns the bottom row first, so rows are copied in reverse: with a height of 3, row 0
      // comes from row 2, row 1 from itself and row 2 from row 0.
      std::memcpy(&last_frame_.bgra[y * row], &bottom_up[(drawable_height_ - 1 - y) * row], row);
    }
  }
  SDL_GL_SwapWindow(context_->window);
  // Signals once the GPU has finished everything issued so far, this frame included; wait_fences
  // counts frames in flight by these entries.
  fences_.push_back(glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0));
  drain_errors();
}

}  // namespace varnel::platform::gl

namespace varnel::platform::gpu {

bool is_srgb(PixelFormat format) {
  return format == PixelFormat::Rgba8UnormSrgb || format == PixelFormat::Bgra8UnormSrgb;
}

std::string_view name_of(PixelFormat format) {
  switch (format) {
    case PixelFormat::Rgba8Unorm: return "Rgba8Unorm";
    case PixelFormat::Rgba8UnormSrgb: return "Rgba8UnormSrgb";
    case PixelFormat::Bgra8Unorm: return "Bgra8Unorm";
    case PixelFormat::Bgra8UnormSrgb: return "Bgra8UnormSrgb";
  }
  // Reached only by a value that is none of the enumerators above.
  return "?";
}

std::string_view name_of(PresentMode mode) {
  switch (mode) {
    case PresentMode::Fifo: return "Fifo";
    case PresentMode::Immediate: return "Immediate";
    case PresentMode::Mailbox: return "Mailbox";
    case PresentMode::AutoNoVsync: return "AutoNoVsync";
  }
  return "?";
}

std::string_view name_of(AcquireState state) {
  switch (state) {
    case AcquireState::Success: return "Success";
    case AcquireState::Suboptimal: return "Suboptimal";
    case AcquireState::Timeout: return "Timeout";
    case AcquireState::Occluded: return "Occluded";
    case AcquireState::Outdated: return "Outdated";
    case AcquireState::Lost: return "Lost";
    case AcquireState::Validation: return "Validation";
  }
  return "?";
}

// Takes the native handle as an SDL_Window and hands the result on as the general Device, passing
// any error text through unchanged.
std::expected<std::unique_ptr<Device>, std::string> open_device(WindowHandle window) {
  auto device = gl::GlDevice::open(static_cast<SDL_Window*>(window.native));
  if (!device) return std::unexpected(std::move(device.error()));
  return std::unique_ptr<Device>(std::move(*device));
}

// SDL reads these attributes when it creates the window and the context, so call this before
// either and add the returned flag to the window's creation flags. Depth and stencil are set to 0
// because the passes here use neither.
uint32_t prepare_window_for_gpu() {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_FRAMEBUFFER_SRGB_CAPABLE, 0);
  SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  return SDL_WINDOW_OPENGL;
}

}  // namespace varnel::platform::gpu
