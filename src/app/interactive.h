#pragma once

#include "core/runtime_config.h"

#include <QString>

#include <functional>
#include <optional>

namespace quillora::desktop {
class MainWindow;
}

namespace quillora::app {

// The options of the interactive role, as the command line gave them.
struct StartOptions {
    bool capture = false;
    QString capturePath;
    // Empty: keep the page the window restored from the settings.
    QString page;
    QString studioTab = QStringLiteral("0");
};

// Seams of the start-up; an empty member keeps the product's behaviour.
struct StartHooks {
    // Builds the runtime configuration (RuntimeConfig::load).
    std::function<desktop::RuntimeConfig()> loadConfig;
    // Starts the successor after scheduled storage work.
    std::function<void(qint64 predecessorPid)> startSuccessor;
    // Called once the window is shown, just before the event loop runs.
    std::function<void(desktop::MainWindow&)> windowShown;
};

// A page or tab index: a decimal number that fits an int, else 0.
int indexValue(const QString& text);

// Prepares the per-user data before any window exists: theme from the
// settings file, the maintenance-lock probe, validation, first-run layout and
// pending migration or cleanup. Returns the exit code when the start must end.
std::optional<int> prepareStorage(const std::function<desktop::RuntimeConfig()>& loadConfig);

// Everything after the command line is parsed, up to the end of the event
// loop and the restart; the application object must exist. Returns the exit code.
int startDesktop(const StartOptions& options, const StartHooks& hooks = {});

// The interactive desktop application: application object, options, storage
// preparation, the main window and its event loop. Returns the exit code.
int runInteractive(int argc, char** argv);

}  // namespace quillora::app
