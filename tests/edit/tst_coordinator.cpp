/*
 * Tests EditorCoordinator through a fake engine whose port lambdas write every call and log event
 * as words into one trace list. runScript turns a ';'-separated script into calls on the
 * coordinator or into changes to the fake's flags. scenarios then compares the joined trace and
 * the coordinator's final state number with each data row. Each edit step raises a local revision
 * counter and always reports project "A". The "ok" and "fail" steps answer the context of the last
 * dispatched render. Further tests check the task contexts carried by log events, session
 * matching, and which missing ports make the constructor throw.
 */
#include "edit/coordinator.h"
#include "project_builders.h"

#include <QTest>

using namespace quillora::edit;

namespace {

// Recording ports: every call and log event lands in `trace`. startPlayback
// makes the engine play from its frame; stop makes it idle unless `linger`.
struct FakeEngine {
    // Read by the playing port. startPlayback sets it, stop clears it unless linger is set, and
    // the run and idle steps set it directly.
    bool playing = false;
    bool linger = false;
    // When set, startPlayback still records its call but returns false and leaves playing and
    // heard unchanged.
    bool refuse = false;
    // Reported as snapshot.playedFrames. startPlayback sets it to its start frame and the run step
    // sets it, so an edit during playback can resume at this frame.
    std::uint64_t heard = 0;
    QStringList trace;
    // Context of each render request, in order. The ok and fail steps answer the last one.
    std::vector<TaskContext> dispatched;
    // Each log call keeps its full event name with its context, unlike trace, which keeps a
    // shortened name.
    std::vector<std::pair<QString, TaskContext>> events;

    // A vocal region from 100 to 200 becomes "V100-200"; any other track is written with the
    // letter I.
    static QString regionText(const ChangedRegion& region)
    {
        return QStringLiteral("%1%2-%3")
            .arg(region.track == Track::Vocal ? 'V' : 'I')
            .arg(region.start)
            .arg(region.end);
    }

    // Every lambda captures this, so the engine must outlive any coordinator built from these
    // ports; the tests declare the engine first for that reason.
    EditorCoordinator::Ports ports()
    {
        EditorCoordinator::Ports p;
        p.playing = [this] { return playing; };
        p.snapshot = [this] {
            quillora::audio::Snapshot snapshot;
            snapshot.playedFrames = heard;
            return snapshot;
        };
        p.stop = [this] {
            trace << "stop";
            if (!linger)
                playing = false;
        };
        // The flag is written as 0 or 1, so pausing shows as "pause(1)".
        p.pause = [this](bool paused) { trace << QStringLiteral("pause(%1)").arg(int(paused)); };
        p.seek = [this](std::uint64_t frame) { trace << QStringLiteral("seek(%1)").arg(frame); };
        p.startPlayback = [this](std::uint64_t frame, bool paused) {
            trace << QStringLiteral("start(%1,%2)").arg(frame).arg(int(paused));
            if (refuse)
                return false;
            playing = true;
            heard = frame;
            return true;
        };
        // "full" comes first, then each region, so a full render that also carries vocal 1..2 is
        // traced as "render(full V1-2)".
        p.render = [this](const EditorCoordinator::RenderRequest& request) {
            QStringList parts;
            if (request.full)
                parts << "full";
            for (const ChangedRegion& region : request.regions)
                parts << regionText(region);
            trace << QStringLiteral("render(%1)").arg(parts.join(' '));
            dispatched.push_back(request.context);
        };
        p.abortRender = [this] { trace << "abort"; };
        p.log = [this](const std::string& name, const TaskContext& context) {
            const QString event = QString::fromStdString(name);
            // Drops the first five characters, so "edit.transport_stop" is traced as
            // "L:transport_stop".
            trace << QStringLiteral("L:") + event.mid(5);
            events.emplace_back(event, context);
        };
        return p;
    }
};

// Builds an Applied result with the given revision and changed regions.
CommandResult applied(std::uint64_t revision, std::vector<ChangedRegion> regions)
{
    CommandResult result;
    result.code = CommandCode::Applied;
    result.revision = revision;
    result.regions = std::move(regions);
    return result;
}

EditProject songProject(const std::string& key)
{
    EditProject project = makeProject(key, "Song", 1000, 48000);
    return project;
}

// Runs a script of ';'-separated steps against a coordinator over `engine`.
void runScript(EditorCoordinator& coordinator, FakeEngine& engine, const QString& script)
{
    // Starts at 0 and is pre-incremented by each edit step, so the first edit reports revision 1.
    // An open step passes the current value.
    std::uint64_t revision = 0;
    for (const QString& raw : script.split(';', Qt::SkipEmptyParts)) {
        const QStringList words = raw.trimmed().split(' ');
        const QString& step = words.front();
        // A missing word yields an empty string, which toULongLong turns into 0.
        const auto number = [&](int i) { return words.value(i).toULongLong(); };
        if (step == "open") {
            coordinator.open(songProject(words.value(1).toStdString()), revision);
        } else if (step == "edit") {
            const Track track = words.value(1) == "V" ? Track::Vocal : Track::Instrumental;
            // Edits always report project "A", even after "open B", so only the revision and
            // regions vary between edits.
            coordinator.edited(songProject("A"), applied(++revision, {{track, number(2), number(3)}}));
        } else if (step == "edit-none") {
            // Carries a region but a NoChange code, so only the code can keep the coordinator from
            // reacting.
            CommandResult result = applied(++revision, {{Track::Vocal, 0, 10}});
            result.code = CommandCode::NoChange;
            coordinator.edited(songProject("A"), result);
        } else if (step == "edit-empty") {
            // An Applied result with no regions at all.
            coordinator.edited(songProject("A"), applied(++revision, {}));
        } else if (step == "tick") {
            coordinator.tick();
        } else if (step == "ok" || step == "fail") {
            // With nothing dispatched yet, a default context is answered instead.
            const TaskContext context = engine.dispatched.empty() ? TaskContext{} : engine.dispatched.back();
            // Records "=" followed by rendered's boolean as 0 or 1, so accepted and rejected
            // results show in the trace.
            engine.trace << QStringLiteral("=%1").arg(int(coordinator.rendered(context, step == "ok")));
        } else if (step == "play") {
            coordinator.play(number(1));
        } else if (step == "pause") {
            coordinator.pause();
        } else if (step == "seek") {
            coordinator.seek(number(1));
        } else if (step == "stop") {
            coordinator.stop();
        } else if (step == "shutdown") {
            coordinator.shutdown();
        } else if (step == "run") {
            // Makes the engine look busy at a given frame without going through the coordinator.
            engine.playing = true;
            engine.heard = number(1);
        } else if (step == "idle") {
            engine.playing = false;
        } else if (step == "linger") {
            engine.linger = true;
        } else if (step == "refuse") {
            engine.refuse = true;
        } else {
            // QFAIL returns from runScript, so the remaining steps of a bad script are not run.
            QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
        }
    }
}

// Trace of a fresh open: the engine is stopped, any render is aborted, then the session is logged.
const QString kOpened = "stop L:transport_stop abort L:session_open";
// The first tick after opening dispatches a full render, and completing it is accepted (=1).
const QString kReady = kOpened + " L:preview_dispatch render(full) L:preview_completed =1";
// The next tick starts playback at frame 0, not paused.
const QString kPlaying = kReady + " start(0,0) L:transport_restart";

}  // namespace

class TestCoordinator : public QObject {
    Q_OBJECT

private slots:
    // In these rows the state ends as 0 before any open and after shutdown, 1 right after an open,
    // 2 with a render out, 3 after a good render, and 4 after the first full render failed.
    void scenarios_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("trace");
        QTest::addColumn<int>("state");

        QTest::newRow("open renders in full at the first tick") << "open A; tick; ok" << kReady << 3;
        QTest::newRow("play while closed does nothing") << "play 10; tick" << "" << 0;
        QTest::newRow("play while failed does nothing")
            << "open A; tick; fail; play 10; tick"
            << kOpened + " L:preview_dispatch render(full) L:preview_failed =1" << 4;
        QTest::newRow("play while queued starts once ready")
            << "open A; play 500; tick; ok; tick" << kReady + " start(500,0) L:transport_restart" << 3;
        QTest::newRow("play then pause starts paused")
            << "open A; play 500; pause; tick; ok; tick" << kReady + " start(500,1) L:transport_restart" << 3;
        QTest::newRow("stop while rendering cancels the start")
            << "open A; play 5; tick; stop; ok; tick"
            << kOpened + " L:preview_dispatch render(full) stop L:transport_stop L:preview_completed =1" << 3;
        QTest::newRow("edit while playing resumes at the heard frame")
            << "open A; tick; ok; play 0; tick; run 700; edit V 100 200; tick; ok; tick"
            << kPlaying + " stop L:preview_dispatch render(V100-200) L:preview_completed =1 start(700,0) L:transport_restart"
            << 3;
        QTest::newRow("edit while paused resumes paused")
            << "open A; tick; ok; play 0; tick; run 300; pause; run 900; edit V 100 200; tick; ok; tick"
            << kPlaying + " pause(1) stop L:preview_dispatch render(V100-200) L:preview_completed =1 start(300,1) L:transport_restart"
            << 3;
        // Each edit during a render calls stop. The late result for revision 1 is rejected (=0).
        // The queued vocal regions 500-600 and 50-60 go out as one span, 50-600, beside the
        // instrumental 0-10.
        QTest::newRow("two edits during a render give one more render")
            << "open A; tick; ok; edit V 100 200; tick; edit V 500 600; edit I 0 10; edit V 50 60; ok; tick; ok"
            << kReady + " stop L:preview_dispatch render(V100-200) stop stop stop L:preview_completed =0"
                        " L:preview_dispatch render(V50-600 I0-10) L:preview_completed =1"
            << 3;
        QTest::newRow("failure then edit renders in full")
            << "open A; tick; fail; edit V 1 2; tick"
            << kOpened + " L:preview_dispatch render(full) L:preview_failed =1 stop L:preview_dispatch render(full V1-2)"
            << 2;
        // The failed result is not accepted (=0), yet it still forces the queued edit to be
        // rendered in full.
        QTest::newRow("failure with an edit queued makes it full")
            << "open A; tick; ok; edit V 1 2; tick; edit V 5 6; fail; tick"
            << kReady + " stop L:preview_dispatch render(V1-2) stop L:preview_failed =0 L:preview_dispatch render(full V5-6)"
            << 2;
        QTest::newRow("result after opening the same song again is stale")
            << "open A; tick; open A; ok"
            << kOpened + " L:preview_dispatch render(full) " + kOpened + " L:preview_stale =0" << 1;
        QTest::newRow("result after opening another song is stale")
            << "open A; tick; open B; ok"
            << kOpened + " L:preview_dispatch render(full) " + kOpened + " L:preview_stale =0" << 1;
        QTest::newRow("result after shutdown is stale")
            << "open A; tick; shutdown; ok"
            << kOpened + " L:preview_dispatch render(full) stop L:transport_stop abort L:preview_stale =0" << 0;
        QTest::newRow("edits that changed nothing do nothing, not even stop")
            << "open A; tick; ok; play 0; tick; edit-none; edit-empty; tick" << kPlaying << 3;
        QTest::newRow("play while ready and playing resumes the engine")
            << "open A; tick; ok; play 0; tick; play 50" << kPlaying + " pause(0)" << 3;
        // With linger set, stop leaves the engine playing, so play waits until the idle step makes
        // a later tick start at frame 50.
        QTest::newRow("play while a stop is under way restarts once idle")
            << "open A; tick; ok; play 0; tick; linger; stop; play 50; tick; idle; tick"
            << kPlaying + " stop L:transport_stop start(50,0) L:transport_restart" << 3;
        QTest::newRow("seek while idle or not ready only stores the frame")
            << "open A; seek 70; tick; ok; seek 80; play 80; tick; seek 5"
            << kReady + " start(80,0) L:transport_restart seek(5)" << 3;
        // After open, run makes the engine busy, so the first tick hands out nothing. Only after
        // idle does a tick dispatch the full render.
        QTest::newRow("no render is handed out while the engine plays")
            << "open A; run 10; tick; idle; tick"
            << kOpened + " L:preview_dispatch render(full)" << 2;
        // The failed start is logged once, and the second tick does not call start again.
        QTest::newRow("a refused start is not retried")
            << "open A; tick; ok; refuse; play 5; tick; tick" << kReady + " start(5,0) L:transport_start_failed" << 3;
    }

    // Each row gets a fresh engine and coordinator, so no flags or trace carry over between rows.
    void scenarios()
    {
        QFETCH(QString, script);
        QFETCH(QString, trace);
        QFETCH(int, state);
        FakeEngine engine;
        EditorCoordinator coordinator(engine.ports());
        runScript(coordinator, engine, script);
        QCOMPARE(engine.trace.join(' '), trace);
        QCOMPARE(int(coordinator.state()), state);
    }

    // Fields are songKey/epoch/revision/task. The epoch rises with each open, the task number
    // rises with each dispatch, and events outside a task carry task 0. The first stop happens
    // before any song, so its context is empty.
    void eventContextsComeInOrder()
    {
        FakeEngine engine;
        EditorCoordinator coordinator(engine.ports());
        runScript(coordinator, engine, "open A; tick; ok; edit V 1 2; tick; ok; open B");
        QStringList seen;
        for (const auto& [name, context] : engine.events)
            seen << QStringLiteral("%1 %2/%3/%4/%5")
                        .arg(name, QString::fromStdString(context.songKey))
                        .arg(context.epoch)
                        .arg(context.revision)
                        .arg(context.task);
        QCOMPARE(seen, QStringList({
                           "edit.transport_stop /0/0/0",
                           "edit.session_open A/1/0/0",
                           "edit.preview_dispatch A/1/0/1",
                           "edit.preview_completed A/1/0/1",
                           "edit.preview_dispatch A/1/1/2",
                           "edit.preview_completed A/1/1/2",
                           "edit.transport_stop A/1/1/0",
                           "edit.session_open B/2/1/0",
                       }));
    }

    // Each taskContext call hands out a larger task number. sameSession ignores the revision, but
    // a reopen of the same song or a shutdown ends the session.
    void taskContextsAndSessions()
    {
        FakeEngine engine;
        EditorCoordinator coordinator(engine.ports());
        coordinator.open(songProject("A"), 4);
        const TaskContext first = coordinator.taskContext();
        const TaskContext second = coordinator.taskContext();
        QCOMPARE(first.songKey, std::string("A"));
        QCOMPARE(first.revision, std::uint64_t(4));
        QVERIFY(second.task > first.task);
        QVERIFY(coordinator.sameSession(first));
        TaskContext otherRevision = first;
        otherRevision.revision = 99;
        QVERIFY(coordinator.sameSession(otherRevision));
        coordinator.open(songProject("A"), 4);
        QVERIFY(!coordinator.sameSession(first));
        const TaskContext reopened = coordinator.taskContext();
        coordinator.shutdown();
        QVERIFY(!coordinator.sameSession(reopened));
        QVERIFY(!coordinator.sameSession(TaskContext{}));
    }

    // One row per port, numbered as in the switch below.
    void missingPortsThrow_data()
    {
        QTest::addColumn<int>("port");
        for (int i = 0; i < 9; ++i)
            QTest::newRow(qPrintable(QString::number(i))) << i;
    }

    void missingPortsThrow()
    {
        QFETCH(int, port);
        FakeEngine engine;
        EditorCoordinator::Ports ports = engine.ports();
        switch (port) {
        case 0: ports.playing = {}; break;
        case 1: ports.snapshot = {}; break;
        case 2: ports.stop = {}; break;
        case 3: ports.pause = {}; break;
        case 4: ports.seek = {}; break;
        case 5: ports.startPlayback = {}; break;
        case 6: ports.render = {}; break;
        case 7: ports.abortRender = {}; break;
        case 8: ports.log = {}; break;
        }
        // Log is the one port whose absence does not throw; the coordinator still opens and
        // reaches state 1.
        if (port == 8) {
            EditorCoordinator coordinator(ports);
            coordinator.open(songProject("A"), 0);
            QCOMPARE(int(coordinator.state()), 1);
        } else {
            QVERIFY_THROWS_EXCEPTION(std::invalid_argument, EditorCoordinator{ports});
        }
    }
};

QTEST_GUILESS_MAIN(TestCoordinator)
#include "tst_coordinator.moc"
