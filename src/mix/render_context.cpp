#include "mix/render_context.h"

#include <stdexcept>

namespace quillora::mix {

void RenderContext::check() const
{
    if (cancel && cancel())
        throw std::runtime_error("RENDER_CANCELLED");
}

void RenderContext::report(const char* stage, std::uint32_t percent) const
{
    if (progress)
        progress(stage, percent);
}

}  // namespace quillora::mix
