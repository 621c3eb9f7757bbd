/*
 * Tests how RuntimeConfig::loadFromDir reads local-runtime.json from an installation folder, and
 * how rewritePyvenvHome rewrites the home line of a pyvenv.cfg. Each test builds a fresh
 * user-folder set and an installation folder inside it, writes the files it needs, loads, and
 * compares the resulting config fields and the files left on disk. The fallback tests cover a
 * runtime folder made by the installer: the loader adopts it, saves it into local-runtime.json,
 * and repoints the four virtual environments at it. File contents plus modification times show
 * whether a later load touched a file.
 */
#include "core/runtime_config.h"

#include "core/storage_locations.h"
#include "support/fixture_files.h"
#include "support/scoped_user_folders.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace quillora::desktop;
using quillora::test::paddedJson;
using quillora::test::readFile;
using quillora::test::readJson;
using quillora::test::writeFile;

namespace {

// The four environment folders that makeRuntime fills and that the fallback tests expect to be
// repointed at the runtime interpreter.
const QStringList kVenvs{".venv-separation", ".venv-studio", ".venv-analysis", ".venv-studio-cuda"};
const QDateTime kOldTime = QDateTime::fromSecsSinceEpoch(946684800);  // 2000-01-01

// A file's bytes and its modification time together, so that a rewrite with identical bytes still
// counts as a change.
struct Stamp {
    QByteArray bytes;
    QDateTime modified;
    bool operator==(const Stamp&) const = default;
};

Stamp stamp(const QString& path)
{
    return {readFile(path), QFileInfo(path).lastModified()};
}

// The file is opened ReadWrite because setFileTime needs an open handle. This does not truncate
// it. It returns false if either the open or the time change fails.
bool backdate(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.setFileTime(kOldTime, QFileDevice::FileModificationTime);
}

}  // namespace

// init gives each test a new user-folder set and a new installation folder inside its home. m_dir
// is that installation folder, and every path helper below is built from it.
class TestRuntimeConfig : public QObject {
    Q_OBJECT

    std::unique_ptr<quillora::test::ScopedUserFolders> m_folders;
    std::unique_ptr<QTemporaryDir> m_install;
    QString m_dir;

    // The file loadFromDir reads and, in the fallback case, writes.
    QString localRuntime() const { return m_dir + "/local-runtime.json"; }
    QString runtime() const { return m_dir + "/runtime"; }
    // The interpreter place the fallback looks for inside the runtime folder.
    QString runtimePython() const { return runtime() + "/python/bin/python3"; }

    // A project folder and interpreter at the given places.
    bool makeProject(const QString& root, const QString& python)
    {
        // The task host script comes first; if writing it fails, the interpreter stub is never
        // written.
        return writeFile(root + "/tools/desktop_task_host.py", "#") && writeFile(python, "#!");
    }

    // An installer-made runtime folder; its interpreter only when asked.
    bool makeRuntime(bool withInterpreter)
    {
        if (!writeFile(runtime() + "/tools/desktop_task_host.py", "#"))
            return false;
        for (const QString& venv : kVenvs) {
            // CRLF endings and a foreign home value let the fallback tests check that line ends
            // become LF and that home is replaced.
            if (!writeFile(runtime() + '/' + venv + "/pyvenv.cfg", "home = C:\\Old\\python\r\nversion = 3.11.9\r\n"))
                return false;
        }
        // With withInterpreter false this returns true without creating the interpreter.
        return !withInterpreter || writeFile(runtimePython(), "#!");
    }

    // The exact line the fallback should write into each pyvenv.cfg.
    QString homeLine() const { return "home = " + runtime() + "/python/bin"; }

private slots:
    void initTestCase() { quillora::test::ScopedUserFolders::useApplicationNames(); }

    void init()
    {
        // Each test gets its own folders, so a file written by one test cannot affect another.
        m_folders = std::make_unique<quillora::test::ScopedUserFolders>();
        QVERIFY(!m_folders->appData().isEmpty());
        // QTemporaryDir replaces the XXXXXX with a unique suffix. Placing the folder under the
        // scoped home keeps it away from real user data.
        m_install = std::make_unique<QTemporaryDir>(m_folders->home() + "/install-XXXXXX");
        QVERIFY(m_install->isValid());
        m_dir = m_install->path();
    }

    void cleanup()
    {
        // The installation folder lies inside the scoped home, so it is released before the
        // folders that contain it.
        m_install.reset();
        m_folders.reset();
    }

    void sizeCapOfLocalRuntime_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("read");
        // These rows put the limit for local-runtime.json at 65535 bytes; one more byte and the
        // whole file is ignored.
        QTest::newRow("at limit") << 65535 << true;
        QTest::newRow("one byte over") << 65536 << false;
    }
    void sizeCapOfLocalRuntime()
    {
        QFETCH(int, size);
        QFETCH(bool, read);
        const QString project = m_dir + "/project";
        const QString python = m_dir + "/py/bin/python3";
        QVERIFY(makeProject(project, python));
        // The two keys are padded to the row's exact size, so only the size decides whether the
        // file is read.
        QVERIFY(writeFile(localRuntime(), paddedJson({{"project_root", project}, {"python", python}}, size)));
        const RuntimeConfig config = RuntimeConfig::loadFromDir(m_dir);
        QCOMPARE(config.projectRoot, read ? project : QString());
        QCOMPARE(config.python, read ? python : QString());
        QCOMPARE(config.valid(), read);
    }

    void storedPaths_data()
    {
        QTest::addColumn<QString>("python");    // "%dir%" stands for the installation folder
        QTest::addColumn<QString>("expected");
        // A relative python value is joined to the installation folder, and so is the relative
        // project_root.
        QTest::newRow("relative") << "py/python3" << "%dir%/py/python3";
        // An absolute path comes back unnormalised, with its double slash and "./" intact.
        QTest::newRow("absolute as written") << "%dir%//py/./python3" << "%dir%//py/./python3";
        // An empty row stands for the number 3 in the JSON. A non-string python yields an empty
        // path, while project_root still resolves.
        QTest::newRow("not a string") << "" << "";
    }
    void storedPaths()
    {
        QFETCH(QString, python);
        QFETCH(QString, expected);
        python.replace("%dir%", m_dir);
        expected.replace("%dir%", m_dir);
        QVERIFY(makeProject(m_dir + "/project", m_dir + "/py/python3"));
        const QJsonValue value = python.isEmpty() ? QJsonValue(3) : QJsonValue(python);
        QVERIFY(writeFile(localRuntime(), QJsonDocument(QJsonObject{{"project_root", "project"}, {"python", value}})
                                              .toJson()));
        const RuntimeConfig config = RuntimeConfig::loadFromDir(m_dir);
        QCOMPARE(config.projectRoot, m_dir + "/project");
        QCOMPARE(config.python, expected);
    }

    void missingProjectRootIsNotValid()
    {
        // The script must not be found relative to the working folder.
        const QString work = m_dir + "/work";
        QVERIFY(makeProject(work, m_dir + "/py/python3"));
        QVERIFY(writeFile(work + "/requirements/components.json", "{}"));
        QVERIFY(writeFile(localRuntime(), QJsonDocument(QJsonObject{{"python", "py/python3"}}).toJson()));
        // The working folder is moved to a complete project, so any lookup relative to it would
        // succeed and the test would notice. It is restored before the checks so that a failing
        // check cannot leave it changed.
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(work));
        const RuntimeConfig config = RuntimeConfig::loadFromDir(m_dir);
        QDir::setCurrent(previous);
        QVERIFY(config.projectRoot.isEmpty());
        QVERIFY(!config.valid());
        // The catalog under the working folder must not be picked up either.
        QVERIFY(config.componentsCatalog.isEmpty());
    }

    void pyvenvHomeLines_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");  // "%H%" stands for the home line
        // Every line whose key is home is replaced, including an indented one with no blank before
        // "=". The other lines keep their order.
        QTest::newRow("two home lines")
            << QByteArray("home = /old/bin\nversion = 3.11\n  home=/other\ninclude-system-site-packages = false")
            << QByteArray("%H%\nversion = 3.11\n%H%\ninclude-system-site-packages = false");
        // A CRLF file comes back with plain LF line ends.
        QTest::newRow("crlf") << QByteArray("home = C:\\Py\r\nversion = 3\r\n") << QByteArray("%H%\nversion = 3\n");
        // When there is no home line, a newline and the home line are appended with no trailing
        // line end. So "version = 3\n" gains a blank line before it.
        QTest::newRow("no home, line end") << QByteArray("version = 3\n") << QByteArray("version = 3\n\n%H%");
        QTest::newRow("no home, no line end") << QByteArray("version = 3") << QByteArray("version = 3\n%H%");
        // An empty file still gets the leading newline.
        QTest::newRow("empty file") << QByteArray() << QByteArray("\n%H%");
        // The existing line is replaced whatever its case; no second home line.
        QTest::newRow("key of any case") << QByteArray("Home = /old\nversion = 3") << QByteArray("%H%\nversion = 3");
        QTest::newRow("upper case, blanks") << QByteArray("  HOME  =/old  ") << QByteArray("%H%");
        // The key must be on the same line as "="; otherwise the line is left as it is and a new
        // home line is appended.
        QTest::newRow("key and equals on two lines") << QByteArray("home\n= /x") << QByteArray("home\n= /x\n%H%");
        // Only the exact key home matches. Neither "homes" nor a commented line counts.
        QTest::newRow("other keys") << QByteArray("homes = x\n# home = y") << QByteArray("homes = x\n# home = y\n%H%");
        // Tabs count as blanks around the key.
        QTest::newRow("tab before equals") << QByteArray("\thome\t= x\n") << QByteArray("%H%\n");
        // Bytes outside ASCII in other lines pass through unchanged.
        QTest::newRow("utf-8 kept") << QByteArray("prompt = 歌声\nhome = x") << QByteArray("prompt = 歌声\n%H%");
    }
    void pyvenvHomeLines()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        const QString cfg = m_dir + "/venv/pyvenv.cfg";
        QVERIFY(writeFile(cfg, before));
        QVERIFY(rewritePyvenvHome(cfg, "/opt/runtime/python/bin"));
        QCOMPARE(readFile(cfg), after.replace("%H%", "home = /opt/runtime/python/bin"));
    }

    void pyvenvSizeCap_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("rewritten");
        // This cap is 65536 bytes, one more than the cap on local-runtime.json.
        QTest::newRow("at limit") << 65536 << true;
        QTest::newRow("one byte over") << 65537 << false;
    }
    void pyvenvSizeCap()
    {
        QFETCH(int, size);
        QFETCH(bool, rewritten);
        const QString cfg = m_dir + "/venv/pyvenv.cfg";
        // A 14-byte home header followed by a comment padded with 'x', so the row's size is the
        // exact file length.
        QByteArray bytes = "home = /old\n# ";
        bytes.append(QByteArray(size - bytes.size(), 'x'));
        QVERIFY(writeFile(cfg, bytes));
        // Backdating makes a rewrite visible through the modification time even within the same
        // second.
        QVERIFY(backdate(cfg));
        const Stamp before = stamp(cfg);
        QCOMPARE(rewritePyvenvHome(cfg, "/new"), rewritten);
        // An oversized file is refused with no change at all: same bytes and same time.
        QCOMPARE(stamp(cfg) == before, !rewritten);
        // Replacing "/old" with "/new" keeps the length, and the padding after the header must
        // survive.
        if (rewritten)
            QVERIFY(readFile(cfg).startsWith("home = /new\n# xx"));
    }

    // The saved file names a missing interpreter and no project root, so loadFromDir falls back to
    // the installer's runtime folder. It saves that folder, repoints the environments, and leaves
    // everything untouched on the next load.
    void fallbackAdoptsRuntimeOnce()
    {
        QVERIFY(makeRuntime(true));
        // The channel and build keys are there to prove that the save keeps keys it does not own.
        QVERIFY(writeFile(localRuntime(), R"({"channel": "beta", "python": "missing/python3", "build": 7})"));

        const RuntimeConfig first = RuntimeConfig::loadFromDir(m_dir);
        QCOMPARE(first.projectRoot, runtime());
        QCOMPARE(first.python, runtimePython());
        QVERIFY(first.valid());
        const QByteArray written = readFile(localRuntime());
        // The saved configuration is written as compact JSON.
        QVERIFY(!written.contains('\n'));
        // The python value is replaced and project_root is added, while channel and build keep
        // their values.
        QCOMPARE(readJson(localRuntime()), (QJsonObject{{"channel", "beta"},
                                                         {"build", 7},
                                                         {"project_root", runtime()},
                                                         {"python", runtimePython()}}));
        for (const QString& venv : kVenvs)
            QCOMPARE(readFile(runtime() + '/' + venv + "/pyvenv.cfg"), (homeLine() + "\nversion = 3.11.9\n").toUtf8());

        // Each written file is backdated and stamped. The second load must leave every one of them
        // byte- and time-identical, which proves the fallback ran only once.
        QStringList files{localRuntime()};
        for (const QString& venv : kVenvs)
            files.append(runtime() + '/' + venv + "/pyvenv.cfg");
        QList<Stamp> before;
        for (const QString& file : files) {
            QVERIFY(backdate(file));
            before.append(stamp(file));
        }
        const RuntimeConfig second = RuntimeConfig::loadFromDir(m_dir);
        QCOMPARE(second.projectRoot, runtime());
        QCOMPARE(second.python, runtimePython());
        for (qsizetype i = 0; i < files.size(); ++i)
            QVERIFY2(stamp(files[i]) == before[i], qPrintable(files[i]));
    }

    // Without an interpreter in the runtime folder nothing is adopted and nothing is saved. The
    // environments are still rewritten.
    void fallbackWithoutInterpreter()
    {
        QVERIFY(makeRuntime(false));
        const RuntimeConfig config = RuntimeConfig::loadFromDir(m_dir);
        QVERIFY(config.projectRoot.isEmpty());
        QVERIFY(config.python.isEmpty());
        QVERIFY(!QFileInfo::exists(localRuntime()));
        for (const QString& venv : kVenvs)
            QCOMPARE(readFile(runtime() + '/' + venv + "/pyvenv.cfg"), (homeLine() + "\nversion = 3.11.9\n").toUtf8());
    }

    // The fallback's result is used only if it can be saved. A folder in the file's place makes
    // the save fail.
    void fallbackThatCannotSave()
    {
        QVERIFY(makeRuntime(true));
        QVERIFY(QDir().mkpath(localRuntime()));  // a folder in the file's place
        const RuntimeConfig config = RuntimeConfig::loadFromDir(m_dir);
        // The runtime folder is complete, yet the config stays empty because the save failed.
        QVERIFY(config.projectRoot.isEmpty());
        QVERIFY(config.python.isEmpty());
        QVERIFY(QFileInfo(localRuntime()).isDir());
        // Without a saved configuration every load rewrites the environments.
        const QString cfg = runtime() + "/.venv-studio/pyvenv.cfg";
        // The environment is reset to have no home line, so that the next load's append shows in
        // the bytes.
        QVERIFY(writeFile(cfg, "version = 3\n"));
        RuntimeConfig::loadFromDir(m_dir);
        QCOMPARE(readFile(cfg), ("version = 3\n\n" + homeLine()).toUtf8());
    }

    // The service fields are filled even when local-runtime.json has no project or python.
    void services_data()
    {
        QTest::addColumn<QJsonValue>("announcement");  // undefined: key absent
        QTest::addColumn<QString>("expected");          // "support": the support server
        // Without the key, the announcement server is the same URL as the support server.
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << "support";
        QTest::newRow("empty") << QJsonValue("") << "";
        // An empty or non-string value gives an empty URL rather than the support server.
        QTest::newRow("not a string") << QJsonValue(5) << "";
        QTest::newRow("own server") << QJsonValue("https://news.example:9443/a") << "https://news.example:9443/a";
        // Parsing is lenient, so the blank becomes %20 in the fully encoded form.
        QTest::newRow("lenient") << QJsonValue("https://news.example/a b") << "https://news.example/a%20b";
    }
    void services()
    {
        QFETCH(QJsonValue, announcement);
        QFETCH(QString, expected);
        QJsonObject stored;
        if (!announcement.isUndefined())
            stored["announcement_server"] = announcement;
        QVERIFY(writeFile(localRuntime(), QJsonDocument(stored).toJson()));
        const RuntimeConfig config = RuntimeConfig::loadFromDir(m_dir);
        // The support server is always an https URL with an explicit port, whatever the row.
        QVERIFY(config.supportServer.isValid());
        QCOMPARE(config.supportServer.scheme(), QString("https"));
        QVERIFY(config.supportServer.port() > 0);
        // The pin is 32 upper-case hex byte pairs joined by colons.
        QVERIFY(QRegularExpression("^([0-9A-F]{2}:){31}[0-9A-F]{2}$").match(config.supportPin).hasMatch());
        QCOMPARE(config.announcementPin, config.supportPin);
        QCOMPARE(config.announcementServer.toString(QUrl::FullyEncoded),
                 expected == "support" ? config.supportServer.toString(QUrl::FullyEncoded) : expected);
    }

    // Schema 2 in storage-state.json switches the roots from the application-data layout to the
    // ones it names. The catalog decides whether a component root is set at all.
    void rootsFromStorage_data()
    {
        QTest::addColumn<bool>("unified");
        QTest::addColumn<bool>("catalog");
        QTest::newRow("legacy, no catalog") << false << false;
        QTest::newRow("legacy, catalog") << false << true;
        QTest::newRow("unified, catalog") << true << true;
    }
    void rootsFromStorage()
    {
        QFETCH(bool, unified);
        QFETCH(bool, catalog);
        const QString appData = m_folders->appData();
        const QString root = m_folders->home() + "/unified";
        // In the unified rows, data_root drives the task root and the seen-announcements file,
        // while the component and notes roots come from their own keys.
        if (unified) {
            QVERIFY(writeFile(appData + "/storage-state.json",
                              QJsonDocument(QJsonObject{{"schema", 2},
                                                        {"data_root", root},
                                                        {"component_root", "/opt/components"},
                                                        {"high_notes_root", "/opt/notes"}})
                                  .toJson()));
        }
        const QString project = m_dir + "/project";
        QVERIFY(makeProject(project, m_dir + "/py/python3"));
        if (catalog)
            QVERIFY(writeFile(project + "/requirements/components.json", "{}"));
        QVERIFY(writeFile(localRuntime(), R"({"project_root":"project","python":"py/python3"})"));

        const RuntimeConfig config = RuntimeConfig::loadFromDir(m_dir);
        // In the legacy layout every root lies under the application-data folder.
        QCOMPARE(config.taskRoot, unified ? root : appData + "/tasks");
        QCOMPARE(config.highNotesRoot, unified ? QString("/opt/notes") : appData + "/tasks/studio/components");
        QCOMPARE(config.announcementsSeenPath, (unified ? root : appData) + "/announcements_seen.json");
        // settingsPath is empty in every row.
        QVERIFY(config.settingsPath.isEmpty());
        QCOMPARE(config.componentsCatalog, catalog ? project + "/requirements/components.json" : QString());
        const QString components = unified ? QString("/opt/components") : appData + "/components";
        // Without a catalog in the project, the component root stays empty in either layout.
        QCOMPARE(config.componentRoot, catalog ? components : QString());
    }
};

// Only QCoreApplication is needed, because nothing here creates a widget.
QTEST_GUILESS_MAIN(TestRuntimeConfig)
#include "tst_runtime_config.moc"
