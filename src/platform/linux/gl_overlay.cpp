// The overlay's renderer: Dear ImGui's OpenGL 3 renderer, run inside a GUI
// context of its own so that it neither needs nor disturbs the overlay's
// context. The renderer's own font texture is dropped at once: the overlay
// hands its textures (the font atlas among them) as texture changes, which
// are kept here by id.
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>

#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "core/log.h"
#include "platform/gui_context.h"
#include "platform/linux/gl_context.h"
#include "platform/linux/gl_device.h"

namespace varnel::platform::gl {

namespace {

// One single-level RGBA texture whose size is fixed at construction. Creating, writing and
// deleting it act on the current GL context, so callers make theirs current first.
class GlOverlayTexture {
 public:
  GlOverlayTexture(uint32_t width, uint32_t height) : width_(width), height_(height) {
    glGenTextures(1, &name_);
    glBindTexture(GL_TEXTURE_2D, name_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(width), GLsizei(height), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    // Only level 0 has storage. Limiting the level range to it and filtering without mipmaps keeps
    // the texture complete, since GL's default minifying filter expects a mipmap chain.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  GlOverlayTexture(const GlOverlayTexture&) = delete;
  GlOverlayTexture& operator=(const GlOverlayTexture&) = delete;
  ~GlOverlayTexture() { glDeleteTextures(1, &name_); }

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  GLuint name() const { return name_; }

  void write(const uint8_t* rgba) {
    glBindTexture(GL_TEXTURE_2D, name_);
    // Unpack settings are context state that another upload may have changed. Row length 0 means
    // rows follow each other without gaps; alignment 4 adds no padding, as a row is width * 4
    // bytes.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(width_), GLsizei(height_), GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    glBindTexture(GL_TEXTURE_2D, 0);
  }

 private:
  uint32_t width_;
  uint32_t height_;
  GLuint name_ = 0;
};

class GlOverlayRenderer final : public gpu::OverlayRenderer {
 public:
  GlOverlayRenderer(std::shared_ptr<Context> context, std::shared_ptr<uint64_t> textures_created,
                    ImGuiContext* gui)
      : context_(std::move(context)), textures_created_(std::move(textures_created)), gui_(gui) {}
  GlOverlayRenderer(const GlOverlayRenderer&) = delete;
  GlOverlayRenderer& operator=(const GlOverlayRenderer&) = delete;

  ~GlOverlayRenderer() override {
    context_->make_current();
    textures_.clear();
    {
      // The renderer finds its state through the current GUI context, so gui_ has to be current
      // here, and this shutdown has to come before gui_ is destroyed.
      GuiContextScope scope(gui_);
      ImGui_ImplOpenGL3_Shutdown();
    }
    ImGui::DestroyContext(gui_);
  }

  void set_texture(uint64_t id, const gpu::OverlayImage& image) override {
    // Computed in 64 bits: 32768 x 32768 x 4 is 2^32, which would wrap to 0 in 32 bits and let an
    // empty image through to the upload.
    const uint64_t bytes = uint64_t{image.width} * image.height * 4;
    if (image.width == 0 || image.height == 0 || image.rgba.size() < bytes) {
      core::logger("render")->debug("texture d'interface ignorée id={} taille={}x{}", id, image.width, image.height);
      return;
    }
    context_->make_current();
    auto it = textures_.find(id);
    // An image of the same size is written into the existing texture. When 1024x512 follows
    // 512x512, a new texture is counted and insert_or_assign deletes the old one, which needs the
    // context made current above.
    if (it == textures_.end() || it->second->width() != image.width || it->second->height() != image.height) {
      ++*textures_created_;
      auto texture = std::make_unique<GlOverlayTexture>(image.width, image.height);
      it = textures_.insert_or_assign(id, std::move(texture)).first;
    }
    it->second->write(image.rgba.data());
  }

  void free_texture(uint64_t id) override {
    context_->make_current();
    textures_.erase(id);
  }

  void draw(std::span<ImDrawList* const> lists, const ImVec2& display_pos,
            const gpu::ScreenDescriptor& screen) override {
    if (lists.empty()) return;
    float ppp = screen.pixels_per_point;
    // A zero, negative or non-finite scale would spoil the divisions below, so 1 stands in.
    if (!std::isfinite(ppp) || ppp <= 0.0f) ppp = 1.0f;
    ImDrawData data;
    data.Valid = true;
    data.CmdLists = const_cast<ImDrawList**>(lists.data());
    data.CmdListsCount = int(lists.size());
    data.TotalIdxCount = 0;
    data.TotalVtxCount = 0;
    for (ImDrawList* list : lists) {
      data.TotalIdxCount += list->IdxBuffer.Size;
      data.TotalVtxCount += list->VtxBuffer.Size;
      // The lists name textures by overlay id; the renderer binds GL names.
      for (ImDrawCmd& command : list->CmdBuffer) {
        // The id is overwritten in the caller's own list, which holds GL names afterwards and
        // needs fresh ids before it is drawn again. An id that is not in the map becomes 0, GL's
        // name for no texture.
        auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(command.TextureId));
        auto it = textures_.find(id);
        GLuint name = it == textures_.end() ? 0 : it->second->name();
        command.TextureId = reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(name));
      }
    }
    data.DisplayPos = display_pos;
    // The size is in points and the scale turns it back into pixels: 2560x1440 at 2 pixels per
    // point gives 1280x720 with a scale of 2.
    data.DisplaySize = ImVec2(float(screen.width_px) / ppp, float(screen.height_px) / ppp);
    data.FramebufferScale = ImVec2(ppp, ppp);
    context_->make_current();
    GuiContextScope scope(gui_);
    ImGui_ImplOpenGL3_RenderDrawData(&data);
  }

 private:
  std::shared_ptr<Context> context_;
  std::shared_ptr<uint64_t> textures_created_;
  // Owned: the destructor destroys it.
  ImGuiContext* gui_;
  std::unordered_map<uint64_t, std::unique_ptr<GlOverlayTexture>> textures_;
};

}  // namespace

std::expected<std::unique_ptr<gpu::OverlayRenderer>, std::string> make_overlay_renderer(
    std::shared_ptr<Context> context, std::shared_ptr<uint64_t> textures_created) {
  context->make_current();
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGuiContext* gui = ImGui::CreateContext();
  ImGui::SetCurrentContext(gui);
  // With no file name, ImGui neither loads nor saves its settings file.
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::GetIO().LogFilename = nullptr;
  if (!ImGui_ImplOpenGL3_Init("#version 330")) {
    ImGui::DestroyContext(gui);
    ImGui::SetCurrentContext(previous);
    return std::unexpected(std::string("chargement des fonctions OpenGL de l'interface impossible"));
  }
  // The GUI contexts build lists that pass 16-bit indices
  // (platform::draws_large_lists): their commands' vertex offsets must be
  // honoured, which OpenGL does from 3.2 on.
  if (!(ImGui::GetIO().BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset)) {
    // Initialisation has succeeded by now, so the renderer must be shut down while its GUI context
    // is still current and alive.
    ImGui_ImplOpenGL3_Shutdown();
    ImGui::DestroyContext(gui);
    ImGui::SetCurrentContext(previous);
    return std::unexpected(std::string("OpenGL 3.2 requis pour dessiner l'interface"));
  }
  // Built here because draw() skips the renderer's new-frame call, which would otherwise create
  // the shaders and buffers on first use.
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui::SetCurrentContext(previous);
  return std::make_unique<GlOverlayRenderer>(std::move(context), std::move(textures_created), gui);
}

}  // namespace varnel::platform::gl
