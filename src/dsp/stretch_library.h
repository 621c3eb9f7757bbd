#pragma once

namespace quillora::dsp {

// The time-stretch library under Stretcher and TempoStretcher, for records
// that name the engine a result came from: "rubberband" and its version
// (that of the headers built against, e.g. "3.1.2").
const char* stretchLibraryName() noexcept;
const char* stretchLibraryVersion() noexcept;

}  // namespace quillora::dsp
