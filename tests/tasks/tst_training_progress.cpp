/*
 * Checks TrainingProgress, which judges each snapshot of a running task and reports whether it
 * shows progress. The data-driven test feeds a sequence of snapshots to one record and compares
 * every observe() result. It then compares the stage and counter the record kept. A second test
 * checks that reset() clears both. Taken together, the rows set the rules: a new stage counts, a
 * step counts only when it is above the kept one, and a snapshot without a usable stage never
 * counts.
 */
#include "tasks/training_progress.h"

#include <QJsonArray>
#include <QTest>

using quillora::desktop::TrainingProgress;

namespace {

// Builds a running-state snapshot whose detail holds `member` set to `counter` when a member name
// is given. An undefined `stage` leaves the key out, so snapshot(Undefined) tests a missing stage
// while snapshot(QString()) tests an empty one.
QJsonObject snapshot(const QJsonValue& stage, const QString& member = {}, const QJsonValue& counter = {})
{
    QJsonObject detail;
    if (!member.isEmpty())
        detail[member] = counter;
    QJsonObject result{{QStringLiteral("state"), QStringLiteral("running")}, {QStringLiteral("detail"), detail}};
    if (!stage.isUndefined())
        result[QStringLiteral("stage")] = stage;
    return result;
}

// A train-stage snapshot; train(10) gives stage "train" with detail {"step": 10}, and
// train(QJsonValue()) sets the step to null.
QJsonObject train(const QJsonValue& step)
{
    return snapshot(QStringLiteral("train"), QStringLiteral("step"), step);
}

}  // namespace

class TestTrainingProgress : public QObject {
    Q_OBJECT

private slots:
    void sequences_data()
    {
        QTest::addColumn<QList<QJsonObject>>("snapshots");
        QTest::addColumn<QList<bool>>("progress");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<int>("counter");

        QTest::newRow("same and smaller step") << QList<QJsonObject>{train(10), train(10), train(9)}
                                               << QList<bool>{true, false, false} << "train" << 10;
        QTest::newRow("larger step") << QList<QJsonObject>{train(10), train(11)} << QList<bool>{true, true} << "train"
                                     << 11;
        QTest::newRow("stage changes back and forth")
            << QList<QJsonObject>{train(10), snapshot(QStringLiteral("features"), QStringLiteral("clip"), 3), train(5)}
            << QList<bool>{true, true, true} << "train" << 5;
        QTest::newRow("preprocess file index")
            << QList<QJsonObject>{snapshot(QStringLiteral("preprocess"), QStringLiteral("file_index"), 0),
                                  snapshot(QStringLiteral("preprocess"), QStringLiteral("file_index"), 1)}
            << QList<bool>{true, true} << "preprocess" << 1;
        // A snapshot lacking a stage does not count and leaves the kept stage and counter
        // untouched.
        QTest::newRow("no stage") << QList<QJsonObject>{train(3), snapshot(QJsonValue(QJsonValue::Undefined))}
                                  << QList<bool>{true, false} << "train" << 3;
        QTest::newRow("empty stage") << QList<QJsonObject>{snapshot(QString())} << QList<bool>{false} << "" << -1;
        QTest::newRow("stage not a string") << QList<QJsonObject>{snapshot(7)} << QList<bool>{false} << "" << -1;
        // A stage with no known counter member counts only on entry and keeps counter -1, so its
        // rising step is ignored.
        QTest::newRow("stage outside the table counts once")
            << QList<QJsonObject>{snapshot(QStringLiteral("export"), QStringLiteral("step"), 1),
                                  snapshot(QStringLiteral("export"), QStringLiteral("step"), 2)}
            << QList<bool>{true, false} << "export" << -1;
        // Only JSON numbers are read: the string "9" is not progress even though 9 is above 1.
        QTest::newRow("step as text") << QList<QJsonObject>{train(1), train(QStringLiteral("9"))}
                                      << QList<bool>{true, false} << "train" << 1;
        // A non-whole step reads as -1, but the snapshot still counts because its stage is new.
        QTest::newRow("fractional step reads -1") << QList<QJsonObject>{train(2.5)} << QList<bool>{true} << "train"
                                                  << -1;
        // A null step reads -1, so a later step 0 is above it and counts.
        QTest::newRow("missing counter then counter") << QList<QJsonObject>{train(QJsonValue()), train(0)}
                                                      << QList<bool>{true, true} << "train" << 0;
        QTest::newRow("stage is case-sensitive")
            << QList<QJsonObject>{train(4), snapshot(QStringLiteral("Train"), QStringLiteral("step"), 1)}
            << QList<bool>{true, true} << "Train" << -1;
    }
    void sequences()
    {
        QFETCH(QList<QJsonObject>, snapshots);
        QFETCH(QList<bool>, progress);
        QFETCH(QString, stage);
        QFETCH(int, counter);
        TrainingProgress record;
        for (qsizetype i = 0; i < snapshots.size(); ++i)
            QCOMPARE(record.observe(snapshots.at(i)), progress.at(i));
        QCOMPARE(record.stage, stage);
        QCOMPARE(record.counter, counter);
    }

    // After reset(), a step of 1, below the 10 seen before, counts again.
    void resetForgetsTheStage()
    {
        TrainingProgress record;
        QVERIFY(record.observe(train(10)));
        record.reset();
        QCOMPARE(record.stage, QString());
        QCOMPARE(record.counter, -1);
        QVERIFY(record.observe(train(1)));
    }
};

QTEST_GUILESS_MAIN(TestTrainingProgress)
#include "tst_training_progress.moc"
