#pragma once

// Drives the window's real studio page through the fake task host: a project
// root with the fake under every host name, and activities held at gates so
// a test decides when the studio is idle again.

#include "editor/editor_page.h"
#include "shell/main_window.h"
#include "studio/studio_page.h"
#include "tasks/task_fixture.h"
#include "training/training_page.h"

#include <QPushButton>
#include <QTest>

namespace quillora::test {

class StudioRig {
public:
    static constexpr int kWaitMs = 20000;

    // Without the studio host, so that no voice-library scan runs in the
    // background of a window test that does not ask for one.
    StudioRig() { enableStudioHost(false); }
    // The fake hosts go into an existing project root (beside its own tools).
    explicit StudioRig(const QString& projectRoot) : project(projectRoot) { enableStudioHost(false); }

    // The studio host serves training, conversion, scans and high notes.
    void enableStudioHost(bool enabled) const { project.setAvailable(desktop::TaskKind::Scan, enabled); }

    // The base configuration with this rig's project root and high-note root,
    // and its interpreter when the base names none; task root and settings
    // stay the caller's.
    desktop::RuntimeConfig config(desktop::RuntimeConfig base) const
    {
        base.projectRoot = project.config.projectRoot;
        if (base.python.isEmpty())
            base.python = project.config.python;
        base.highNotesRoot = project.config.highNotesRoot;
        return base;
    }

    // Set before the window exists: the voice-library scan the conversion
    // page starts holds until releaseScan().
    void holdScan() const
    {
        enableStudioHost(true);
        project.setScenario(QStringLiteral("scan"), QJsonObject{{QStringLiteral("gate"), QStringLiteral("scan")}});
    }
    bool releaseScan() const { return project.openGate(QStringLiteral("scan")); }

    // Starts a material inspection on the studio's training page that keeps
    // working, cancel lines or not, until releaseTraining().
    bool holdTraining(desktop::MainWindow& window) const
    {
        project.setScenario(QStringLiteral("inspect"), QJsonObject{{QStringLiteral("gate"), QStringLiteral("training")},
                                                                   {QStringLiteral("ignore_cancel"), true}});
        const QString take = project.path(QStringLiteral("take.wav"));
        writeFile(take, "RIFF");
        auto* training = window.studioPage()->findChild<desktop::TrainingPage*>();
        if (!training)
            return false;
        window.studioPage()->setFiles({take});
        auto* start = training->findChild<QPushButton*>(QStringLiteral("startTask"));
        if (!start || !start->isEnabled())
            return false;
        const qsizetype before = project.requests(QStringLiteral("inspect")).size();
        start->click();
        // Held once the host itself took the request (stop requests reach it then).
        return QTest::qWaitFor(
            [&] { return training->busy() && project.requests(QStringLiteral("inspect")).size() > before; }, kWaitMs);
    }
    bool releaseTraining() const { return project.openGate(QStringLiteral("training")); }

    // How often the held inspection was asked to stop.
    int stopRequests() const { return int(project.cancelLines().size()); }

    TaskProject project;
};

}  // namespace quillora::test
