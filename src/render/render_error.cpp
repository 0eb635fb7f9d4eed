#include "render/render_error.h"

#include "render/texts.h"

namespace varnel::render::gpu {

std::string RenderError::message() const { return fmt::format(fmt::runtime(texts::kRenderError), text_); }

}  // namespace varnel::render::gpu
