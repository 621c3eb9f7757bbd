// Time the training page takes on the GUI thread to import a material folder
// of exactly 20,000 entries (the scan budget): folders of 32 files each, one
// file in every second folder audio (about 300), so the import also sorts,
// keeps 128 and fills the table.
// Median of five imports. Runs offscreen with a temporary HOME.

#include "core/runtime_config.h"
#include "core/user_settings.h"
#include "training/training_page.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTableWidget>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace quillora::desktop;

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
    QApplication app(argc, argv);

    const QString folder = home.filePath(QStringLiteral("materials"));
    int entries = 0;
    for (int d = 0; entries < 20000; ++d) {
        const QString sub = QStringLiteral("%1/take-%2").arg(folder).arg(d, 3, 10, QLatin1Char('0'));
        QDir().mkpath(sub);
        ++entries;
        for (int i = 0; i < 32 && entries < 20000; ++i, ++entries) {
            const bool audio = i == 0 && d % 2 == 0;
            QFile file(QStringLiteral("%1/%2.%3").arg(sub).arg(i).arg(audio ? "wav" : "txt"));
            if (!file.open(QIODevice::WriteOnly))
                return 1;
        }
    }

    RuntimeConfig config;
    config.taskRoot = home.filePath(QStringLiteral("tasks"));
    UserSettings settings(home.filePath(QStringLiteral("settings.json")));
    TrainingPage page(config, settings);
    auto* table = page.findChild<QTableWidget*>(QStringLiteral("filesTable"));

    std::vector<double> runs;
    for (int run = 0; run < 5; ++run) {
        page.setFiles({});
        const auto start = std::chrono::steady_clock::now();
        page.importMaterialsFrom(folder);
        runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(runs.begin(), runs.end());
    std::printf("training_import: %d entries, %d rows imported: median %.1f ms, slowest %.1f ms (target < 1000 ms)\n",
                entries, table->rowCount(), runs[runs.size() / 2], runs.back());
    return table->rowCount() == 128 ? 0 : 1;
}
