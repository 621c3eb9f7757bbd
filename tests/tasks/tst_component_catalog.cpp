/*
 * Tests the component catalog functions against throwaway projects built by TaskProject. These are
 * componentCatalog, componentDirectory, componentPython, modelDirectory, windowsExtendedPath and
 * the high-notes store, directory and readiness checks. Each test writes real files with writeJson
 * or writeFile and then calls the function under test with project.config. Results therefore
 * depend only on what is on disk, and a later call sees a change at once. The data-driven tests
 * start from a known-good install and change one key or file per row, so each row isolates one
 * refusal rule. The size-limit tests use paddedJson to land exactly on a byte limit and one byte
 * past it.
 */
#include "tasks/component_catalog.h"
#include "tasks/task_fixture.h"

#include <QTest>

using namespace quillora::desktop;
using quillora::test::TaskProject;
using quillora::test::digestOf;
using quillora::test::sha256Text;
using quillora::test::writeFile;
using quillora::test::writeJson;

namespace {

// Compact JSON of `object` padded with trailing blanks to exactly `size` bytes.
QByteArray paddedJson(const QJsonObject& object, qsizetype size)
{
    // Compact output is the smallest encoding. The trailing spaces keep the document valid JSON,
    // so only the byte count changes. Callers must ask for a size at least as long as the compact
    // text.
    QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    bytes.append(QByteArray(size - bytes.size(), ' '));
    return bytes;
}

// Baseline catalog header that componentCatalog accepts: schema 1, the platform constant and
// python "3.12". catalogHeader mutates one key of it per row.
QJsonObject catalogObject(const QJsonArray& components)
{
    return {{QStringLiteral("schema"), 1},
            {QStringLiteral("platform"), kCatalogPlatform},
            {QStringLiteral("python"), QStringLiteral("3.12")},
            {QStringLiteral("components"), components}};
}

// Minimal catalog entry holding only id and sha256. The reader does not validate entries, so
// callers may pass digests that are not real hashes.
QJsonObject entry(const QString& id, const QString& digest)
{
    return {{QStringLiteral("id"), id}, {QStringLiteral("sha256"), digest}};
}

}  // namespace

class TestComponentCatalog : public QObject {
    Q_OBJECT

private slots:
    // Each row replaces one header key, or removes it when the value is Undefined. valid says
    // whether the single entry still comes back. Schema 1.0 passes while the text "1" fails, so
    // schema is compared as a number and not as text. The python value must be exactly the string
    // "3.12": a number or "3.12.1" is refused.
    void catalogHeader_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("valid");
        QTest::newRow("schema 1.0") << "schema" << QJsonValue(1.0) << true;
        QTest::newRow("schema as text") << "schema" << QJsonValue(QStringLiteral("1")) << false;
        QTest::newRow("schema 2") << "schema" << QJsonValue(2) << false;
        QTest::newRow("platform upper case") << "platform" << QJsonValue(kCatalogPlatform.toUpper()) << false;
        QTest::newRow("python as number") << "python" << QJsonValue(3.12) << false;
        QTest::newRow("python longer") << "python" << QJsonValue(QStringLiteral("3.12.1")) << false;
        QTest::newRow("python missing") << "python" << QJsonValue(QJsonValue::Undefined) << false;
    }
    void catalogHeader()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(bool, valid);
        TaskProject project;
        // useCatalog prepares project.config.componentsCatalog. The mutated header written next
        // overwrites that file, so only the header differs between rows.
        project.useCatalog({entry(QStringLiteral("studio"), digestOf(QStringLiteral("s")))});
        QJsonObject catalog = catalogObject({entry(QStringLiteral("studio"), digestOf(QStringLiteral("s")))});
        // An Undefined value stands for a missing key, as in the "python missing" row. The key is
        // removed rather than set to null.
        if (value.isUndefined())
            catalog.remove(key);
        else
            catalog[key] = value;
        QVERIFY(writeJson(project.config.componentsCatalog, catalog));
        // A refused header yields an empty array, not an error, so the count is either the one
        // entry or zero.
        QCOMPARE(componentCatalog(project.config).size(), valid ? 1 : 0);
    }

    // Exactly 1048576 bytes are still read, and one byte more makes the whole catalog empty. The
    // entry's digest "x" is not a real hash, yet the entry is still returned.
    void catalogSizeLimit()
    {
        TaskProject project;
        project.useCatalog({});
        const QJsonObject catalog = catalogObject({entry(QStringLiteral("studio"), QStringLiteral("x"))});
        QVERIFY(writeFile(project.config.componentsCatalog, paddedJson(catalog, 1048576)));
        QCOMPARE(componentCatalog(project.config).size(), 1);
        QVERIFY(writeFile(project.config.componentsCatalog, paddedJson(catalog, 1048577)));
        QVERIFY(componentCatalog(project.config).isEmpty());
    }

    // An unknown id, a bad digest and even a bare number come back exactly as written. A top-level
    // array instead of an object gives an empty result, and so does an empty catalog path.
    void catalogEntriesAreReturnedUnfiltered()
    {
        TaskProject project;
        const QJsonArray components{entry(QStringLiteral("unknown"), QStringLiteral("bad")), QJsonValue(7)};
        project.useCatalog(components);
        QCOMPARE(componentCatalog(project.config), components);
        QVERIFY(writeFile(project.config.componentsCatalog, "[1,2]"));
        QVERIFY(componentCatalog(project.config).isEmpty());
        project.config.componentsCatalog.clear();
        QVERIFY(componentCatalog(project.config).isEmpty());
    }

    // Being listed in the catalog is not enough. Neither lookup resolves until installComponent
    // has put the folder and its marker in place.
    void installedComponentIsFound()
    {
        TaskProject project;
        const QString digest = digestOf(QStringLiteral("studio"));
        project.useCatalog({entry(QStringLiteral("studio"), digest)});
        QVERIFY(componentDirectory(project.config, QStringLiteral("studio")).isEmpty());
        QVERIFY(componentPython(project.config, QStringLiteral("studio")).isEmpty());

        const QString folder = project.installComponent(QStringLiteral("studio"), digest);
        QCOMPARE(componentDirectory(project.config, QStringLiteral("studio")), folder);
        QCOMPARE(componentPython(project.config, QStringLiteral("studio")),
                 TaskProject::venvPython(folder, QStringLiteral("studio")));
        // componentPython returns a path to an existing file here, the virtual environment
        // interpreter inside the installed folder.
        QVERIFY(QFileInfo(componentPython(project.config, QStringLiteral("studio"))).isFile());

        // Removed on disk: missing at once.
        QVERIFY(QFile::remove(TaskProject::venvPython(folder, QStringLiteral("studio"))));
        // Deleting only the interpreter makes componentDirectory fail on the very next call, so
        // the check looks at the disk each time and keeps no cache.
        QVERIFY(componentDirectory(project.config, QStringLiteral("studio")).isEmpty());
    }

    // Each scenario starts from a correctly installed studio and breaks one thing. Both
    // componentDirectory and componentPython must then return empty.
    void componentDirectoryRefusals_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("first entry has an upper-case digest") << "upper first";
        QTest::newRow("id with a capital") << "capital";
        QTest::newRow("high-notes is no component") << "high-notes";
        QTest::newRow("no component root") << "no root";
        QTest::newRow("marker names another digest") << "marker digest";
        QTest::newRow("marker names another id") << "marker id";
        QTest::newRow("marker schema 2") << "marker schema";
        QTest::newRow("marker over 4096 bytes") << "marker size";
    }
    void componentDirectoryRefusals()
    {
        QFETCH(QString, scenario);
        TaskProject project;
        const QString digest = digestOf(QStringLiteral("studio"));
        QJsonArray catalog{entry(QStringLiteral("studio"), digest)};
        if (scenario == QLatin1String("upper first"))
            catalog.prepend(entry(QStringLiteral("studio"), digest.toUpper()));
        project.useCatalog(catalog);
        const QString folder = project.installComponent(QStringLiteral("studio"), digest);
        // The marker is rewritten in every scenario. When no mutation applies, the object below is
        // a valid marker for this install.
        const QString marker = folder + QStringLiteral("/ready.json");
        QJsonObject ready{{QStringLiteral("schema"), 1},
                          {QStringLiteral("id"), QStringLiteral("studio")},
                          {QStringLiteral("sha256"), digest}};
        // "Studio" is refused although "studio" is installed, so the lookup does not fold case.
        QString id = QStringLiteral("studio");
        if (scenario == QLatin1String("capital"))
            id = QStringLiteral("Studio");
        else if (scenario == QLatin1String("high-notes"))
            id = QStringLiteral("high-notes");
        else if (scenario == QLatin1String("no root"))
            project.config.componentRoot.clear();
        else if (scenario == QLatin1String("marker digest"))
            ready[QStringLiteral("sha256")] = digestOf(QStringLiteral("other"));
        else if (scenario == QLatin1String("marker id"))
            ready[QStringLiteral("id")] = QStringLiteral("analysis");
        else if (scenario == QLatin1String("marker schema"))
            ready[QStringLiteral("schema")] = 2;
        // Every row except "marker size" writes exactly 4096 bytes. Those rows fail only because
        // of their own change, since 4096 bytes is accepted on its own.
        QVERIFY(writeFile(marker, paddedJson(ready, scenario == QLatin1String("marker size") ? 4097 : 4096)));
        QVERIFY(componentDirectory(project.config, id).isEmpty());
        QVERIFY(componentPython(project.config, id).isEmpty());
    }

    // The marker limit includes 4096 itself. The schema written as 1.0 is accepted, matching the
    // numeric schema check on the catalog header.
    void markerOfExactly4096BytesIsRead()
    {
        TaskProject project;
        const QString digest = digestOf(QStringLiteral("analysis"));
        project.useCatalog({entry(QStringLiteral("analysis"), digest)});
        const QString folder = project.installComponent(QStringLiteral("analysis"), digest);
        QVERIFY(writeFile(folder + QStringLiteral("/ready.json"),
                          paddedJson({{QStringLiteral("schema"), 1.0},
                                      {QStringLiteral("id"), QStringLiteral("analysis")},
                                      {QStringLiteral("sha256"), digest}},
                                     4096)));
        QCOMPARE(componentDirectory(project.config, QStringLiteral("analysis")), folder);
    }

    // For an installed models component, modelDirectory is the "models" subfolder of its install
    // folder.
    void modelsComponent()
    {
        TaskProject project;
        const QString digest = digestOf(QStringLiteral("models"));
        project.useCatalog({entry(QStringLiteral("models"), digest)});
        const QString folder = project.installComponent(QStringLiteral("models"), digest);
        QCOMPARE(modelDirectory(project.config), folder + QStringLiteral("/models"));

        // ready.json without models/studio: not installed.
        QVERIFY(QDir(folder + QStringLiteral("/models/studio")).removeRecursively());
        // A valid ready.json is not sufficient for models: the models/studio folder must also
        // exist.
        QVERIFY(componentDirectory(project.config, QStringLiteral("models")).isEmpty());
        // Once the install is refused, modelDirectory falls back to an "unavailable/models" path
        // under componentRoot. It does not return an empty string.
        QCOMPARE(modelDirectory(project.config), project.config.componentRoot + QStringLiteral("/unavailable/models"));
    }

    // With no useCatalog call the project acts as a full package. Models and interpreters resolve
    // under projectRoot.
    void fullPackageLocations()
    {
        TaskProject project;
        const QString root = project.config.projectRoot;
        QCOMPARE(modelDirectory(project.config), root + QStringLiteral("/models"));
        QCOMPARE(componentPython(project.config, QStringLiteral("studio")),
                 TaskProject::venvPython(root, QStringLiteral("studio")));
        // No existence check in the full package.
        const QString cuda = componentPython(project.config, QStringLiteral("studio-cuda"));
        QCOMPARE(cuda, TaskProject::venvPython(root, QStringLiteral("studio-cuda")));
        QVERIFY(!QFileInfo::exists(cuda));
        // componentDirectory still refuses, because without a catalog no component counts as
        // installed.
        QVERIFY(componentDirectory(project.config, QStringLiteral("studio")).isEmpty());
    }

    void windowsExtendedPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("drive letter") << "C:/Users/ana/AppData/Local/Quillora/components/studio/.venv-studio/Scripts/python.exe"
                                      << "\\\\?\\C:\\Users\\ana\\AppData\\Local\\Quillora\\components\\studio\\.venv-studio\\Scripts\\python.exe";
        QTest::newRow("network share") << "//server/share/components/studio/.venv-studio/Scripts/python.exe"
                                       << "\\\\?\\UNC\\server\\share\\components\\studio\\.venv-studio\\Scripts\\python.exe";
        QTest::newRow("network share, backslashes") << "\\\\server\\share\\python.exe"
                                                    << "\\\\?\\UNC\\server\\share\\python.exe";
        QTest::newRow("already extended") << "\\\\?\\D:\\c\\python.exe" << "\\\\?\\D:\\c\\python.exe";
        QTest::newRow("already extended UNC") << "\\\\?\\UNC\\s\\x" << "\\\\?\\UNC\\s\\x";
    }
    void windowsExtendedPaths()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(windowsExtendedPath(path), expected);
    }

    // The precedence is componentRoot, then highNotesRoot, then taskRoot followed by
    // "/studio/components". highNotesDirectory always appends the fixed "high-notes/soulx-svc-v1"
    // below the chosen store.
    void highNotesStoreOrder()
    {
        RuntimeConfig config;
        config.taskRoot = QStringLiteral("/t");
        QCOMPARE(highNotesStore(config), QStringLiteral("/t/studio/components"));
        config.highNotesRoot = QStringLiteral("/h");
        QCOMPARE(highNotesStore(config), QStringLiteral("/h"));
        config.componentRoot = QStringLiteral("/c");
        QCOMPARE(highNotesStore(config), QStringLiteral("/c"));
        QCOMPARE(highNotesDirectory(config), QStringLiteral("/c/high-notes/soulx-svc-v1"));
    }

    // Each row applies one change to a ready high-notes install and states the expected readiness.
    // A 1000-byte file still passes against a listed size of 1000.7. The manifest digest is taken
    // over raw bytes and compared case-sensitively.
    void highNotesReadiness_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("ready");
        QTest::newRow("complete") << "" << true;
        QTest::newRow("no assets") << "empty list" << true;
        QTest::newRow("fractional size") << "bytes 1000.7" << true;
        QTest::newRow("asset one byte short") << "short" << false;
        QTest::newRow("asset is a link") << "link" << false;
        QTest::newRow("asset missing") << "missing" << false;
        QTest::newRow("manifest reformatted") << "reformat" << false;
        QTest::newRow("marker of another version") << "version" << false;
        QTest::newRow("marker digest in upper case") << "upper digest" << false;
        QTest::newRow("no marker") << "no marker" << false;
        QTest::newRow("no manifest") << "no manifest" << false;
    }
    void highNotesReadiness()
    {
        QFETCH(QString, change);
        QFETCH(bool, ready);
        TaskProject project;
        const QString folder = highNotesDirectory(project.config);
        // The asset manifest lives under projectRoot/requirements, not in the install folder.
        // Readiness therefore depends on files in two places.
        const QString manifestPath = project.config.projectRoot + QStringLiteral("/requirements/high-notes-assets.json");
        const QString markerPath = folder + QStringLiteral("/ready.json");
        project.installHighNotes({{QStringLiteral("model/model-svc.pt"), QByteArray(1000, 'm')},
                                  {QStringLiteral("config.json"), QByteArray("{}")}});
        // The baseline must be ready, so a row's result comes from its change alone.
        QVERIFY(highNotesReady(project.config));

        QFile manifestFile(manifestPath);
        QVERIFY(manifestFile.open(QIODevice::ReadOnly));
        const QByteArray manifest = manifestFile.readAll();
        manifestFile.close();
        // The marker is parsed once here so that later edits change only the targeted field and
        // keep the rest.
        QJsonObject marker = QJsonDocument::fromJson([&] {
                                 QFile f(markerPath);
                                 f.open(QIODevice::ReadOnly);
                                 return f.readAll();
                             }()).object();
        // Rewrites the manifest and a marker that matches it.
        auto rewriteManifest = [&](const QJsonArray& assets) {
            // The default indented toJson output is hashed exactly as written, so the marker stays
            // in step with whatever bytes the manifest holds.
            const QByteArray bytes = QJsonDocument(QJsonObject{{QStringLiteral("assets"), assets}}).toJson();
            writeFile(manifestPath, bytes);
            marker[QStringLiteral("manifest_sha256")] = sha256Text(bytes);
            writeJson(markerPath, marker);
        };

        if (change == QLatin1String("empty list")) {
            rewriteManifest({});
        } else if (change == QLatin1String("bytes 1000.7")) {
            rewriteManifest({QJsonObject{{QStringLiteral("path"), QStringLiteral("model/model-svc.pt")},
                                         {QStringLiteral("bytes"), 1000.7}}});
        } else if (change == QLatin1String("short")) {
            // One byte less than the listed 1000 is enough to refuse readiness.
            writeFile(folder + QStringLiteral("/model/model-svc.pt"), QByteArray(999, 'm'));
        } else if (change == QLatin1String("link")) {
            const QString asset = folder + QStringLiteral("/model/model-svc.pt");
            QVERIFY(QFile::rename(asset, folder + QStringLiteral("/real.pt")));
            // The real file is moved away and a symbolic link takes its path. The size seen
            // through the link still matches, yet readiness is refused.
            QVERIFY(QFile::link(folder + QStringLiteral("/real.pt"), asset));
        } else if (change == QLatin1String("missing")) {
            QVERIFY(QFile::remove(folder + QStringLiteral("/config.json")));
        } else if (change == QLatin1String("reformat")) {
            // A trailing space leaves the JSON meaning unchanged but changes its digest. The
            // marker no longer matches, which shows the hash covers raw bytes.
            writeFile(manifestPath, manifest + ' ');
        } else if (change == QLatin1String("version")) {
            // Only the version field changes here. The manifest digest still matches, so the
            // version alone causes the refusal.
            marker[QStringLiteral("version")] = QStringLiteral("soulx-svc-v2");
            writeJson(markerPath, marker);
        } else if (change == QLatin1String("upper digest")) {
            marker[QStringLiteral("manifest_sha256")] = sha256Text(manifest).toUpper();
            writeJson(markerPath, marker);
        } else if (change == QLatin1String("no marker")) {
            QVERIFY(QFile::remove(markerPath));
        } else if (change == QLatin1String("no manifest")) {
            QVERIFY(QFile::remove(manifestPath));
        }
        QCOMPARE(highNotesReady(project.config), ready);
    }

    // The limits are 65536 bytes for the manifest and 4096 for the marker, both inclusive. Each
    // call rewrites both files, and the marker digest covers the padded manifest bytes, so only
    // the sizes decide the result.
    void highNotesFileLimits()
    {
        TaskProject project;
        project.installHighNotes({});
        const QString folder = highNotesDirectory(project.config);
        const QString manifestPath = project.config.projectRoot + QStringLiteral("/requirements/high-notes-assets.json");
        auto install = [&](qsizetype manifestSize, qsizetype markerSize) {
            const QByteArray manifest = paddedJson({{QStringLiteral("assets"), QJsonArray()}}, manifestSize);
            writeFile(manifestPath, manifest);
            writeFile(folder + QStringLiteral("/ready.json"),
                      paddedJson({{QStringLiteral("schema"), 1},
                                  {QStringLiteral("id"), QStringLiteral("high-notes")},
                                  {QStringLiteral("version"), QStringLiteral("soulx-svc-v1")},
                                  {QStringLiteral("manifest_sha256"), sha256Text(manifest)}},
                                 markerSize));
            return highNotesReady(project.config);
        };
        QVERIFY(install(65536, 4096));
        QVERIFY(!install(65537, 4096));
        QVERIFY(!install(65536, 4097));
    }
};

// No widgets are used, so the tests run under a core application without a GUI.
QTEST_GUILESS_MAIN(TestComponentCatalog)
#include "tst_component_catalog.moc"
