#pragma once

namespace quillora::test {

// How long a test waits for a condition that involves threads, processes,
// devices, files or the event loop. The suite runs in parallel on a loaded
// machine, so this is generous: only a failing test waits that long.
inline constexpr int kDeadlineMs = 30000;

}  // namespace quillora::test
