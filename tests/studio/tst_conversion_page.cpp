// Conversion page inputs: separators, voice models, the library scan,
// separator downloads, the song and transpose, and the component notices.

#include "studio/conversion_page.h"
#include "studio_fixture.h"
#include "support/fake_file_dialogs.h"
#include "support/fake_path_opener.h"
#include "tasks/component_catalog.h"
#include "uikit/error_messages.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

#include <sys/stat.h>
#include <utime.h>

using namespace quillora::desktop;
using quillora::test::actionButton;
using quillora::test::child;
using quillora::test::EventLog;
using quillora::test::kStudioTimeoutMs;
using quillora::test::StudioProject;
using quillora::test::writeFile;
using quillora::test::writeJson;

namespace {

// Builds one entry of the separators file by copying `fields` and then setting "id", so an "id"
// inside `fields` is always replaced by the `id` argument.
QJsonObject separator(const QString& id, const QJsonObject& fields = {})
{
    QJsonObject entry = fields;
    entry[QStringLiteral("id")] = id;
    return entry;
}

// The separators file, padded with blanks to `size` bytes when given.
void writeSeparators(const StudioProject& project, const QJsonArray& models, qint64 size = 0)
{
    // Compact JSON keeps the byte count predictable, and padding with spaces after the closing
    // brace keeps it valid JSON. For example, size 65535 yields a file of exactly 65535 bytes.
    // `size` must be at least the compact length.
    QByteArray bytes = QJsonDocument(QJsonObject{{QStringLiteral("models"), models}}).toJson(QJsonDocument::Compact);
    if (size > 0)
        bytes += QByteArray(size - bytes.size(), ' ');
    // The page reads separators from requirements/studio-separators.json under the project root. A
    // failed write is recorded as a test failure and returns from this helper only.
    QVERIFY(writeFile(project.config.projectRoot + QStringLiteral("/requirements/studio-separators.json"), bytes));
}

// Voice model folders live under the task root. Both the page's scan and the folder-opening action
// point here.
QString modelsFolder(const StudioProject& project)
{
    return project.config.taskRoot + QStringLiteral("/studio/models");
}

// Sets the access and modification times together through POSIX utime, so tests can order model
// folders by recency without waiting between writes.
void setModified(const QString& path, qint64 secondsSinceEpoch)
{
    const utimbuf times{secondsSinceEpoch, secondsSinceEpoch};
    QCOMPARE(::utime(QFile::encodeName(path).constData(), &times), 0);
}

// A model folder whose complete.json holds `description` (padded to `size`).
void writeModel(const StudioProject& project, const QString& id, const QJsonObject& description,
                qint64 modified = 0, qint64 size = 0)
{
    // Each model is a folder named by its id, and the page lists it by the id when complete.json
    // carries no name.
    const QString folder = modelsFolder(project) + QLatin1Char('/') + id;
    // Padding works the same way as for the separators file. It lets a test place complete.json
    // exactly at or just over a size limit.
    QByteArray bytes = QJsonDocument(description).toJson(QJsonDocument::Compact);
    if (size > 0)
        bytes += QByteArray(size - bytes.size(), ' ');
    QVERIFY(writeFile(folder + QStringLiteral("/complete.json"), bytes));
    // The time is set after complete.json is written, because creating that file would otherwise
    // move the folder's modification time back to now.
    if (modified > 0)
        setModified(folder, modified);
}

// A boolean true for "reload_verified" is what modelList expects to be listed. A null name leaves
// "name" out, whereas an empty QString would still add the key.
QJsonObject verified(const QString& name = QString())
{
    QJsonObject description{{QStringLiteral("reload_verified"), true}};
    if (!name.isNull())
        description[QStringLiteral("name")] = name;
    return description;
}

// Collects each item's data for `role` as text, in combo order, so whole lists can be compared in
// one QCOMPARE.
QStringList itemData(const QComboBox* box, int role = Qt::UserRole)
{
    QStringList data;
    for (int i = 0; i < box->count(); ++i)
        data << box->itemData(i, role).toString();
    return data;
}

// Shapes a scan scenario result. "scanned" is the sum of both arrays, so usable {1,2} with four
// skipped entries reports 6.
QJsonObject scanReport(const QJsonArray& usable, const QJsonArray& skipped)
{
    return {{QStringLiteral("report_extra"),
             QJsonObject{{QStringLiteral("usable"), usable}, {QStringLiteral("skipped"), skipped},
                         {QStringLiteral("scanned"), usable.size() + skipped.size()}}}};
}

}  // namespace

// Each test slot starts from a new StudioProject made in init, builds its page only through
// makePage, and drops everything in cleanup.
class TestConversionPage : public QObject {
    Q_OBJECT

    std::unique_ptr<StudioProject> m_project;
    std::unique_ptr<ConversionPage> m_page;
    std::unique_ptr<EventLog> m_events;

    // The event log is attached right after construction, so it records only events the page emits
    // after its constructor returns, such as the finished scan.
    ConversionPage* makePage()
    {
        m_page = std::make_unique<ConversionPage>(m_project->config, *m_project->settings);
        m_events = std::make_unique<EventLog>(m_page.get());
        return m_page.get();
    }

    // These lookups find widgets by object name and return null when no child of that name and
    // type exists.
    QComboBox* models() const { return child<QComboBox>(m_page.get(), QStringLiteral("conversionModels")); }
    QComboBox* separators() const { return child<QComboBox>(m_page.get(), QStringLiteral("conversionSeparator")); }
    QPushButton* button(const char* name) const
    {
        return child<QPushButton>(m_page.get(), QString::fromLatin1(name));
    }
    QString status() const { return child<QLabel>(m_page.get(), QStringLiteral("conversionStatus"))->text(); }
    QLabel* notice() const { return child<QLabel>(m_page.get(), QStringLiteral("voiceNotice")); }

    // Waits for the scan the page starts at construction.
    bool waitScan(int count = 1) const { return m_events->wait(QStringLiteral("voice.scan"), count); }

private slots:
    void init()
    {
        m_project = std::make_unique<StudioProject>();
        QVERIFY(m_project->dir.isValid());
    }

    // The log goes first and the page before the project, because the page was built from the
    // project's config and holds a reference to its settings object.
    void cleanup()
    {
        m_events.reset();
        m_page.reset();
        m_project.reset();
    }

    // Expects two output formats in the order wav then mp3, a transpose range of ±4 semitones
    // starting at 0, and every action disabled while no song or model is chosen.
    void layoutAndDefaults()
    {
        makePage();
        QCOMPARE(status(), QStringLiteral("准备就绪 · 先在人声训练页训练一个音色"));
        QCOMPARE(child<QComboBox>(m_page.get(), QStringLiteral("conversionFormat"))->count(), 2);
        QCOMPARE(itemData(child<QComboBox>(m_page.get(), QStringLiteral("conversionFormat"))),
                 (QStringList{QStringLiteral("wav"), QStringLiteral("mp3")}));
        auto* transpose = child<QSlider>(m_page.get(), QStringLiteral("conversionTranspose"));
        QCOMPARE(transpose->minimum(), -4);
        QCOMPARE(transpose->maximum(), 4);
        QCOMPARE(transpose->value(), 0);
        QVERIFY(actionButton(m_page.get(), QStringLiteral("刷新音色")));
        QVERIFY(!button("startConversion")->isEnabled());
        QVERIFY(!button("cancelConversion")->isEnabled());
        QVERIFY(!button("listenConversionCover")->isEnabled());
        QVERIFY(!button("importConversionCover")->isEnabled());
        QVERIFY(!child<QWidget>(m_page.get(), QStringLiteral("conversionProgress"))->isVisibleTo(m_page.get()));
    }

    // Entry "b" has a backend but no label or distribution and is expected to be absent. Only "a"
    // and "c" are listed, in file order.
    void separatorList()
    {
        writeSeparators(*m_project,
                        {separator(QStringLiteral("a"), {{QStringLiteral("backend"), QStringLiteral("mdx-onnx")},
                                                         {QStringLiteral("label"), QStringLiteral("UVR-MDX-NET Inst HQ 3")},
                                                         {QStringLiteral("description"), QStringLiteral(" 人声。 ")}}),
                         separator(QStringLiteral("b"), {{QStringLiteral("backend"), QStringLiteral("vr-pth")}}),
                         separator(QStringLiteral("c"), {{QStringLiteral("label"), QStringLiteral("Kim")},
                                                         {QStringLiteral("distribution"), QStringLiteral("download")},
                                                         {QStringLiteral("filename"), QStringLiteral("kim.onnx")}})});
        // The stored separator is set before the page exists, so the page must select "c", which
        // sits at index 1, during construction.
        m_project->settings->data.conversionSeparator = QStringLiteral("c");
        makePage();
        QCOMPARE(itemData(separators()), (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
        // Expects the "UVR-MDX-NET " prefix dropped from the label, with the description appended
        // in parentheses after being trimmed of spaces and its trailing full stop.
        QCOMPARE(separators()->itemText(0), QStringLiteral("Inst HQ 3（人声）"));
        QCOMPARE(separators()->itemText(1), QStringLiteral("Kim"));
        QCOMPARE(separators()->itemData(1, Qt::ToolTipRole).toString(), QStringLiteral("Kim\n（需手动下载后可用）"));
        // The custom roles hold the filename (+1), the distribution (+2, which reads "bundled"
        // when the entry names none) and the backend (+3).
        QCOMPARE(separators()->itemData(1, Qt::UserRole + 1).toString(), QStringLiteral("kim.onnx"));
        QCOMPARE(separators()->itemData(1, Qt::UserRole + 2).toString(), QStringLiteral("download"));
        QCOMPARE(separators()->itemData(0, Qt::UserRole + 2).toString(), QStringLiteral("bundled"));
        QCOMPARE(separators()->itemData(0, Qt::UserRole + 3).toString(), QStringLiteral("mdx-onnx"));
        QCOMPARE(separators()->currentIndex(), 1);
        QCOMPARE(separators()->toolTip(), QStringLiteral("Kim\n（需手动下载后可用）"));

        // Changing the selection must write the setting to disk at once and update the combo's
        // tooltip to the new entry.
        separators()->setCurrentIndex(0);
        QCOMPARE(m_project->savedSettings().value(QStringLiteral("conversionSeparator")).toString(), QStringLiteral("a"));
        QCOMPARE(separators()->toolTip(), QStringLiteral("Inst HQ 3（人声）"));
    }

    // Marks the separators file limit: a 65535-byte file is read, while one of 65536 bytes is
    // ignored entirely.
    void separatorFileSizeCap_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("listed");
        QTest::newRow("65535 bytes") << qint64(65535) << 1;
        QTest::newRow("65536 bytes") << qint64(65536) << 0;
    }
    // A model and a song are present, so start is enabled exactly when a separator was listed.
    void separatorFileSizeCap()
    {
        QFETCH(qint64, size);
        QFETCH(int, listed);
        writeSeparators(*m_project, {separator(QStringLiteral("a"))}, size);
        writeModel(*m_project, QStringLiteral("m"), verified());
        makePage();
        m_page->setSong(m_project->path(QStringLiteral("song.wav")));
        QCOMPARE(separators()->count(), listed);
        QCOMPARE(button("startConversion")->isEnabled(), listed > 0);
    }

    // Each folder is given its own modification time, so the expected order is newest first.
    void modelList()
    {
        const qint64 base = 1700000000;
        writeModel(*m_project, QStringLiteral("text-true"),
                   QJsonObject{{QStringLiteral("reload_verified"), QStringLiteral("true")}}, base + 1);
        writeModel(*m_project, QStringLiteral("long"), verified(QString(100, QLatin1Char('x'))), base + 2);
        writeModel(*m_project, QStringLiteral("unnamed"), verified(), base + 3);
        writeModel(*m_project, QStringLiteral("exact"), verified(QStringLiteral("满")), base + 4, 65536);
        writeModel(*m_project, QStringLiteral("over"), verified(QStringLiteral("超")), base + 5, 65537);
        writeModel(*m_project, QStringLiteral("pending-x"), verified(QStringLiteral("未完成")), base + 6);
        makePage();
        // "text-true" is dropped because its flag is a string rather than a boolean. "over" at
        // 65537 bytes and the "pending-" folder are dropped too, while "exact" at 65536 bytes is
        // kept, so this cap sits one byte above the separators one.
        QCOMPARE(itemData(models()), (QStringList{QStringLiteral("exact"), QStringLiteral("unnamed"), QStringLiteral("long")}));
        QCOMPARE(models()->itemText(0), QStringLiteral("满"));
        QCOMPARE(models()->itemText(1), QStringLiteral("unnamed"));
        // A 100-character name is shown cut to its first 64 characters.
        QCOMPARE(models()->itemText(2), QString(64, QLatin1Char('x')));
    }

    // Only the 64 most recently changed folders are examined, "pending-"
    // folders among them.
    void modelFolderLimit()
    {
        const qint64 base = 1700000000;
        // Creates m00 to m67 plus pending-68 and pending-69 as the two newest. The 64 newest are
        // indices 6 to 69, and removing the two pending ones leaves 62 models, from m67 down to
        // m06.
        for (int i = 0; i < 70; ++i) {
            const QString id = i >= 68 ? QStringLiteral("pending-%1").arg(i) : QStringLiteral("m%1").arg(i, 2, 10, QLatin1Char('0'));
            writeModel(*m_project, id, verified(), base + i);
        }
        makePage();
        QCOMPARE(models()->count(), 62);
        QCOMPARE(models()->itemData(0).toString(), QStringLiteral("m67"));
        QCOMPARE(models()->itemData(61).toString(), QStringLiteral("m06"));
    }

    // A stored id that still exists stays selected. Otherwise the newest model ("new", written 100
    // seconds later) is chosen and saved back.
    void storedModelIsKeptOrReplaced_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("selected");
        QTest::newRow("still listed") << QStringLiteral("old") << QStringLiteral("old");
        QTest::newRow("deleted") << QStringLiteral("gone") << QStringLiteral("new");
    }
    void storedModelIsKeptOrReplaced()
    {
        QFETCH(QString, stored);
        QFETCH(QString, selected);
        writeModel(*m_project, QStringLiteral("old"), verified(), 1700000000);
        writeModel(*m_project, QStringLiteral("new"), verified(), 1700000100);
        m_project->settings->data.conversionModelId = stored;
        makePage();
        QCOMPARE(models()->currentData().toString(), selected);
        QCOMPARE(m_project->savedSettings().value(QStringLiteral("conversionModelId")).toString(), selected);

        // A refresh keeps the current choice.
        models()->setCurrentIndex(models()->findData(QStringLiteral("old")));
        // Refreshing rescans the folders but must leave the current selection untouched.
        m_page->refreshModels();
        QCOMPARE(models()->currentData().toString(), QStringLiteral("old"));
    }

    // Each row gives the fake host's scan result, the expected notice text and visibility, and a
    // subset of the fields the "voice.scan" event must carry.
    void scanResult_data()
    {
        QTest::addColumn<QJsonObject>("scenario");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<QJsonObject>("fields");

        const QJsonObject m1{{QStringLiteral("message"), QStringLiteral("m1")}};
        const QJsonObject empty{{QStringLiteral("message"), QString()}};
        const QJsonObject m2{{QStringLiteral("message"), QStringLiteral("m2")}};
        // Expects skipped messages to be deduplicated, empty ones dropped, and the rest joined in
        // first-seen order. Counts still include every skipped entry: 4 skipped and 2 usable.
        QTest::newRow("skipped")
            << scanReport({1, 2}, {m1, m1, empty, m2}) << QStringLiteral("有 4 个音色被跳过（可用 2 个）：m1；m2") << true
            << QJsonObject{{QStringLiteral("scanned"), 6}, {QStringLiteral("usable"), 2}, {QStringLiteral("skipped"), 4},
                           {QStringLiteral("capped"), false}, {QStringLiteral("state"), QStringLiteral("succeeded")}};
        QTest::newRow("duplicate message")
            << scanReport({1, 2}, {m1, m1}) << QStringLiteral("有 2 个音色被跳过（可用 2 个）：m1") << true << QJsonObject();
        QTest::newRow("all usable") << scanReport({1, 2, 3}, {}) << QStringLiteral("音色库共 3 个，全部可用。") << true
                                    << QJsonObject{{QStringLiteral("usable"), 3}, {QStringLiteral("skipped"), 0}};
        // An empty library produces the "all usable" text but keeps the notice hidden.
        QTest::newRow("empty library") << scanReport({}, {}) << QStringLiteral("音色库共 0 个，全部可用。") << false
                                       << QJsonObject();
        // A non-numeric "scanned" must reach the event unchanged, and "capped" true is passed
        // through as well.
        QJsonObject capped = scanReport({1}, {});
        capped[QStringLiteral("report_extra")] = QJsonObject{{QStringLiteral("usable"), QJsonArray{1}},
                                                             {QStringLiteral("skipped"), QJsonArray()},
                                                             {QStringLiteral("scanned"), QStringLiteral("many")},
                                                             {QStringLiteral("capped"), true}};
        QTest::newRow("capped") << capped << QStringLiteral("音色库共 1 个，全部可用。") << true
                                << QJsonObject{{QStringLiteral("scanned"), QStringLiteral("many")},
                                               {QStringLiteral("capped"), true}};
        // For a failed scan, the notice must equal the shared task error text for the same code at
        // stage "work".
        QTest::newRow("failed") << QJsonObject{{QStringLiteral("outcome"), QStringLiteral("fail")},
                                               {QStringLiteral("error_code"), QStringLiteral("HOST_TIMEOUT")}}
                                << QStringLiteral("音色库检查失败：") + ui::taskError({{QStringLiteral("error_code"),
                                                                                     QStringLiteral("HOST_TIMEOUT")},
                                                                                    {QStringLiteral("stage"), QStringLiteral("work")}})
                                << true
                                << QJsonObject{{QStringLiteral("state"), QStringLiteral("failed")},
                                               {QStringLiteral("error_code"), QStringLiteral("HOST_TIMEOUT")},
                                               {QStringLiteral("usable"), 0}, {QStringLiteral("capped"), false}};
    }
    void scanResult()
    {
        QFETCH(QJsonObject, scenario);
        QFETCH(QString, text);
        QFETCH(bool, visible);
        QFETCH(QJsonObject, fields);
        m_project->setScenario(QStringLiteral("scan"), scenario);
        makePage();
        QVERIFY(waitScan());
        QCOMPARE(notice()->text(), text);
        QCOMPARE(notice()->isVisibleTo(m_page.get()), visible);
        // Every scan event must carry the four keys, even when the row lists no expected fields.
        // Only the listed fields are compared by value.
        const QJsonObject recorded = m_events->named(QStringLiteral("voice.scan")).first();
        for (const char* key : {"usable", "skipped", "capped", "state"})
            QVERIFY2(recorded.contains(QLatin1String(key)), key);
        for (auto it = fields.begin(); it != fields.end(); ++it)
            QCOMPARE(recorded.value(it.key()), it.value());
        // The scan request is sent with an empty options object.
        QCOMPARE(m_project->requests(QStringLiteral("scan")).first().value(QStringLiteral("options")).toObject(),
                 QJsonObject());
    }

    // The scan shows its progress and never changes the model list; the
    // refresh button scans again.
    void scanProgressAndRefresh()
    {
        // The "scan" gate holds the fake scan open until openGate, so the page can be observed
        // mid-scan.
        m_project->setScenario(QStringLiteral("scan"), QJsonObject{{QStringLiteral("gate"), QStringLiteral("scan")}});
        writeModel(*m_project, QStringLiteral("m"), verified());
        makePage();
        QTRY_COMPARE_WITH_TIMEOUT(notice()->text(), QStringLiteral("正在检查音色库…"), kStudioTimeoutMs);
        QVERIFY(notice()->isVisibleTo(m_page.get()));
        QVERIFY(m_page->scanning());
        // Scanning blocks nothing on the page.
        QVERIFY(button("selectConversionSong")->isEnabled());
        QVERIFY(m_project->openGate(QStringLiteral("scan")));
        QVERIFY(waitScan());
        // The model written before construction is still the only entry, so the scan result did
        // not alter the list.
        QCOMPARE(models()->count(), 1);
        // A second click on refresh must send a second scan request, which makes two events and
        // two requests.
        actionButton(m_page.get(), QStringLiteral("刷新音色"))->click();
        QVERIFY(waitScan(2));
        QCOMPARE(m_project->requests(QStringLiteral("scan")).size(), 2);
    }

    // The "dl" gate keeps the download running, so the test can check the busy state before
    // letting it finish.
    void separatorDownload()
    {
        writeSeparators(*m_project,
                        {separator(QStringLiteral("kim"), {{QStringLiteral("distribution"), QStringLiteral("download")},
                                                           {QStringLiteral("filename"), QStringLiteral("mdx/kim.onnx")}})});
        m_project->setScenario(QStringLiteral("download"), QJsonObject{{QStringLiteral("gate"), QStringLiteral("dl")}});
        makePage();
        QSignalSpy busy(m_page.get(), &ConversionPage::busyChanged);
        QStringList statusAtStage;
        // The status is captured at the moment of each stage event, because later stages overwrite
        // it.
        connect(m_page.get(), &ConversionPage::eventRecorded, this, [&](const QString& name) {
            if (name == QLatin1String("conversion.download.stage"))
                statusAtStage << status();
        });
        QPushButton* download = button("downloadSeparator");
        QCOMPARE(download->text(), QStringLiteral("下载模型"));
        QVERIFY(download->isEnabled());
        download->click();
        // The status changes synchronously on click, before any stage event arrives.
        QCOMPARE(status(), QStringLiteral("正在下载分离模型…"));
        QVERIFY(m_events->wait(QStringLiteral("conversion.download.stage"), 3));
        // The second stage event must carry progress 42, and the status shown at that moment must
        // match it.
        QCOMPARE(statusAtStage.at(1), QStringLiteral("下载分离模型 · 42%"));
        QCOMPARE(m_events->named(QStringLiteral("conversion.download.stage")).at(1).value(QStringLiteral("progress")).toInt(),
                 42);
        QVERIFY(m_page->downloadingModel());
        // While downloading, every input and both actions are disabled, and busyChanged fires
        // exactly once with true.
        for (const char* name : {"selectConversionSong", "conversionModels", "conversionSeparator", "conversionFormat",
                                 "conversionTranspose", "downloadSeparator", "startConversion"})
            QVERIFY2(!child<QWidget>(m_page.get(), QString::fromLatin1(name))->isEnabled(), name);
        QVERIFY(!actionButton(m_page.get(), QStringLiteral("刷新音色"))->isEnabled());
        QCOMPARE(busy.size(), 1);
        QCOMPARE(busy.first().first().toBool(), true);

        // Opening the gate completes the download. After that the button must read "downloaded"
        // and stay disabled, and the song picker must be usable again.
        QVERIFY(m_project->openGate(QStringLiteral("dl")));
        QVERIFY(m_events->wait(QStringLiteral("conversion.download.finished")));
        QCOMPARE(status(), QStringLiteral("分离模型已下载，可正常使用。"));
        QCOMPARE(m_events->named(QStringLiteral("conversion.download.finished")).first().value(QStringLiteral("state")).toString(),
                 QStringLiteral("succeeded"));
        QCOMPARE(busy.last().first().toBool(), false);
        QCOMPARE(download->text(), QStringLiteral("已下载"));
        QVERIFY(!download->isEnabled());
        QVERIFY(button("selectConversionSong")->isEnabled());

        // Exactly one download request is sent, naming only the model id in its options and
        // passing no paths.
        const QList<QJsonObject> requests = m_project->requests(QStringLiteral("download"));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().value(QStringLiteral("options")).toObject(),
                 (QJsonObject{{QStringLiteral("model_id"), QStringLiteral("kim")}}));
        QCOMPARE(requests.first().value(QStringLiteral("paths")).toArray(), QJsonArray());
    }

    // On failure, the status must combine the failure prefix with the task error built from the
    // finished event itself, and the button must return to its enabled download state for a retry.
    void downloadFailureText()
    {
        writeSeparators(*m_project,
                        {separator(QStringLiteral("kim"), {{QStringLiteral("distribution"), QStringLiteral("download")},
                                                           {QStringLiteral("filename"), QStringLiteral("kim.onnx")}})});
        const QJsonObject failure{{QStringLiteral("outcome"), QStringLiteral("fail")},
                                  {QStringLiteral("error_code"), QStringLiteral("DOWNLOAD_FAILED")}};
        m_project->setScenario(QStringLiteral("download"), failure);
        makePage();
        button("downloadSeparator")->click();
        QVERIFY(m_events->wait(QStringLiteral("conversion.download.finished")));
        const QJsonObject snapshot = m_events->named(QStringLiteral("conversion.download.finished")).first();
        QCOMPARE(status(), QStringLiteral("模型下载失败：") + ui::taskError(snapshot));
        QCOMPARE(button("downloadSeparator")->text(), QStringLiteral("下载模型"));
        QVERIFY(button("downloadSeparator")->isEnabled());
    }

    // `existing` is a file to create relative to the model directory. A row with a non-empty
    // `existing` expects that file to make the entry count as downloaded.
    void downloadButtonStates_data()
    {
        QTest::addColumn<QJsonObject>("entry");
        QTest::addColumn<QString>("existing");  // below the model folder
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");

        const auto downloadable = [](const QString& filename, const QString& backend = QString()) {
            QJsonObject entry{{QStringLiteral("distribution"), QStringLiteral("download")},
                              {QStringLiteral("filename"), filename}};
            if (!backend.isEmpty())
                entry[QStringLiteral("backend")] = backend;
            return entry;
        };
        QTest::newRow("bundled") << QJsonObject() << QString() << QStringLiteral("下载模型") << false;
        QTest::newRow("missing file") << downloadable(QStringLiteral("k.onnx")) << QString() << QStringLiteral("下载模型")
                                      << true;
        QTest::newRow("file present") << downloadable(QStringLiteral("k.onnx")) << QStringLiteral("studio/k.onnx")
                                      << QStringLiteral("已下载") << false;
        // The file sits where "../k.onnx" would point from the studio subfolder, yet the button
        // stays a disabled "download". A name that leaves its folder is refused rather than
        // treated as present.
        QTest::newRow("climbing name") << downloadable(QStringLiteral("../k.onnx")) << QStringLiteral("k.onnx")
                                       << QStringLiteral("下载模型") << false;
        // Absolute and empty filenames are refused in the same way and never enable a download.
        QTest::newRow("absolute name") << downloadable(QStringLiteral("/etc/hostname")) << QString()
                                       << QStringLiteral("下载模型") << false;
        QTest::newRow("empty name") << downloadable(QString()) << QString() << QStringLiteral("下载模型") << false;
    }
    void downloadButtonStates()
    {
        QFETCH(QJsonObject, entry);
        QFETCH(QString, existing);
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        writeSeparators(*m_project, {separator(QStringLiteral("s"), entry)});
        if (!existing.isEmpty())
            QVERIFY(writeFile(modelDirectory(m_project->config) + QLatin1Char('/') + existing, "m"));
        makePage();
        QCOMPARE(button("downloadSeparator")->text(), text);
        QCOMPARE(button("downloadSeparator")->isEnabled(), enabled);
    }

    void downloadNeedsItsHost()
    {
        writeSeparators(*m_project,
                        {separator(QStringLiteral("kim"), {{QStringLiteral("distribution"), QStringLiteral("download")},
                                                           {QStringLiteral("filename"), QStringLiteral("kim.onnx")}})});
        // With the download task kind unavailable, the button stays disabled even though the file
        // is missing.
        m_project->setAvailable(TaskKind::Download, false);
        makePage();
        QVERIFY(!button("downloadSeparator")->isEnabled());
    }

    // Under the standard catalog, only "models" is installed at first, so the page shows the
    // missing-component notice and blocks start even with a song.
    void componentNotices()
    {
        m_project->useStandardCatalog();
        m_project->installComponent(QStringLiteral("models"));
        writeSeparators(*m_project, {separator(QStringLiteral("a"))});
        makePage();
        QCOMPARE(status(), QStringLiteral("缺少翻唱组件，请到设置 → 功能组件安装训练与翻唱环境后重试。"));
        m_page->setSong(m_project->path(QStringLiteral("s.wav")));
        QVERIFY(!button("startConversion")->isEnabled());

        // Installing "studio" and refreshing swaps the notice for the ready text that asks for a
        // trained voice, because no model exists yet.
        m_project->installComponent(QStringLiteral("studio"));
        m_page->refreshModels();
        QCOMPARE(status(), QStringLiteral("组件已就绪，请先在人声训练页训练一个音色。"));

        // Shown once: a later update keeps the text.
        writeModel(*m_project, QStringLiteral("m"), verified());
        m_page->refreshModels();
        QCOMPARE(status(), QStringLiteral("组件已就绪，请先在人声训练页训练一个音色。"));
        QVERIFY(button("startConversion")->isEnabled());
    }

    // When a model already exists at the moment the component becomes ready, the ready text
    // instead invites choosing a song.
    void componentReadyWithModel()
    {
        m_project->useStandardCatalog();
        m_project->installComponent(QStringLiteral("models"));
        writeModel(*m_project, QStringLiteral("m"), verified());
        makePage();
        QCOMPARE(models()->count(), 1);
        QCOMPARE(status(), QStringLiteral("缺少翻唱组件，请到设置 → 功能组件安装训练与翻唱环境后重试。"));
        m_project->installComponent(QStringLiteral("studio"));
        m_page->refreshModels();
        QCOMPARE(status(), QStringLiteral("组件已就绪，可以选择歌曲生成翻唱。"));
    }

    // Without a catalog an unavailable host only keeps the start disabled.
    void noNoticeWithoutCatalog()
    {
        writeSeparators(*m_project, {separator(QStringLiteral("a"))});
        writeModel(*m_project, QStringLiteral("m"), verified());
        // With no catalog loaded, an unavailable convert task leaves the default status in place.
        m_project->setAvailable(TaskKind::Convert, false);
        makePage();
        m_page->setSong(m_project->path(QStringLiteral("s.wav")));
        QCOMPARE(status(), QStringLiteral("准备就绪 · 先在人声训练页训练一个音色"));
        QVERIFY(!button("startConversion")->isEnabled());
        m_project->setAvailable(TaskKind::Convert, true);
        // The page does not notice the change on its own. updateControls re-reads availability and
        // enables start.
        m_page->updateControls();
        QVERIFY(button("startConversion")->isEnabled());
    }

    // FakeFileDialogs returns the queued song once. The start folder is set after construction, so
    // the dialog must read it from settings when clicked.
    void songAndTranspose()
    {
        quillora::test::FakeFileDialogs dialogs;
        makePage();
        auto* transpose = child<QSlider>(m_page.get(), QStringLiteral("conversionTranspose"));
        auto* value = child<QLabel>(m_page.get(), QStringLiteral("conversionTransposeValue"));
        const QString song = m_project->path(QStringLiteral("歌曲/晴天.mp3"));
        dialogs.answer(song);
        m_project->settings->data.conversionSongDir = QStringLiteral("/start");
        button("selectConversionSong")->click();
        QCOMPARE(dialogs.requests().size(), 1);
        QCOMPARE(dialogs.requests().first().title, QStringLiteral("选择歌曲"));
        QCOMPARE(dialogs.requests().first().folder, QStringLiteral("/start"));
        QCOMPARE(dialogs.requests().first().filter,
                 QStringLiteral("音频 (*.wav *.mp3 *.flac *.m4a *.aac *.ogg *.wma *.aiff)"));
        const QList<QLabel*> labels = m_page->findChildren<QLabel*>();
        QVERIFY(std::any_of(labels.cbegin(), labels.cend(),
                            [](const QLabel* label) { return label->text() == QStringLiteral("晴天.mp3"); }));
        // The saved song folder is the chosen file's parent folder, not the start folder.
        QCOMPARE(m_project->savedSettings().value(QStringLiteral("conversionSongDir")).toString(),
                 m_project->path(QStringLiteral("歌曲")));

        transpose->setValue(-2);
        QCOMPARE(value->text(), QStringLiteral("降 2 半音"));
        transpose->setValue(3);
        QCOMPARE(value->text(), QStringLiteral("升 3 半音"));
        // Choosing the same song again keeps the transpose. A different song resets it to 0 and
        // the label to "original key".
        m_page->setSong(song);
        QCOMPARE(transpose->value(), 3);
        m_page->setSong(m_project->path(QStringLiteral("other.wav")));
        QCOMPARE(transpose->value(), 0);
        QCOMPARE(value->text(), QStringLiteral("原调"));

        // A cancelled dialog changes nothing.
        button("selectConversionSong")->click();
        QCOMPARE(dialogs.requests().size(), 2);
        QCOMPARE(m_project->savedSettings().value(QStringLiteral("conversionSongDir")).toString(),
                 m_project->path(QStringLiteral("歌曲")));
    }

    // The stored format is applied at construction, and picking index 0 saves "wav" immediately.
    void formatIsStored()
    {
        m_project->settings->data.conversionFormat = QStringLiteral("mp3");
        makePage();
        auto* format = child<QComboBox>(m_page.get(), QStringLiteral("conversionFormat"));
        QCOMPARE(format->currentData().toString(), QStringLiteral("mp3"));
        format->setCurrentIndex(0);
        QCOMPARE(m_project->savedSettings().value(QStringLiteral("conversionFormat")).toString(), QStringLiteral("wav"));
    }

    // A downloadable separator with a long description, a named model and a very long song name
    // stress the widths at 880 pixels. Waiting for the scan first lets the notice settle before
    // rendering.
    void looksInEveryTheme()
    {
        writeSeparators(*m_project,
                        {separator(QStringLiteral("a"), {{QStringLiteral("label"), QStringLiteral("UVR-MDX-NET Inst HQ 3")},
                                                         {QStringLiteral("description"), QStringLiteral("高质量伴奏分离，适合大多数流行歌曲。")},
                                                         {QStringLiteral("distribution"), QStringLiteral("download")},
                                                         {QStringLiteral("filename"), QStringLiteral("a.onnx")}})});
        writeModel(*m_project, QStringLiteral("m"), verified(QStringLiteral("我的音色")));
        makePage();
        QVERIFY(waitScan());
        m_page->setSong(m_project->path(QStringLiteral("一首很长很长的歌曲名字（现场版）.flac")));
        child<QSlider>(m_page.get(), QStringLiteral("conversionTranspose"))->setValue(-2);
        { const QStringList clipped = quillora::test::renderInThemes(m_page.get(), QStringLiteral("conversion"), QSize(880, 900)); QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(u' '))); }
    }

    // The fake opener records the path instead of opening it. The models folder must exist
    // afterwards, even though no model was written.
    void voiceFolderOpens()
    {
        quillora::test::FakePathOpener opener;
        makePage();
        actionButton(m_page.get(), QStringLiteral("打开音色目录"))->click();
        QCOMPARE(opener.opened(), QStringList{modelsFolder(*m_project)});
        QVERIFY(QFileInfo(modelsFolder(*m_project)).isDir());
    }
};

// QTEST_MAIN creates the application object before running every private slot of this class.
QTEST_MAIN(TestConversionPage)
#include "tst_conversion_page.moc"
