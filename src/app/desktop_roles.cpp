// The roles that need the widget libraries, in a module of their own that
// only those roles load (see main.cpp).
#include "app/desktop_roles.h"

#include "app/interactive.h"
#include "livepages/microphone_probe_worker.h"
#include "platform/process.h"

#include <QCoreApplication>

#include <cstring>
#include <memory>

namespace {

// Longest wait, in milliseconds, for the process named by --storage-restart-parent; a time-out or
// a failed wait ends this start with exit code 1.
constexpr int kRestartWaitMs = 15000;

// Unsigned decimal; anything else gives 0.
std::int64_t parsePid(const char* text)
{
    if (!text || !*text)
        return 0;
    std::int64_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        // Checking after each digit keeps the value within 32 bits, so the int64 cannot overflow
        // however long the text is: "4294967295" passes, while "4294967296" gives 0.
        value = value * 10 + (*p - '0');
        if (value > 0xffffffffLL)
            return 0;
    }
    return value;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int quilloraDesktopMain(int argc, char** argv)
{
    // Roles are matched on exact argument count and spelling; any other form falls through to the
    // interactive role, which also declares this option to its own parser.
    if (argc == 3 && std::strcmp(argv[1], "--storage-restart-parent") == 0) {
        using quillora::platform::WaitResult;
        const WaitResult result = quillora::platform::waitForProcessExit(parsePid(argv[2]), kRestartWaitMs);
        if (result == WaitResult::TimedOut || result == WaitResult::Failed)
            return 1;
        return quillora::app::runInteractive(argc, argv);
    }
    if (argc == 2 && std::strcmp(argv[1], "--microphone-probe-worker") == 0) {
        auto app = std::make_unique<QCoreApplication>(argc, argv);
        const int code = quillora::desktop::runMicrophoneProbeWorker();
        app.reset();
        return code;
    }
    return quillora::app::runInteractive(argc, argv);
}
