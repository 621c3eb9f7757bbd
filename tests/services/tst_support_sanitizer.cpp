/*
 * Checks the support sanitizer: the schema resource's named lists, the version and error-code
 * patterns, and sanitizeSupportEvent. That function turns a raw log record into an object that
 * holds only listed values, a time in milliseconds, a keyed task pseudonym and metrics within
 * range. The sanitize table runs each record and source through a fixed 32-character key and
 * compares compact JSON, so key order and number form both count. The helpers staged, base and
 * with build inputs and expected outputs by merging objects. A final test checks that four threads
 * get the same result as one.
 */
#include "services/support_sanitizer.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

using namespace quillora::desktop;

namespace {

constexpr double kTime = 1700000000.0;  // seconds: 2023-11-14T22:13:20Z
// kTime in milliseconds; this is the time_ms expected in every base() output.
constexpr qint64 kTimeMs = 1700000000000;

QJsonObject sanitized(const QJsonObject& record, const QString& source = QStringLiteral("desktop"))
{
    // A fixed key so task pseudonyms stay stable across rows.
    return sanitizeSupportEvent(record, source, QByteArrayLiteral("0123456789abcdef0123456789abcdef"));
}

// A record that survives on its stage alone, plus `extra`.
QJsonObject staged(const QJsonObject& extra)
{
    QJsonObject record{{"time", kTime}, {"stage", "decode"}};
    // Keys in extra replace time or stage when they are repeated.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        record.insert(it.key(), it.value());
    return record;
}

QJsonObject base(const QString& source = QStringLiteral("desktop"))
{
    // source and time_ms appear in every non-empty expected output of the sanitize table; with()
    // adds the rest.
    return QJsonObject{{"source", source}, {"time_ms", kTimeMs}};
}

QJsonObject with(QJsonObject object, const QJsonObject& extra)
{
    for (auto it = extra.begin(); it != extra.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

QStringList texts(const QJsonArray& array)
{
    QStringList names;
    for (const QJsonValue& value : array)
        names.append(value.toString());
    return names;
}

}  // namespace

class TestSupportSanitizer : public QObject {
    Q_OBJECT

private slots:
    // Expected entry count for each list, and whether it must be in byte order. Metrics,
    // exceptions and causes have no order requirement.
    void schemaListSizes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("ascending");
        QTest::newRow("stages") << "stages" << 44 << true;
        QTest::newRow("events") << "events" << 42 << true;
        QTest::newRow("metrics") << "metrics" << 117 << false;
        QTest::newRow("exceptions") << "exceptions" << 15 << false;
        QTest::newRow("errors") << "errors" << 230 << true;
        QTest::newRow("causes") << "causes" << 14 << false;
    }

    void schemaListSizes()
    {
        QFETCH(QString, name);
        QFETCH(int, size);
        QFETCH(bool, ascending);
        const QStringList names = schemaList(name);
        QCOMPARE(names.size(), size);
        // The set is the same size as the list only if no entry repeats.
        QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), size);
        for (const QString& entry : names) {
            QVERIFY(!entry.isEmpty());
            // Each character must be printable ASCII other than space, codes 33 to 126.
            QVERIFY2(std::all_of(entry.begin(), entry.end(), [](QChar c) { return c.unicode() > 32 && c.unicode() < 127; }),
                     qPrintable(entry));
        }
        if (ascending) {
            std::vector<QByteArray> bytes;
            for (const QString& entry : names)
                bytes.push_back(entry.toLatin1());
            QVERIFY(std::is_sorted(bytes.begin(), bytes.end()));
        }
        // Every array element is a string.
        for (const QJsonValue& value : supportSchema().value(name).toArray())
            QVERIFY(value.isString());
    }

    void schemaListsMatchTheResource()
    {
        // The cached struct must hold the same lists that schemaList builds on request.
        const SupportSchemaLists& lists = supportSchemaLists();
        QCOMPARE(lists.stages, schemaList("stages"));
        QCOMPARE(lists.events, schemaList("events"));
        QCOMPARE(lists.metricNames, schemaList("metrics"));
        QCOMPARE(lists.exceptions, schemaList("exceptions"));
        QCOMPARE(lists.errorCodes, schemaList("errors"));
        QCOMPARE(lists.errorCauses, schemaList("causes"));
        // An unknown name and enum_fields, which is an object rather than a list, both give empty
        // lists.
        QVERIFY(schemaList("missing").isEmpty());
        QVERIFY(schemaList("enum_fields").isEmpty());
        // Seven top-level keys: the six lists plus enum_fields.
        QCOMPARE(supportSchema().size(), 7);
    }

    void enumFields()
    {
        // Each field name with its value count, in the order the fields are written in the
        // resource.
        const QList<QPair<QString, int>> expected{
            {"cache_type", 7},  {"component_id", 2}, {"diagnostic_step", 14},        {"exception_module", 17},
            {"missing_dependency", 9}, {"operation", 38}, {"capture_stop_operation", 38}, {"failure_operation", 38},
            {"stop_reason", 4}, {"session_disconnect_reason", 8}};
        const QJsonObject fields = supportSchema().value("enum_fields").toObject();
        QCOMPARE(fields.size(), expected.size());

        // The written order of the fields in the resource text.
        QFile resource(":/support/schema.json");
        QVERIFY(resource.open(QIODevice::ReadOnly));
        const QByteArray text = resource.readAll();
        // QJsonObject sorts its keys, so the written order is checked in the raw text. Each field
        // must appear after the previous one, starting from the enum_fields key.
        qsizetype previous = text.indexOf("\"enum_fields\"");
        QVERIFY(previous > 0);
        for (const auto& [name, count] : expected) {
            const QStringList values = texts(fields.value(name).toArray());
            QCOMPARE(values.size(), count);
            QCOMPARE(QSet<QString>(values.begin(), values.end()).size(), count);
            // Matches the quoted name followed by a colon, so only a key counts and a value with
            // the same text does not.
            const qsizetype at = text.indexOf('"' + name.toLatin1() + "\":", previous);
            QVERIFY2(at > previous, qPrintable(name));
            previous = at;
        }
        // The three operation fields share one list of 38 values.
        QCOMPARE(fields.value("capture_stop_operation"), fields.value("operation"));
        QCOMPARE(fields.value("failure_operation"), fields.value("operation"));
        QCOMPARE(texts(fields.value("cache_type").toArray()),
                 (QStringList{"separation/pairs", "studio/separation", "edit/analysis", "edit/preview",
                              "lyrics/aligned", "lyrics/downloaded", "cache/ui-icons"}));
    }

    // An enumerated field named like one of the sanitizer's own keys would
    // overwrite it.
    void enumKeysAreNotOutputKeys()
    {
        // Keys the sanitizer writes itself, as seen in the sanitize table's expected outputs.
        const QStringList outputKeys{"source", "time_ms", "event", "stage", "state", "level", "error_code",
                                     "exception_type", "backend", "task", "metrics"};
        const QJsonObject fields = supportSchema().value("enum_fields").toObject();
        for (const QString& key : fields.keys())
            QVERIFY2(!outputKeys.contains(key), qPrintable(key));
    }

    void patterns_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("version");
        QTest::addColumn<bool>("error");
        // Versions: four-digit parts pass, a five-digit first part fails, two parts fail, only
        // lower-case suffixes pass, and a trailing line feed fails.
        QTest::newRow("release") << "3.8.0" << true << false;
        QTest::newRow("four digits") << "1234.0.9999" << true << false;
        QTest::newRow("five digits") << "12345.0.0" << false << false;
        QTest::newRow("two numbers") << "3.8" << false << false;
        QTest::newRow("beta") << "3.8.0-beta" << true << false;
        QTest::newRow("rc.1") << "3.8.0-rc.1" << true << false;
        QTest::newRow("upper suffix") << "3.8.0-RC" << false << false;
        QTest::newRow("trailing line feed") << "3.8.0\n" << false << false;
        // Error codes: upper-case with an optional @stage or :cause. An upper-case stage, a single
        // letter, lower case or a trailing line feed all fail.
        QTest::newRow("code") << "HOST_TIMEOUT" << false << true;
        QTest::newRow("code with stage") << "HOST_TIMEOUT@decode" << false << true;
        QTest::newRow("code with cause") << "MODEL_MISSING:weights_hash" << false << true;
        QTest::newRow("upper-case stage") << "MIX@MIX" << false << false;
        QTest::newRow("one letter") << "H" << false << false;
        QTest::newRow("lower case") << "host_timeout" << false << false;
        QTest::newRow("code with line feed") << "HOST_TIMEOUT\n" << false << false;
    }

    void patterns()
    {
        QFETCH(QString, text);
        QFETCH(bool, version);
        QFETCH(bool, error);
        QCOMPARE(versionPattern().match(text).hasMatch(), version);
        QCOMPARE(errorPattern().match(text).hasMatch(), error);
    }

    void sanitize_data()
    {
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QJsonObject>("expected");

        // Expected output of a staged record with nothing extra kept.
        const QJsonObject decode = with(base(), {{"stage", "decode"}});

        // Time.
        QTest::newRow("fractional seconds") << QJsonObject{{"time", 1700000000.5}, {"stage", "decode"}} << "desktop"
                                            << QJsonObject{{"source", "desktop"}, {"time_ms", 1700000000500LL},
                                                           {"stage", "decode"}};
        // Zero and negative times drop the whole record, giving an empty object.
        QTest::newRow("zero time") << QJsonObject{{"time", 0}, {"stage", "decode"}} << "desktop" << QJsonObject{};
        QTest::newRow("negative time") << QJsonObject{{"time", -1}, {"stage", "decode"}} << "desktop" << QJsonObject{};
        // The upper time limit is inclusive: the exact limit is kept and 1 ms past it drops the
        // record.
        QTest::newRow("2100 exactly") << QJsonObject{{"time", "2100-01-01T00:00:00Z"}, {"stage", "decode"}} << "desktop"
                                      << QJsonObject{{"source", "desktop"}, {"time_ms", 4102444800000LL},
                                                     {"stage", "decode"}};
        QTest::newRow("2100 plus 1 ms") << QJsonObject{{"time", "2100-01-01T00:00:00.001Z"}, {"stage", "decode"}}
                                        << "desktop" << QJsonObject{};
        // The +08:00 offset is applied, giving kTimeMs + 250.
        QTest::newRow("log time with offset")
            << QJsonObject{{"time", "2023-11-15T06:13:20.250+08:00"}, {"stage", "decode"}} << "desktop"
            << with(decode, {{"time_ms", kTimeMs + 250}});
        // A time that is missing, is not a date or is a boolean drops the record.
        QTest::newRow("not a date") << QJsonObject{{"time", "yesterday"}, {"stage", "decode"}} << "desktop"
                                    << QJsonObject{};
        QTest::newRow("no time") << QJsonObject{{"stage", "decode"}} << "desktop" << QJsonObject{};
        QTest::newRow("time as boolean") << QJsonObject{{"time", true}, {"stage", "decode"}} << "desktop"
                                         << QJsonObject{};

        // Survival and listed texts.
        QTest::newRow("level alone") << QJsonObject{{"time", kTime}, {"level", "INFO"}} << "desktop" << QJsonObject{};
        QTest::newRow("level with stage") << staged({{"level", "INFO"}}) << "desktop"
                                          << with(decode, {{"level", "INFO"}});
        // Listed texts are case-sensitive: "info" is dropped while the record survives on its
        // stage.
        QTest::newRow("unknown level") << staged({{"level", "info"}}) << "desktop" << decode;
        // Only listed events are kept, and nothing else here keeps the record.
        QTest::newRow("unlisted event") << QJsonObject{{"time", kTime}, {"event", "desktop.started"}} << "desktop"
                                        << QJsonObject{};
        QTest::newRow("listed event") << QJsonObject{{"time", kTime}, {"event", "audio.play"}} << "desktop"
                                      << with(base(), {{"event", "audio.play"}});
        QTest::newRow("state") << staged({{"state", "failed"}}) << "desktop" << with(decode, {{"state", "failed"}});
        QTest::newRow("unknown state") << staged({{"state", "paused"}}) << "desktop" << decode;
        QTest::newRow("stage not a text") << QJsonObject{{"time", kTime}, {"stage", 3}} << "desktop" << QJsonObject{};
        // "MIX" is accepted as a stage field here, yet it is rejected after @ in an error code
        // below.
        QTest::newRow("upper-case stage") << QJsonObject{{"time", kTime}, {"stage", "MIX"}} << "desktop"
                                          << with(base(), {{"stage", "MIX"}});

        // Studio events.
        QTest::newRow("studio succeeded") << QJsonObject{{"time", kTime}, {"state", "succeeded"}, {"event", "audio.play"}}
                                          << "studio"
                                          << with(base("studio"), {{"event", "studio.finished"}, {"state", "succeeded"}});
        QTest::newRow("studio running") << QJsonObject{{"time", kTime}, {"state", "running"}} << "studio"
                                        << with(base("studio"), {{"event", "studio.snapshot"}, {"state", "running"}});
        QTest::newRow("studio without state") << QJsonObject{{"time", kTime}} << "studio"
                                              << with(base("studio"), {{"event", "studio.finished"}});

        // Error codes.
        QTest::newRow("code") << QJsonObject{{"time", kTime}, {"error_code", "HOST_TIMEOUT"}} << "desktop"
                              << with(base(), {{"error_code", "HOST_TIMEOUT"}});
        QTest::newRow("code at stage") << QJsonObject{{"time", kTime}, {"error_code", "HOST_TIMEOUT@decode"}}
                                       << "desktop" << with(base(), {{"error_code", "HOST_TIMEOUT@decode"}});
        // A cause after the colon must be a listed cause.
        QTest::newRow("code with listed cause")
            << QJsonObject{{"time", kTime}, {"error_code", "MODEL_MISSING:MODEL_MISSING"}} << "desktop"
            << with(base(), {{"error_code", "MODEL_MISSING:MODEL_MISSING"}});
        // An unlisted stage, an unknown cause or code, lower case, or a path drops only
        // error_code, and the record survives on its stage.
        QTest::newRow("unknown stage") << staged({{"error_code", "HOST_TIMEOUT@nowhere"}}) << "desktop" << decode;
        QTest::newRow("upper-case stage after at") << staged({{"error_code", "RENDER@MIX"}}) << "desktop" << decode;
        QTest::newRow("unknown cause") << staged({{"error_code", "HOST_TIMEOUT:disk_gone"}}) << "desktop" << decode;
        QTest::newRow("unknown code") << staged({{"error_code", "DISK_ON_FIRE"}}) << "desktop" << decode;
        QTest::newRow("lower-case code") << staged({{"error_code", "host_timeout"}}) << "desktop" << decode;
        QTest::newRow("code with path") << staged({{"error_code", "FILE_IO:/home/singer/a.wav"}}) << "desktop"
                                        << decode;

        // Exception, backend, enumerated fields.
        QTest::newRow("listed exception") << staged({{"exception_type", "ValueError"}}) << "desktop"
                                          << with(decode, {{"exception_type", "ValueError"}});
        // An unlisted exception type becomes "other", while an empty one is dropped.
        QTest::newRow("unknown exception") << staged({{"exception_type", "ZeroDivisionError"}}) << "desktop"
                                           << with(decode, {{"exception_type", "other"}});
        QTest::newRow("empty exception") << staged({{"exception_type", ""}}) << "desktop" << decode;
        // Only actual_backend is read. It is written out as backend, and "CPU" in upper case does
        // not match.
        QTest::newRow("cpu") << staged({{"actual_backend", "cpu"}}) << "desktop" << with(decode, {{"backend", "cpu"}});
        QTest::newRow("CPU") << staged({{"actual_backend", "CPU"}}) << "desktop" << decode;
        QTest::newRow("backend field ignored") << staged({{"backend", "cuda"}}) << "desktop" << decode;
        QTest::newRow("enum values") << staged({{"operation", "Initialize"}, {"stop_reason", "failure"},
                                                {"component_id", "studio-cuda"}})
                                     << "desktop"
                                     << with(decode, {{"operation", "Initialize"}, {"stop_reason", "failure"},
                                                      {"component_id", "studio-cuda"}});
        // Enumerated values are case-sensitive and must be strings.
        QTest::newRow("enum value not listed") << staged({{"operation", "initialize"}, {"cache_type", "/tmp"}})
                                               << "desktop" << decode;
        QTest::newRow("enum value not a text") << staged({{"stop_reason", QJsonArray{"failure"}}}) << "desktop"
                                               << decode;

        // Metrics.
        QTest::newRow("diagnostics overwrite the record")
            << QJsonObject{{"time", kTime}, {"chunk", 3}, {"diagnostics", QJsonObject{{"chunk", 5}}}} << "desktop"
            << with(base(), {{"metrics", QJsonObject{{"chunk", 5}}}});
        // Metrics in detail overwrite top-level ones too: chunk 3 becomes 4, and frames is added.
        QTest::newRow("detail between")
            << QJsonObject{{"time", kTime}, {"chunk", 3}, {"detail", QJsonObject{{"chunk", 4}, {"frames", 9}}}}
            << "desktop" << with(base(), {{"metrics", QJsonObject{{"chunk", 4}, {"frames", 9}}}});
        // 4294967296 and -2147483649 are dropped while 4294967295 and -2147483648 are kept, so the
        // range is from the signed 32-bit minimum to the unsigned 32-bit maximum. Fractions and
        // booleans are kept; strings, nulls and unlisted names are dropped.
        QTest::newRow("metric range")
            << QJsonObject{{"time", kTime},
                           {"frames", 4294967296.0},
                           {"errno", -2147483649.0},
                           {"chunk", 4294967295.0},
                           {"native_code", -2147483648.0},
                           {"elapsed_ms", 12.75},
                           {"clipped", true},
                           {"files", "7"},
                           {"rate", QJsonValue::Null},
                           {"unknown_metric", 5}}
            << "desktop"
            << with(base(), {{"metrics", QJsonObject{{"chunk", 4294967295.0},
                                                      {"native_code", -2147483648.0},
                                                      {"elapsed_ms", 12.75},
                                                      {"clipped", true}}}});
        // A record whose only content is unusable metrics is dropped.
        QTest::newRow("only unusable metrics") << QJsonObject{{"time", kTime}, {"files", "7"}} << "desktop"
                                               << QJsonObject{};
        // A numeric error_code is not a code string, so it goes into metrics instead.
        QTest::newRow("numeric error code is a metric")
            << QJsonObject{{"time", kTime}, {"event", "audio.failed"}, {"error_code", -19}} << "desktop"
            << with(base(), {{"event", "audio.failed"}, {"metrics", QJsonObject{{"error_code", -19}}}});

        // Free text never survives.
        QTest::newRow("free text dropped")
            << staged({{"message", "打不开 /home/singer/歌.wav"}, {"device", "USB 麦克风"}, {"phone", "13800138000"},
                       {"path", "/home/singer"}})
            << "desktop" << decode;
    }

    void sanitize()
    {
        QFETCH(QJsonObject, record);
        QFETCH(QString, source);
        QFETCH(QJsonObject, expected);
        const QJsonObject result = sanitized(record, source);
        // Comparing compact JSON makes key order and integer-versus-double form count.
        QCOMPARE(QJsonDocument(result).toJson(QJsonDocument::Compact),
                 QJsonDocument(expected).toJson(QJsonDocument::Compact));
    }

    // Numbers keep their JSON form: integers stay integers.
    void timeIsAnInteger()
    {
        // 1700000000.5 s gives 1700000000500 ms, written without a fraction or exponent.
        const QJsonObject result = sanitized({{"time", 1700000000.5}, {"stage", "decode"}});
        QCOMPARE(QJsonDocument(result).toJson(QJsonDocument::Compact),
                 QByteArray(R"({"source":"desktop","stage":"decode","time_ms":1700000000500})"));
    }

    void taskPseudonym()
    {
        const QJsonObject record{{"time", kTime}, {"stage", "decode"}, {"task_id", "8d0c5e9a-4b1f-4e7a-9d3c-2f6b1a0e7c55"}};
        const QByteArray keyA = "00000000000000000000000000000001";
        const QByteArray keyB = "00000000000000000000000000000002";
        // The same key gives the same pseudonym for a different source, and a different key gives
        // a different one.
        const QString first = sanitizeSupportEvent(record, "desktop", keyA).value("task").toString();
        const QString again = sanitizeSupportEvent(record, "studio", keyA).value("task").toString();
        const QString other = sanitizeSupportEvent(record, "desktop", keyB).value("task").toString();
        QVERIFY(QRegularExpression("\\A[0-9a-f]{32}\\z").match(first).hasMatch());
        QCOMPARE(again, first);
        QVERIFY(other != first);
        // The pseudonym is the first 32 hex characters (16 bytes) of SHA-256 over the key followed
        // by the task id.
        const QByteArray digest = QCryptographicHash::hash(keyA + "8d0c5e9a-4b1f-4e7a-9d3c-2f6b1a0e7c55",
                                                           QCryptographicHash::Sha256);
        QCOMPARE(first, QString::fromLatin1(digest.toHex().left(32)));
        // The raw task id never appears in the output.
        QVERIFY(!QJsonDocument(sanitizeSupportEvent(record, "desktop", keyA)).toJson().contains("8d0c5e9a"));

        // An empty task id adds no task field.
        QVERIFY(!sanitized(QJsonObject{{"time", kTime}, {"stage", "decode"}, {"task_id", ""}}).contains("task"));
        // A task alone keeps nothing meaningful.
        QVERIFY(sanitized(QJsonObject{{"time", kTime}, {"task_id", "x"}}).isEmpty());
    }

    // The lists and patterns are shared by threads once built.
    void concurrentUse()
    {
        // A record that goes through the error pattern, the stage list and the metric path.
        const QJsonObject record{{"time", kTime}, {"error_code", "HOST_TIMEOUT@decode"}, {"chunk", 2}};
        // Computed first on this thread, so every worker compares against a single-thread result.
        const QJsonObject expected = sanitized(record);
        std::vector<std::unique_ptr<QThread>> threads;
        std::atomic<int> mismatches = 0;
        for (int i = 0; i < 4; ++i) {
            // Captures by reference; every thread is waited on below, before the locals go out of
            // scope.
            threads.emplace_back(QThread::create([&] {
                for (int n = 0; n < 500; ++n) {
                    if (sanitized(record) != expected)
                        ++mismatches;
                }
            }));
            threads.back()->start();
        }
        for (auto& thread : threads)
            QVERIFY(thread->wait(60000));
        QCOMPARE(mismatches.load(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSupportSanitizer)
#include "tst_support_sanitizer.moc"
