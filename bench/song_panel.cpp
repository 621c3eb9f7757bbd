// Cost of the song panel's list with 1000 file songs: adding the files (the
// library's addFiles plus the first drawing of every row) and redrawing the
// list after one song's state changed. Runs offscreen with a temporary HOME.

#include "core/user_settings.h"
#include "livepages/audio_panel.h"
#include "support/fake_audio_devices.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace quillora::desktop;

namespace {

// Creates 1000 placeholder .wav files under a temporary HOME, each holding only the four bytes
// "RIFF". In each of three runs it builds an AudioPanel with its own settings file and a
// FakeOutput sink, times addSongs on all files, then times twenty setState calls on songs 500 to
// 519. The environment is set before QApplication is built, so the offscreen platform and the
// temporary data folder apply, and medians of the 3 add times and 60 refresh times are printed.
double elapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Takes a copy so the caller's order is kept; for an even count it returns the upper middle value,
// e.g. index 30 of 60.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
    QApplication app(argc, argv);

    QStringList files;
    for (int i = 0; i < 1000; ++i) {
        // Zero padding to four digits (e.g. "0007") makes name order match number order.
        const QString path = home.filePath(QStringLiteral("songs/%1 - 歌曲.wav").arg(i, 4, 10, QLatin1Char('0')));
        if (i == 0)
            QDir().mkpath(home.filePath(QStringLiteral("songs")));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        file.write("RIFF");
        files.append(path);
    }

    std::vector<double> adds;
    std::vector<double> refreshes;
    for (int run = 0; run < 3; ++run) {
        // Each run gets its own settings file, so no run starts from what an earlier run saved.
        UserSettings settings(home.filePath(QStringLiteral("settings-%1.json").arg(run)));
        settings.data.karaokeLibraryRemembered = true;
        RuntimeConfig config;
        config.taskRoot = home.filePath(QStringLiteral("tasks"));
        quillora::audio::fake::FakeOutput output;
        AudioPanelSeams seams;
        seams.sinkFactory = output.factory();
        AudioPanel panel(settings, nullptr, nullptr, config, seams);

        auto t0 = std::chrono::steady_clock::now();
        panel.addSongs(files);
        adds.push_back(elapsedMs(t0));

        SongLibrary& library = panel.library();
        for (int i = 0; i < 20; ++i) {
            // Ids come from the library's own order, 500 + i.
            const QString id = library.songs().at(500 + i).id;
            t0 = std::chrono::steady_clock::now();
            library.setState(id, QStringLiteral("分离中 %1%").arg(i), QString());  // changed() -> refreshSongs
            refreshes.push_back(elapsedMs(t0));
        }
    }
    std::printf("addSongs of 1000 files (library addFiles + first drawing of the rows): median %.1f ms\n",
                median(adds));
    std::printf("refreshSongs on 1000 songs after one state change: median %.3f ms (target under 5 ms)\n",
                median(refreshes));
    return 0;
}
