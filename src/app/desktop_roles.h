#pragma once

// Entry of the desktop module: every role of the program except the studio
// pitch worker. Returns the exit code.
extern "C" int quilloraDesktopMain(int argc, char** argv);

// The module's file name, next to the executable.
inline constexpr char kDesktopModuleName[] = "quillora-desktop.so";
