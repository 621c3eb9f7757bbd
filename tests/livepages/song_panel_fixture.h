/*
 * Builds an AudioPanel for tests, in this order: start the server and install its reply handler,
 * place the alignment host script with a default failing scenario, create the settings the panel
 * reads, build the panel with injected seams, and attach the event spy last. Helpers write song
 * and stem files into the project, and drive a song through separation by polling until it is
 * ready and current. Other helpers read the recorded events back by name, as counts, the fields of
 * a single record, or every record in order.
 */
#pragma once

// A song panel over a project whose task hosts are the fake host kit's, an
// in-memory output, a local lyrics server answering queued replies (then
// "[]"), the fake lyric-alignment host and a spy on the panel's events.

#include "core/user_settings.h"
#include "library/stems_repository.h"
#include "livepages/audio_panel.h"
#include "lyric/lyric_panel.h"

#include "support/fake_audio_devices.h"
#include "support/fake_http_server.h"
#include "support/recorded_events.h"
#include "tasks/task_fixture.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace quillora::test {

// Returns the whole file, or an empty array if it cannot be opened, so a missing alignment request
// parses to an empty object.
inline QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct SongPanelBench {
    TaskProject project;
    FakeHttpServer server;
    // Replies the server hands out first in, first out; once the list is empty, every request gets
    // status 200 with "[]".
    QList<HttpResponse> answers;
    std::unique_ptr<desktop::UserSettings> settings;
    audio::fake::FakeOutput output;
    // Returned by the clock seam, so the panel's time moves only when a test sets this field.
    qint64 nowMs = 0;  // the panel's clock
    std::unique_ptr<desktop::AudioPanel> panel;
    std::unique_ptr<QSignalSpy> events;

    explicit SongPanelBench(audio::fake::FakeOutput::Options outputOptions = {}) : output(outputOptions)
    {
        server.listen();
        server.setHandler([this](const HttpRequest&) {
            return answers.isEmpty() ? HttpResponse::json(200, "[]") : answers.takeFirst();
        });
        QFile::copy(QStringLiteral(QUILLORA_SOURCE_DIR "/tests/lyric/hosts/fake_lyric_alignment_host.py"),
                    project.config.projectRoot + QStringLiteral("/tools/lyric_alignment_host.py"));
        // By default the host writes a single failed state with REFERENCE_NOT_MATCHED, so
        // alignment fails unless a test installs another scenario.
        alignment({{"writes", QJsonArray{"{\"state\":\"failed\",\"error_code\":\"REFERENCE_NOT_MATCHED\"}\n"}}});
        settings = std::make_unique<desktop::UserSettings>(project.path(QStringLiteral("settings.json")));
        settings->data.karaokeLibraryRemembered = true;
        desktop::AudioPanelSeams seams;
        seams.sinkFactory = output.factory();
        seams.lyricsServiceUrl = server.url();
        seams.lyricsStepDelayMs = 0;
        seams.clockMs = [this] { return nowMs; };
        panel = std::make_unique<desktop::AudioPanel>(*settings, nullptr, nullptr, project.config, seams);
        events = std::make_unique<QSignalSpy>(panel.get(), &desktop::AudioPanel::eventRecorded);
    }

    void answer(const QByteArray& json) { answers.append(HttpResponse::json(200, json)); }

    // The lyric-alignment host's scenario (see its script).
    void alignment(QJsonObject scenario)
    {
        // Each scenario points the host at this project file, which alignmentRequest later reads.
        scenario.insert("request_file", project.path(QStringLiteral("alignment-request.json")));
        writeJson(project.config.projectRoot + QStringLiteral("/tools/scenario.json"), scenario);
    }
    QJsonObject alignmentRequest() const
    {
        return QJsonDocument::fromJson(readAll(project.path(QStringLiteral("alignment-request.json")))).object();
    }

    // A song file in the project folder (its content is its name).
    QString songFile(const QString& name) const
    {
        const QString path = project.path(QStringLiteral("songs/") + name);
        writeFile(path, name.toUtf8());
        return path;
    }

    // Adds a file song, makes it current and waits until it is separated.
    QString readySong(const QString& name, double seconds = 3.0)
    {
        project.setScenario(QStringLiteral("separate"), QJsonObject{{"seconds", seconds}});
        panel->addSongs({songFile(name)});
        // The added song is taken to be the last one in the library; if the library is empty, the
        // result is an empty id.
        const int index = int(panel->library().songs().size()) - 1;
        if (index < 0)
            return {};
        const QString id = panel->library().songs().at(index).id;
        if (panel->currentSongId() != id)
            panel->selectSong(index);
        // Polls for up to 20 s until the entry shows the ready state string and is the current
        // song. On timeout the result is an empty string.
        const bool ready = QTest::qWaitFor([this, id] {
            const desktop::SongEntry* entry = song(id);
            return entry && entry->state == QStringLiteral("就绪") && panel->currentSongId() == id;
        }, 20000);
        return ready ? id : QString();
    }

    // Registers an edit of `seconds` seconds (empty stem files) under `key`.
    bool registerEdit(const QString& key, const QString& name, double seconds) const
    {
        const QString root = project.config.taskRoot;
        const QString folder = root + QStringLiteral("/edit/exports/") + key;
        QString error;
        // Stops at the first failure: either placeholder write or the registration. The frame
        // count is seconds times 48000, so 2.5 s registers 120000 frames at 48000 Hz.
        return writeFile(folder + QStringLiteral("/vocal.wav"), "RIFF") &&
               writeFile(folder + QStringLiteral("/instrumental.wav"), "RIFF") &&
               desktop::StemsRepository::registerEdited(
                   root, {key, name, QStringLiteral("stems"), std::uint64_t(seconds * 48000), 48000}, &error);
    }

    const desktop::SongEntry* song(const QString& id) const
    {
        const int i = panel->library().indexOf(id);
        // Null when the id is not in the library.
        return i < 0 ? nullptr : &panel->library().songs().at(i);
    }
    QString status() const { return panel->findChild<QLabel*>(QStringLiteral("audioStatus"))->text(); }
    QString lyricStatus() const { return panel->lyricsSection()->statusLine()->text(); }
    int count(const QString& event) const { return int(eventNames(*events).count(event)); }
    QJsonObject fields(const QString& event) const { return eventFields(*events, event); }
    // Every record of `event`, in order.
    QList<QJsonObject> all(const QString& event) const
    {
        QList<QJsonObject> found;
        // Each spy record holds the event name at index 0 and its fields at index 1.
        for (const QList<QVariant>& call : *events) {
            if (call.at(0).toString() == event)
                found.append(call.at(1).toJsonObject());
        }
        return found;
    }
    bool waitFor(const QString& event, int timeoutMs = 20000) const
    {
        // True once any record of that name exists, including records made before this call.
        return QTest::qWaitFor([this, event] { return count(event) > 0; }, timeoutMs);
    }
};

}  // namespace quillora::test
