#pragma once

namespace quillora::platform {

// Best effort for audio threads: real-time scheduling when allowed, else a
// higher nice level. Never fails the caller. Call on the audio thread itself.
void raiseAudioThreadPriority() noexcept;

}  // namespace quillora::platform
