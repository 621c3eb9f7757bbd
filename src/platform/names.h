#pragma once

#include <QString>

// Fixed names of this program's files on this platform.
namespace quillora::platform {

// The application executable (the Windows build calls it "Quillora.exe").
inline constexpr const char* kExecutableName = "quillora";
// The updater beside the executable.
inline constexpr const char* kUpdaterName = "QuilloraUpdate";

// Interpreter inside a Python runtime or virtual environment folder.
QString pythonInterpreter(const QString& environmentFolder);

}  // namespace quillora::platform
