// Crash safety of every writer of user data: a forked child writes in a loop
// and is killed with SIGKILL at a random moment; the file on disk must then
// be a complete version (the old one or the new one), never a cut one.

#include "core/runtime_config.h"
#include "core/storage_locations.h"
#include "core/storage_schedule.h"
#include "core/user_settings.h"
#include "editor/project_io.h"
#include "library/stems_repository.h"
#include "mix/mix_exporter.h"
#include "services/announcement_store.h"
#include "support/mix_fixtures.h"
#include "support/stereo_wav_file.h"
#include "wavio/wav_io.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>

using namespace quillora;
using namespace quillora::desktop;

namespace {

// Each row forks and kills one child per round, so a row runs 200 kills and waits about half of
// maxDelayMs per round on average.
constexpr int kRounds = 200;

// One writer: `write(n)` writes version n; `check()` reads what is on disk
// and returns an empty text when it is a complete version.
struct Writer {
    // Called with rising version numbers, in the parent for version 0 and then over and over in
    // forked children; each call must leave one whole version on disk.
    std::function<void(std::uint64_t)> write;
    // Runs in the parent only after the child is dead, so it sees exactly what the killed writer
    // left behind.
    std::function<QString()> check;
    int maxDelayMs = 10;  // kill moments are spread over [0, maxDelayMs] ms
};

// An unreadable or missing file gives an empty text, which no JSON check accepts, so a lost file
// is reported as cut rather than raising an error.
QString readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Runs `write` for versions first, first + 1, ... until killed. Never returns.
[[noreturn]] void writeForever(const Writer& writer, std::uint64_t first)
{
    // Only SIGKILL ends the loop, so the child never returns into the test framework's code after
    // the fork.
    for (std::uint64_t n = first;; ++n)
        writer.write(n);
}

// The settings file: song paths and a name, all of one version.
Writer settingsWriter(const QString& folder)
{
    const QString path = folder + QStringLiteral("/settings.json");
    // Version n names the model "v<n>" and files every song under "/songs/v<n>/", so a file that
    // holds parts of two versions has paths that disagree with the name.
    return {[path](std::uint64_t n) {
                UserSettings settings(path);
                settings.data.trainingModelName = QStringLiteral("v%1").arg(n);
                for (int i = 0; i < 200; ++i)
                    settings.data.karaokeSongFiles << QStringLiteral("/songs/v%1/%2.wav").arg(n).arg(i);
                settings.save();
            },
            [path] {
                UserSettings settings(path);
                // A file that loads only as a fallback or default counts as broken as well, not
                // just one that fails to load.
                if (!settings.load() || settings.loadStatus() != UserSettings::LoadStatus::Loaded)
                    return QStringLiteral("settings do not load");
                // The leading "v" is dropped: a model name of "v1005" gives the version "1005".
                const QString version = settings.data.trainingModelName.mid(1);
                if (settings.data.karaokeSongFiles.size() != 200)
                    return QStringLiteral("song list cut");
                for (const QString& file : settings.data.karaokeSongFiles) {
                    // The trailing slash keeps versions apart by prefix: for version "100", a path
                    // under "/songs/v1005/" does not match "/songs/v100/".
                    if (!file.startsWith(QStringLiteral("/songs/v%1/").arg(version)))
                        return QStringLiteral("mixed versions");
                }
                return QString();
            }};
}

// User presets added and removed in turn through the settings.
Writer presetWriter(const QString& folder)
{
    const QString path = folder + QStringLiteral("/presets/settings.json");
    // Even versions remove the test preset and odd ones add it again, so the preset list is
    // rewritten in both directions.
    return {[path](std::uint64_t n) {
                UserSettings settings(path);
                // The existing file is loaded first, so each save carries the other presets
                // forward instead of replacing the list with defaults.
                settings.load();
                const QString id = QStringLiteral("user.kill-test");
                if (n % 2 == 0) {
                    // When removePreset returns false, the file is saved explicitly, so an even
                    // version still performs a write.
                    if (!settings.removePreset(true, id))
                        settings.save();
                    return;
                }
                VoicePreset preset;
                preset.id = id;
                // The name holds non-ASCII characters and the version modulo 1000, so the saved
                // text changes from one version to the next.
                preset.name = QStringLiteral("预设%1").arg(n % 1000);
                settings.addPreset(true, preset, nullptr);
            },
            [path] {
                UserSettings settings(path);
                if (!settings.load() || settings.loadStatus() != UserSettings::LoadStatus::Loaded)
                    return QStringLiteral("preset file does not load");
                // Four or five presets pass, and six fail, so a second copy of the kill-test
                // preset is caught.
                return settings.presets(true).size() - 4 <= 1 ? QString() : QStringLiteral("presets duplicated");
            }};
}

// An imported song's registration, and the hidden list.
Writer registryWriter(const QString& folder)
{
    const QString root = folder + QStringLiteral("/registry");
    const QString vocal = folder + QStringLiteral("/v.wav");
    const QString instrumental = folder + QStringLiteral("/i.wav");
    // The stems only need to exist: opening them for writing creates them empty before any
    // registration points at them.
    QFile::remove(vocal);
    QFile(vocal).open(QIODevice::WriteOnly);
    QFile(instrumental).open(QIODevice::WriteOnly);
    return {[=](std::uint64_t n) {
                ImportedRegistration r;
                r.key = QStringLiteral("imported-song");
                // The version plus 2000 CJK characters make each registration large, which spreads
                // a write over more time for a kill to land in.
                r.name = QStringLiteral("v%1 ").arg(n) + QString(2000, u'歌');
                r.vocal = vocal;
                r.instrumental = instrumental;
                // Both frame counts carry the version: version 1005 is stored with 1006 frames and
                // a name that starts with "v1005 ".
                r.vocalFrames = n + 1;
                r.instrumentalFrames = n + 1;
                r.rate = 44100;
                StemsRepository::registerImported(root, r, nullptr);
                // Hiding and revealing one of seven names in turn rewrites the hidden list on
                // every version.
                if (n % 2 == 0)
                    StemsRepository::hide(root, QStringLiteral("hidden-%1").arg(n % 7));
                else
                    StemsRepository::reveal(root, QStringLiteral("hidden-%1").arg(n % 7));
            },
            [=] {
                const std::optional<StemsEntry> entry = StemsRepository::find(root, QStringLiteral("imported-song"));
                if (!entry)
                    return QStringLiteral("registration lost");
                // The name rebuilt from the frame count must match the stored one, so a name from
                // one version stored with frames from another fails.
                if (entry->name != QStringLiteral("v%1 ").arg(entry->vocalFrames - 1) + QString(2000, u'歌'))
                    return QStringLiteral("registration mixed");
                const QJsonDocument hidden =
                    QJsonDocument::fromJson(readAll(root + QStringLiteral("/edit/hidden_songs.json")).toUtf8());
                // Only the shape of the hidden list is checked, because which names it holds
                // changes from one version to the next.
                return hidden.isArray() ? QString() : QStringLiteral("hidden list cut");
            },
            15};
}

// Every version writes 300 clips that share one fade, fade_in_ms = n % 100, and sets next_clip_id
// = 302 + n, so both values record the version.
Writer projectWriter(const QString& folder)
{
    const QString path = folder + QStringLiteral("/edit/projects/song.json");
    return {[path](std::uint64_t n) {
                edit::EditProject project = edit::makeProject("song", "歌", 1'000'000, 48000);
                // The clips that makeProject created are replaced by the 300 built below, whose
                // ids run from 1 to 300.
                project.clips.clear();
                for (std::uint64_t i = 0; i < 300; ++i) {
                    edit::Clip clip;
                    clip.id = i + 1;
                    clip.source_start = 1000 * i;
                    clip.source_end = 1000 * i + 500;
                    clip.place = 1000 * i;
                    clip.fade_in_ms = std::uint32_t(n % 100);
                    project.clips.push_back(clip);
                }
                // The instrumental clip gets id 301, after the vocal ids; makeProject must have
                // created at least one instrumental clip for front() to be valid.
                project.instrumental_clips.front().id = 301;
                project.next_clip_id = 302 + n;
                desktop::project_io::save(path, project);
            },
            [path] {
                edit::EditProject project;
                const auto outcome = desktop::project_io::load(path, project);
                if (!outcome.ok)
                    return QStringLiteral("project does not load: ") + outcome.code;
                // The first clip's fade is the reference: every other clip must carry the same
                // value.
                const std::uint32_t fade = project.clips.front().fade_in_ms;
                for (const edit::Clip& clip : project.clips) {
                    if (clip.fade_in_ms != fade)
                        return QStringLiteral("mixed versions");
                }
                // The fade must agree with the version taken from next_clip_id: 1539 gives (1539 -
                // 302) % 100 = 1237 % 100 = 37.
                return project.clips.size() == 300 && fade == (project.next_clip_id - 302) % 100
                    ? QString()
                    : QStringLiteral("project mixed");
            }};
}

// A whole mix export: the mix and the export folder's vocal.
Writer exportWriter(const QString& folder)
{
    const std::filesystem::path root = folder.toStdString();
    // One shared request serves both lambdas and every copy of the Writer; a forked child works on
    // its own copy of the parent's memory.
    auto request = std::make_shared<mix::MixExporter::Request>();
    request->vocalSource = root / "vocal.wav";
    request->instrumentalSource = root / "instrumental.wav";
    request->mixOutput = root / "mix.wav";
    request->exportRoot = root / "exports";
    // 4410 frames at 44100 Hz is a tenth of a second of audio.
    constexpr std::uint64_t kFrames = 4410;
    test::writeStereoWav(QString::fromStdString(request->vocalSource.string()), 44100,
                         test::stereoNoise(kFrames, 1, 0.2f));
    test::writeStereoWav(QString::fromStdString(request->instrumentalSource.string()), 44100,
                         test::stereoNoise(kFrames, 2, 0.2f));
    request->project = mix::makeProject(request->vocalSource.string(), request->instrumentalSource.string(), 44100);
    // A complete export reports 4410 frames in its header and is exactly 44 + 8 × 4410 = 35324
    // bytes long. The file_size overload that takes an error_code returns its error value for a
    // missing file, so a missing file fails instead of throwing.
    const auto complete = [](const std::filesystem::path& path) {
        const edit::WavInfo info = edit::wavHeader(path);
        std::error_code error;
        return info.ok && info.frames == kFrames && std::filesystem::file_size(path, error) == 44 + 8 * kFrames;
    };
    // The version is ignored, because every export writes the same content; the call blocks until
    // the exporter reports a result, so one call is one whole export.
    return {[request](std::uint64_t) {
                std::mutex mutex;
                std::condition_variable done;
                bool finished = false;
                mix::MixExporter exporter(
                    [&](const mix::MixExporter::Result&) {
                        std::lock_guard lock(mutex);
                        // The flag is set under the mutex, so a result that arrives before the
                        // wait below starts is not lost.
                        finished = true;
                        done.notify_all();
                    },
                    {});
                exporter.start(*request);
                std::unique_lock lock(mutex);
                // The predicate makes the wait end only after the result callback has set
                // finished.
                done.wait(lock, [&] { return finished; });
            },
            [request, complete] {
                if (!complete(request->mixOutput))
                    return QStringLiteral("mix cut");
                // Every entry below the export root is treated as a folder that must hold a
                // complete vocal.wav.
                for (const auto& entry : std::filesystem::directory_iterator(request->exportRoot)) {
                    if (!complete(entry.path() / "vocal.wav"))
                        return QStringLiteral("exported vocal cut");
                }
                return QString();
            },
            80};
}

// State files: the seen announcements, a scheduled cache cleanup and a
// runtime's pyvenv.cfg.
Writer stateWriter(const QString& folder)
{
    const QString seen = folder + QStringLiteral("/announcements_seen.json");
    const QString pyvenv = folder + QStringLiteral("/venv/pyvenv.cfg");
    QDir().mkpath(folder + QStringLiteral("/venv"));
    QFile cfg(pyvenv);
    cfg.open(QIODevice::WriteOnly);
    // The file starts with a home line and ends with the version line, which the check expects to
    // survive every rewrite.
    cfg.write("home = /old\nversion = 3.11\n");
    cfg.close();
    return {[=](std::uint64_t n) {
                announcement::AnnouncementStore store(seen);
                for (int i = 0; i < 50; ++i)
                    store.markSeen(int(n % 100000) * 50 + i + 1);
                rewritePyvenvHome(pyvenv, QStringLiteral("/opt/python-%1/bin").arg(n));
                // Scheduling writes the cleanup request that the check reads back as
                // storage-cleanup.json under appData.
                scheduleCacheCleanup(StorageLocations::load(), nullptr);
            },
            [=] {
                const QJsonDocument store = QJsonDocument::fromJson(readAll(seen).toUtf8());
                if (!store.isObject() || !store.object().value(QStringLiteral("seen")).isArray())
                    return QStringLiteral("seen store cut");
                const QString text = readAll(pyvenv);
                // Exactly one home line is allowed, and the version line must come last, so a
                // doubled or half-replaced file is caught.
                if (!text.startsWith(QStringLiteral("home = /opt/python-")) || !text.endsWith(QStringLiteral("version = 3.11\n"))
                    || text.count(QStringLiteral("home")) != 1)
                    return QStringLiteral("pyvenv.cfg cut: ") + text;
                const StorageLocations locations = StorageLocations::load();
                const QString request = readAll(locations.appData + QStringLiteral("/storage-cleanup.json"));
                return QJsonDocument::fromJson(request.toUtf8()).isObject() ? QString()
                                                                             : QStringLiteral("cleanup request cut");
            }};
}

}  // namespace

class TestCrashSafety : public QObject {
    Q_OBJECT

private slots:
    // The row values index the makers array below, so the two lists must stay in the same order.
    void killedWriterLeavesACompleteFile_data()
    {
        QTest::addColumn<int>("writer");
        QTest::newRow("settings") << 0;
        QTest::newRow("presets") << 1;
        QTest::newRow("registry") << 2;
        QTest::newRow("project") << 3;
        QTest::newRow("export") << 4;
        QTest::newRow("state files") << 5;
    }
    void killedWriterLeavesACompleteFile()
    {
        QFETCH(int, writer);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        using Make = Writer (*)(const QString&);
        const Make makers[] = {settingsWriter, presetWriter, registryWriter, projectWriter, exportWriter, stateWriter};
        // The writer is built in the parent, so its setup files exist before any child runs.
        const Writer w = makers[writer](dir.path());
        // Version 0 is written and checked before any kill, so a child killed before its first
        // write still leaves a complete file behind.
        w.write(0);
        QCOMPARE(w.check(), QString());

        // A fixed seed per row makes the kill moments the same on every run while giving each
        // writer its own sequence.
        std::mt19937 random(20261214u + unsigned(writer));
        // The delay is drawn in microseconds, from 0 to maxDelayMs × 1000; the default of 10 ms
        // gives 0 to 10000.
        std::uniform_int_distribution<int> delayUs(0, w.maxDelayMs * 1000);
        std::uint64_t next = 1;
        for (int round = 0; round < kRounds; ++round) {
            const pid_t child = ::fork();
            QVERIFY(child >= 0);
            if (child == 0)
                writeForever(w, next);
            ::usleep(useconds_t(delayUs(random)));
            // SIGKILL runs no destructors, flushes or exit handlers, so only data that already
            // reached the kernel survives; the test covers the death of the process, not a system
            // crash.
            QCOMPARE(::kill(child, SIGKILL), 0);
            int status = 0;
            // Reaping the child makes sure it is gone before the check reads the files, and leaves
            // no zombie behind.
            QCOMPARE(::waitpid(child, &status, 0), child);
            // A child that ended on its own, for example through an exception in write, makes the
            // round meaningless.
            QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "the writer ended by itself");
            const QString problem = w.check();
            QVERIFY2(problem.isEmpty(), qPrintable(QStringLiteral("round %1: %2").arg(round).arg(problem)));
            // Round 0's child starts at version 1, round 1's at 1001, and so on.
            next += 1000;  // the next child's versions differ from this one's
        }
    }
};

QTEST_GUILESS_MAIN(TestCrashSafety)
#include "tst_crash_safety.moc"
