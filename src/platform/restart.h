#pragma once

#include <QtGlobal>

// The restart that carries out scheduled storage work: a fresh copy of this
// program waits for the current one to end, then starts normally.
namespace quillora::platform {

// Starts this program's executable detached with "--storage-restart-parent"
// and `predecessorPid`; false when it could not be started.
bool startStorageSuccessor(qint64 predecessorPid);

}  // namespace quillora::platform
