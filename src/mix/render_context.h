#pragma once

// What every offline job of the mix engine carries: a cancel predicate, a
// progress callback and the shared one-entry pitch-analysis cache. Copies
// share the cache. The callables run on the thread doing the work.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quillora::dsp {
struct PitchCurve;
}

namespace quillora::mix {

// The last pitch analysis, keyed by the vocal's content digest and rate. The
// mutex guards key and curve only while they are compared, taken or
// replaced; the stored curve is shared read-only.
struct PitchAnalysisCache {
    std::mutex mutex;
    std::string key;
    std::shared_ptr<const dsp::PitchCurve> curve;
};

struct RenderContext {
    std::function<bool()> cancel;                                   // empty: never cancels
    std::function<void(const char* stage, std::uint32_t percent)> progress;  // stage: static text
    std::shared_ptr<PitchAnalysisCache> cache;                      // null: no caching

    // Throws std::runtime_error("RENDER_CANCELLED") when cancel says so.
    void check() const;
    // Calls progress when it is set.
    void report(const char* stage, std::uint32_t percent) const;
};

}  // namespace quillora::mix
