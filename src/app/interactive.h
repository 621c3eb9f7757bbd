#pragma once

namespace quillora::app {

// The interactive desktop application: options, storage preparation, the
// main window and its event loop. Returns the process exit code.
int runInteractive(int argc, char** argv);

}  // namespace quillora::app
