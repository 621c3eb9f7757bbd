#pragma once

// A task root with separated songs and an EditorPage over it whose devices,
// sink, keyboard modifiers and dialogs are fakes the test steers.

#include "audio/session.h"
#include "core/user_settings.h"
#include "editor/editor_page.h"
#include "platform/names.h"
#include "support/fake_audio_devices.h"
#include "support/fixture_files.h"
#include "support/song_stems.h"
#include "uikit/theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cmath>
#include <deque>
#include <memory>

namespace quillora::test {

// A stereo float sine of `frames` frames.
inline std::vector<float> sine(std::uint64_t frames, double cyclesPerFrame, float amplitude = 0.5f)
{
    std::vector<float> samples(2 * frames);
    for (std::uint64_t i = 0; i < frames; ++i)
        samples[2 * i] = samples[2 * i + 1] = amplitude * float(std::sin(6.283185307179586 * cyclesPerFrame * double(i)));
    return samples;
}

struct EditorFixture {
    QTemporaryDir dir;
    QString root;
    std::unique_ptr<desktop::UserSettings> settings;
    audio::fake::FakeOutput output;
    std::vector<audio::OutputDevice> devices{{L"fake:0", L"Fake speakers"}};
    bool devicesThrow = false;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    // Answers of the dialogs, taken in order; an empty queue cancels.
    std::deque<QStringList> openFilesAnswers;
    std::deque<QString> openFileAnswers;
    std::deque<QString> saveFileAnswers;
    std::deque<int> chooseAnswers;
    bool checkAnswer = false;
    QStringList asked;      // titles of every dialog shown, in order
    QStringList suggested;  // start folders or suggested names, in order

    EditorFixture()
    {
        root = dir.path();
        settings = std::make_unique<desktop::UserSettings>(dir.filePath(QStringLiteral("settings.json")));
    }

    // A separated song: separation/pairs/<key>/ with complete.json and both stems.
    void addSong(const QString& key, const QString& name, std::uint64_t frames, std::uint32_t rate = 48000)
    {
        const QString folder = dir.filePath(QStringLiteral("separation/pairs/") + key);
        QDir().mkpath(folder);
        writeStem((folder + QStringLiteral("/vocals.wav")).toStdString(), rate, sine(frames, 0.01));
        writeStem((folder + QStringLiteral("/instrumental.wav")).toStdString(), rate, sine(frames, 0.003, 0.3f));
        const QJsonObject complete{
            {QStringLiteral("schema"), 1},
            {QStringLiteral("cache_key"), key},
            {QStringLiteral("source_name"), name},
            {QStringLiteral("frames"), double(frames)},
            {QStringLiteral("rate"), double(rate)},
            {QStringLiteral("artifacts"),
             QJsonArray{QJsonObject{{QStringLiteral("file"), QStringLiteral("vocals.wav")}},
                        QJsonObject{{QStringLiteral("file"), QStringLiteral("instrumental.wav")}}}},
        };
        writeFile(folder + QStringLiteral("/complete.json"), QJsonDocument(complete).toJson());
    }

    QString vocalOf(const QString& key) const
    {
        return dir.filePath(QStringLiteral("separation/pairs/") + key + QStringLiteral("/vocals.wav"));
    }

    // With hosts: the separation and analysis hosts are the scenario-driven
    // fake host (tests/tasks/hosts/fake_host.py) run by the system Python;
    // its scenario file and records live beside the copied scripts.
    bool withHosts = false;

    QString hostRecords() const { return dir.filePath(QStringLiteral("project/tools")); }

    // Writes the fake host's scenario table ("separate", "analyze", ...).
    void hostScenarios(const QJsonObject& table) const
    {
        QDir().mkpath(hostRecords());
        writeFile(hostRecords() + QStringLiteral("/fake_host.json"), QJsonDocument(table).toJson());
    }

    // The requests the fake host received, in order.
    QList<QJsonObject> hostRequests() const
    {
        QList<QJsonObject> requests;
        for (const QByteArray& line : readFile(hostRecords() + QStringLiteral("/fake_requests.jsonl")).split('\n'))
            if (!line.trimmed().isEmpty())
                requests << QJsonDocument::fromJson(line).object().value(QStringLiteral("request")).toObject();
        return requests;
    }

    desktop::RuntimeConfig config() const
    {
        desktop::RuntimeConfig c;
        c.taskRoot = root;
        if (withHosts) {
            const QString project = dir.filePath(QStringLiteral("project"));
            const QString fake = QStringLiteral(QUILLORA_SOURCE_DIR "/tests/tasks/hosts/fake_host.py");
            QDir().mkpath(project + QStringLiteral("/tools"));
            for (const char* script : {"separation_host.py", "analysis_host.py"})
                QFile::copy(fake, project + QStringLiteral("/tools/") + QLatin1String(script));
            for (const char* id : {"separation", "analysis"}) {
                const QString python = platform::pythonInterpreter(project + QStringLiteral("/.venv-") + QLatin1String(id));
                QDir().mkpath(QFileInfo(python).absolutePath());
                QFile::link(QStringLiteral("/usr/bin/python3"), python);
            }
            c.projectRoot = project;
            c.python = QStringLiteral("/usr/bin/python3");
        }
        return c;
    }

    // The next queued answer (a default value when none is left); notes the title.
    template <class T>
    T answer(std::deque<T>& queue, const QString& title, const QString& start = QString())
    {
        asked << title;
        suggested << start;
        if (queue.empty())
            return T();
        T value = queue.front();
        queue.pop_front();
        return value;
    }

    desktop::EditorEnvironment environment()
    {
        desktop::EditorEnvironment e;
        e.sinkFactory = output.factory();
        e.outputDevices = [this] {
            if (devicesThrow)
                throw audio::Failure(audio::Error::DeviceSetup, -1);
            return devices;
        };
        e.keyboardModifiers = [this] { return modifiers; };
        e.dialogs.openFiles = [this](QWidget*, const QString& title, const QString& start, const QString&) {
            return answer(openFilesAnswers, title, start);
        };
        e.dialogs.openFile = [this](QWidget*, const QString& title, const QString& start, const QString&) {
            return answer(openFileAnswers, title, start);
        };
        e.dialogs.saveFile = [this](QWidget*, const QString& title, const QString& start, const QString&) {
            return answer(saveFileAnswers, title, start);
        };
        e.dialogs.choose = [this](QWidget*, const QString& title, const QString&, const QStringList&,
                                  const QString&, bool* checked) {
            asked << title;
            suggested << QString();
            if (checked)
                *checked = checkAnswer;
            if (chooseAnswers.empty())
                return -1;
            const int answer = chooseAnswers.front();
            chooseAnswers.pop_front();
            return answer;
        };
        e.dialogs.critical = [this](QWidget*, const QString& title, const QString&) {
            asked << title;
            suggested << QString();
        };
        return e;
    }

    // The dialog with a spy that sees the records made while constructing.
    std::unique_ptr<desktop::EditorPage> open(std::unique_ptr<QSignalSpy>& spy)
    {
        auto page = std::make_unique<desktop::EditorPage>(config(), *settings, nullptr, environment());
        spy = std::make_unique<QSignalSpy>(page.get(), &desktop::EditorPage::eventRecorded);
        QCoreApplication::processEvents();
        return page;
    }
};

// The child widget with that object name.
template <class T>
T* child(QWidget* page, const char* name)
{
    return page->findChild<T*>(QLatin1String(name));
}

inline int countOf(const QStringList& names, const QString& name)
{
    return int(names.count(name));
}

}  // namespace quillora::test
