#pragma once

namespace quillora::desktop {

// Body of the "--studio-pitch-worker" process: one JSON request line on
// standard input, raw float32 files, the answer is the exit code (0..3).
int runStudioPitchWorker();

}  // namespace quillora::desktop
