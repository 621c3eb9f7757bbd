#pragma once

namespace quillora::desktop {

// Body of the "--microphone-probe-worker" process: reads one JSON request
// from standard input and reports on standard output. Returns the exit code.
int runMicrophoneProbeWorker();

}  // namespace quillora::desktop
