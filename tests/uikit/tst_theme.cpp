/*
 * Qt Test checks for the theme module. They cover the palettes (36 colour strings per mode, with
 * out-of-range modes falling back to light) and the stored active mode. They also cover style
 * sheet rendering from %@NAME@% placeholders and an icon folder, and warnings for unknown
 * placeholders. The rest covers writing the indicator images at three scales and choosing the
 * first usable candidate folder. ModeGuard restores the global mode and XDG_RUNTIME_DIR, and slot
 * reads palette entries by position.
 */
#include "uikit/theme.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace theme = quillora::desktop::theme;
using theme::Mode;

// Lets Mode be used as a QTest data column and in QFETCH.
Q_DECLARE_METATYPE(theme::Mode)

namespace {

// Eight base names; each is written at 1×, 2× and 3×, giving the 24 files checked later.
const QStringList kImageNames = {
    QStringLiteral("check"), QStringLiteral("check-disabled"), QStringLiteral("dash"),
    QStringLiteral("dash-disabled"), QStringLiteral("chevron"), QStringLiteral("chevron-disabled"),
    QStringLiteral("chevron-up"), QStringLiteral("chevron-up-disabled"),
};

// A selector that stands only in the celadon rules.
const QString kCeladonOnly = QStringLiteral("QLabel#songSelection");

// Treats the palette as an array of 36 string pointers. The static_assert holds the index range to
// 0–35, and the indices follow member order, for example 0 is bg and 35 is onPrimary in the data
// rows.
const char* slot(const theme::Palette& palette, int index)
{
    static_assert(sizeof(theme::Palette) == 36 * sizeof(const char*));
    return reinterpret_cast<const char* const*>(&palette)[index];
}

// Restores the active mode and XDG_RUNTIME_DIR a test changed.
struct ModeGuard {
    // Both values are captured when the guard is built; the destructor puts them back even when a
    // failed check returns early.
    Mode saved = theme::activeMode();
    QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    ~ModeGuard()
    {
        theme::setActiveMode(saved);
        qputenv("XDG_RUNTIME_DIR", runtime);
    }
};

}  // namespace

class TestTheme : public QObject {
    Q_OBJECT

private slots:
    void palettesHoldEveryColour()
    {
        // Every one of the 36 slots must be a lowercase six-digit #rrggbb string.
        const QRegularExpression hex(QStringLiteral("^#[0-9a-f]{6}$"));
        for (const Mode mode : {Mode::Light, Mode::Dark, Mode::Celadon}) {
            for (int i = 0; i < 36; ++i)
                QVERIFY2(hex.match(QLatin1String(slot(theme::palette(mode), i))).hasMatch(),
                         qPrintable(QStringLiteral("mode %1 slot %2").arg(int(mode)).arg(i)));
        }
        // The named light constants are the light palette.
        const theme::Palette& light = theme::palette(Mode::Light);
        QCOMPARE(QLatin1String(light.bg), QLatin1String(theme::color::bg));
        QCOMPARE(QLatin1String(light.textMuted), QLatin1String(theme::color::textMuted));
        QCOMPARE(QLatin1String(light.inkSelectedText), QLatin1String(theme::color::inkSelectedText));
        QCOMPARE(QLatin1String(light.playhead), QLatin1String(theme::color::playhead));
        // Out-of-range modes return the light palette itself, compared by address.
        QCOMPARE(&theme::palette(static_cast<Mode>(7)), &light);
        QCOMPARE(&theme::palette(static_cast<Mode>(-1)), &light);
    }

    void paletteValues_data()
    {
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<int>("slot");
        QTest::addColumn<QString>("expected");
        QTest::newRow("light primary") << Mode::Light << 15 << "#0f766e";
        QTest::newRow("light onPrimary") << Mode::Light << 35 << "#ffffff";
        QTest::newRow("dark bg") << Mode::Dark << 0 << "#060d18";
        QTest::newRow("dark textMuted") << Mode::Dark << 10 << "#8aa4be";
        QTest::newRow("dark playhead") << Mode::Dark << 34 << "#d9a441";
        QTest::newRow("celadon borderStrong") << Mode::Celadon << 5 << "#35505d";
        QTest::newRow("celadon inkSelectedText") << Mode::Celadon << 24 << "#c9f6eb";
        QTest::newRow("celadon waveVocalSoft") << Mode::Celadon << 27 << "#4a988f";
        QTest::newRow("celadon onPrimary") << Mode::Celadon << 35 << "#092d2a";
    }
    void paletteValues()
    {
        QFETCH(Mode, mode);
        QFETCH(int, slot);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromLatin1(::slot(theme::palette(mode), slot)), expected);
    }

    // Relies on the earlier test functions leaving the mode untouched; the guard undoes the
    // celadon change on return.
    void activeModeStartsLightAndIsStored()
    {
        QCOMPARE(theme::activeMode(), Mode::Light);
        ModeGuard guard;
        theme::setActiveMode(Mode::Celadon);
        QCOMPARE(theme::activeMode(), Mode::Celadon);
    }

    void sheetsResolveEveryToken_data()
    {
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<bool>("celadon");
        QTest::newRow("light") << Mode::Light << false;
        QTest::newRow("dark") << Mode::Dark << false;
        QTest::newRow("celadon") << Mode::Celadon << true;
    }
    void sheetsResolveEveryToken()
    {
        QFETCH(Mode, mode);
        QFETCH(bool, celadon);
        // Any warning mentioning "unresolved" fails the row, so every placeholder in the sheet
        // must resolve.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("unresolved")));
        const QString folder = QStringLiteral("/icons/x");
        const QString sheet = theme::styleSheet(folder, mode);
        // No opening or closing placeholder marks may remain anywhere.
        QVERIFY(!sheet.contains(QStringLiteral("%@")));
        QVERIFY(!sheet.contains(QStringLiteral("@%")));
        QVERIFY(sheet.contains(QStringLiteral("background: %1;").arg(QLatin1String(theme::palette(mode).bg))));
        QVERIFY(sheet.contains(QStringLiteral("height: 23px;")));
        QVERIFY(sheet.contains(QStringLiteral("font-family: ") + QLatin1String(theme::font::family) + ';'));
        for (const QString& name : kImageNames)
            QVERIFY2(sheet.contains(QStringLiteral("url(\"%1/%2.png\")").arg(folder, name)), qPrintable(name));

        // The celadon-only selector appears for celadon and for no other mode.
        QCOMPARE(sheet.contains(kCeladonOnly), celadon);
        if (celadon) {
            // The appendix closes the sheet, its rules in order.
            const int start = sheet.indexOf(QStringLiteral("QLabel#pageTitle {\n    font-weight: 500;"));
            QVERIFY(start > 0);
            const QString appendix = sheet.mid(start);
            QCOMPARE(appendix.count(QRegularExpression(QStringLiteral("\\{"))), 13);
            QVERIFY(appendix.indexOf(kCeladonOnly) < appendix.indexOf(QStringLiteral("QWidget#songRowCurrent {")));
            QVERIFY(sheet.trimmed().endsWith(
                QStringLiteral("QSlider::handle:horizontal {\n    background: #71d6c8;\n    border: 1px solid #71d6c8;\n}")));
        }
    }

    void outOfRangeModesRenderLight_data()
    {
        QTest::addColumn<int>("value");
        QTest::newRow("3") << 3;
        QTest::newRow("-1") << -1;
    }
    void outOfRangeModesRenderLight()
    {
        QFETCH(int, value);
        // Modes 3 and -1 render the same text as light, without celadon rules.
        const QString sheet = theme::styleSheet(QStringLiteral("/f"), static_cast<Mode>(value));
        QCOMPARE(sheet, theme::styleSheet(QStringLiteral("/f"), Mode::Light));
        QVERIFY(!sheet.contains(kCeladonOnly));
    }

    // Reuses the three mode rows.
    void emptyFolderDropsOnlyImageDeclarations_data() { sheetsResolveEveryToken_data(); }
    void emptyFolderDropsOnlyImageDeclarations()
    {
        QFETCH(Mode, mode);
        QTest::failOnWarning(QRegularExpression(QStringLiteral("unresolved")));
        // With an empty folder no image file names and no image: declarations remain, but the rest
        // of each rule, such as the arrow size and checkbox background, stays.
        const QString sheet = theme::styleSheet(QString(), mode);
        for (const QString& name : kImageNames)
            QVERIFY2(!sheet.contains(name + QStringLiteral(".png")), qPrintable(name));
        QVERIFY(!sheet.contains(QStringLiteral("image:")));
        // The rest of those rules stays, including the arrow's size.
        const QRegularExpression arrow(
            QStringLiteral(R"(QComboBox::down-arrow \{\s*width: 14px;\s*height: 14px;\s*\})"));
        QVERIFY(arrow.match(sheet).hasMatch());
        QVERIFY(sheet.contains(QStringLiteral("QCheckBox::indicator:checked {\n    background: %1;")
                                   .arg(QLatin1String(theme::palette(mode).primary))));
        // Nothing else differs from the sheet with images.
        QString withImages = theme::styleSheet(QStringLiteral("/f"), mode);
        // Strips every four-space-indented image line for folder /f; the result must equal the
        // empty-folder sheet exactly, proving only those lines differ.
        withImages.remove(QRegularExpression(QStringLiteral("    image: url\\(\"/f/[a-z-]+\\.png\"\\);\n")));
        QCOMPARE(sheet, withImages);
    }

    void unresolvedTokensWarnOnce()
    {
        // FOO_1 and BAR are unknown and are warned once each in first-seen order, even though
        // FOO_1 repeats. BG resolves to the dark bg, and the lowercase token is left alone without
        // a warning.
        const QString text = QStringLiteral("a %@FOO_1@% b %@BAR@% c %@FOO_1@% %@BG@% %@lower@%");
        QTest::ignoreMessage(QtWarningMsg, "theme: 2 unresolved style placeholder(s): %@FOO_1@%, %@BAR@%");
        const QString out = theme::detail::render(text, QString(), theme::palette(Mode::Dark));
        QCOMPARE(out, QStringLiteral("a %@FOO_1@% b %@BAR@% c %@FOO_1@% #060d18 %@lower@%"));
    }

    void indicatorImagesAtEveryScale_data()
    {
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<QString>("mark");
        QTest::addColumn<QString>("chevron");
        QTest::newRow("light") << Mode::Light << "#ffffff" << "#657788";
        QTest::newRow("dark") << Mode::Dark << "#ffffff" << "#8aa4be";
        QTest::newRow("celadon") << Mode::Celadon << "#092d2a" << "#adc0c8";
    }
    void indicatorImagesAtEveryScale()
    {
        QFETCH(Mode, mode);
        QFETCH(QString, mark);
        QFETCH(QString, chevron);
        ModeGuard guard;
        theme::setActiveMode(mode);
        QTemporaryDir dir;
        const QString folder = dir.path() + QStringLiteral("/a/b/icons");
        // Missing parent folders are created, and the absolute path is returned.
        QCOMPARE(theme::prepareIndicatorIcons(folder), QDir(folder).absolutePath());
        QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 24);

        for (int scale = 1; scale <= 3; ++scale) {
            // Scale 1 has no suffix, while 2 and 3 use "@2x" and "@3x"; each image is 14×scale
            // pixels square.
            const QString suffix = scale == 1 ? QString() : QStringLiteral("@%1x").arg(scale);
            for (const QString& name : kImageNames) {
                const QImage image(folder + '/' + name + suffix + QStringLiteral(".png"));
                QCOMPARE(image.size(), QSize(14 * scale, 14 * scale));
            }
            // The middle of the check mark's long stroke, near the image centre.
            const QPoint middle(int(8.45 * scale), int(7.15 * scale));
            const auto colourAt = [&](const QString& name, QPoint point) {
                const QImage image(folder + '/' + name + suffix + QStringLiteral(".png"));
                // HexArgb yields #aarrggbb; opaque prefixes "ff" to an expected #rrggbb to
                // compare.
                return image.pixelColor(point).name(QColor::HexArgb);
            };
            const auto opaque = [](const QString& colour) { return QStringLiteral("#ff") + colour.mid(1); };
            QCOMPARE(colourAt(QStringLiteral("check"), middle), opaque(mark));
            // The disabled variants use the light textDisabled constant in every mode.
            QCOMPARE(colourAt(QStringLiteral("check-disabled"), middle), opaque(theme::color::textDisabled));
            QCOMPARE(colourAt(QStringLiteral("dash"), QPoint(7 * scale, 7 * scale)), opaque(mark));
            // The top-left corner is fully transparent.
            QCOMPARE(colourAt(QStringLiteral("check"), QPoint(0, 0)), QStringLiteral("#00000000"));
            // On the chevron's right leg next to its tip (the one-pixel pen
            // covers no whole pixel at scale 1).
            if (scale > 1) {
                // (14, 17) at scale 2 and (21, 26) at scale 3.
                const QPoint leg(7 * scale, 9 * scale - 1);
                QCOMPARE(colourAt(QStringLiteral("chevron"), leg), opaque(chevron));
                QCOMPARE(colourAt(QStringLiteral("chevron-disabled"), leg), opaque(theme::color::textDisabled));
            }
        }
    }

    // Images already there are kept; a missing or empty one is written again.
    void indicatorImagesAreWrittenOnce()
    {
        ModeGuard guard;
        theme::setActiveMode(Mode::Dark);
        QTemporaryDir dir;
        const QString folder = dir.path() + QStringLiteral("/icons");
        QCOMPARE(theme::prepareIndicatorIcons(folder), QDir(folder).absolutePath());
        const QString kept = folder + QStringLiteral("/check@2x.png");
        // An old modification time marks this file, so any rewrite by the second call would show.
        const QDateTime old(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC);
        {
            QFile file(kept);
            // The file is opened so its time can be set, and it is closed at the end of the block,
            // before the folder is prepared again.
            QVERIFY(file.open(QIODevice::ReadWrite) && file.setFileTime(old, QFileDevice::FileModificationTime));
        }
        QVERIFY(QFile::remove(folder + QStringLiteral("/dash.png")));
        QFile emptied(folder + QStringLiteral("/chevron@3x.png"));
        QVERIFY(emptied.open(QIODevice::WriteOnly | QIODevice::Truncate));
        emptied.close();

        // The second pass keeps the marked file, recreates the deleted 1× dash and rewrites the
        // zero-byte 3× chevron at 42×42.
        QCOMPARE(theme::prepareIndicatorIcons(folder), QDir(folder).absolutePath());
        QCOMPARE(QFileInfo(kept).lastModified(), old);
        QCOMPARE(QImage(folder + QStringLiteral("/dash.png")).size(), QSize(14, 14));
        QCOMPARE(QImage(folder + QStringLiteral("/chevron@3x.png")).size(), QSize(42, 42));
    }

    // The same folder and mode give the same text; another folder changes the image paths, and
    // another mode changes the sheet.
    void styleSheetIsRenderedOncePerFolderAndMode()
    {
        const QString first = theme::styleSheet(QStringLiteral("/icons/a"), Mode::Light);
        QCOMPARE(theme::styleSheet(QStringLiteral("/icons/a"), Mode::Light), first);
        QVERIFY(first.contains(QStringLiteral("/icons/a/check.png")));
        QVERIFY(theme::styleSheet(QStringLiteral("/icons/b"), Mode::Light).contains(QStringLiteral("/icons/b/check.png")));
        QVERIFY(theme::styleSheet(QStringLiteral("/icons/a"), Mode::Dark) != first);
    }

    void emptyFolderPreparesNothing()
    {
        // An empty folder or an empty candidate list prepares nothing and returns an empty string.
        QCOMPARE(theme::prepareIndicatorIcons(QString()), QString());
        QCOMPARE(theme::prepareIndicatorIconsIn({}), QString());
    }

    void candidatesAreTriedInOrder()
    {
        QTemporaryDir dir;
        const QString base = dir.path();
        // A file in the way of the first folder, a folder that is a link,
        // a folder inside a linked folder, then a usable one.
        QFile blocker(base + QStringLiteral("/blocked"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY(QDir(base).mkpath(QStringLiteral("target")));
        QVERIFY(QFile::link(base + QStringLiteral("/target"), base + QStringLiteral("/linked")));
        QVERIFY(QFile::link(base + QStringLiteral("/target"), base + QStringLiteral("/parent")));
        const QString usable = base + QStringLiteral("/ok/light");

        // Blank and null entries are skipped, as are a path under a regular file, a symlinked
        // folder and a folder under a symlinked parent. The usable one wins, and the entry after
        // it is never tried.
        const QStringList folders = {
            QStringLiteral("   "),
            base + QStringLiteral("/blocked/light"),
            base + QStringLiteral("/linked"),
            base + QStringLiteral("/parent/light"),
            QString(),
            usable,
            base + QStringLiteral("/never"),
        };
        QCOMPARE(theme::prepareIndicatorIconsIn(folders), usable);
        // Nothing was written through either link into the target folder.
        QVERIFY(QDir(base + QStringLiteral("/target")).isEmpty());
        QVERIFY(!QFileInfo::exists(base + QStringLiteral("/never")));
        QVERIFY(QFileInfo::exists(usable + QStringLiteral("/chevron-disabled@3x.png")));
    }

    void noUsableCandidateGivesSheetWithoutImages()
    {
        QTemporaryDir dir;
        QFile blocker(dir.filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // A link pointing at its own parent folder is rejected like any linked folder, so neither
        // candidate works.
        QVERIFY(QFile::link(dir.path(), dir.filePath(QStringLiteral("self"))));
        const QString prepared = theme::prepareIndicatorIconsIn(
            {dir.filePath(QStringLiteral("file/x")), dir.filePath(QStringLiteral("self"))});
        QCOMPARE(prepared, QString());
        // An empty prepared folder renders a sheet with no image references.
        QVERIFY(!theme::styleSheet(prepared, Mode::Dark).contains(QStringLiteral(".png")));
    }

    void sheetNamesTheWrittenImages()
    {
        QTemporaryDir dir;
        const QString prepared = theme::prepareIndicatorIconsIn({dir.filePath(QStringLiteral("ui"))});
        QVERIFY(!prepared.isEmpty());
        const QString sheet = theme::styleSheet(prepared, Mode::Light);
        const QRegularExpression url(QStringLiteral("url\\(\"([^\"]+)\"\\)"));
        int count = 0;
        for (auto it = url.globalMatch(sheet); it.hasNext(); ++count)
            QVERIFY(QFileInfo(it.next().captured(1)).isFile());
        // The light sheet names ten image URLs, and each one is a file that was written.
        QCOMPARE(count, 10);
    }

    void candidateFoldersArePerUser()
    {
        ModeGuard guard;
        const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        QVERIFY(!cache.isEmpty());
        QTemporaryDir runtime;
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        // The candidate order is the data root's cache folder, then the runtime folder, then the
        // per-user cache, each ending in the mode's name.
        QStringList folders = theme::indicatorIconFolders(QStringLiteral("/data/root"), Mode::Celadon);
        QCOMPARE(folders,
                 QStringList({QStringLiteral("/data/root/cache/ui-icons/celadon"),
                              runtime.path() + QStringLiteral("/quillora-ui-icons/celadon"),
                              cache + QStringLiteral("/ui-icons/celadon")}));

        qunsetenv("XDG_RUNTIME_DIR");
        // With no runtime folder and a blank root only the cache remains, and the out-of-range
        // mode 5 is named light.
        folders = theme::indicatorIconFolders(QStringLiteral("  "), static_cast<Mode>(5));
        QCOMPARE(folders, QStringList({cache + QStringLiteral("/ui-icons/light")}));
        // A relative runtime path is ignored.
        qputenv("XDG_RUNTIME_DIR", "relative/run");
        QCOMPARE(theme::indicatorIconFolders(QString(), Mode::Dark),
                 QStringList({cache + QStringLiteral("/ui-icons/dark")}));

        // The whole road: images in the first folder that works, named by the sheet.
        theme::setActiveMode(Mode::Dark);
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        QTemporaryDir root;
        // A regular file named "cache" blocks the data-root candidate, so the runtime folder is
        // chosen.
        QFile blocker(root.filePath(QStringLiteral("cache")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString prepared =
            theme::prepareIndicatorIconsIn(theme::indicatorIconFolders(root.path(), Mode::Dark));
        QCOMPARE(prepared, runtime.path() + QStringLiteral("/quillora-ui-icons/dark"));
        QVERIFY(theme::styleSheet(prepared, Mode::Dark).contains(prepared + QStringLiteral("/check.png")));
    }
};

QTEST_MAIN(TestTheme)
#include "tst_theme.moc"
