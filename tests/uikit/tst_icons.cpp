/*
 * Tests the icon toolkit. icons::make draws a vector icon for an Id, theme Mode and Role into a
 * QIcon whose colour depends on the QIcon mode and state. apply, setActionName, setPlaybackAction
 * and refresh put those icons on push buttons, together with accessible names, tooltips, a tooltip
 * event filter and the uiIconId and uiIconOnly properties. Colour checks sample single pixels on
 * known stroke centres of 40-pixel renders and compare them with palette colours made opaque.
 * Slots that change the global active mode set it back to Light before returning.
 */
#include "uikit/theme.h"
#include "uikit/ui_icons.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>

namespace theme = quillora::desktop::theme;
namespace icons = quillora::desktop::icons;
using icons::Display;
using icons::Id;
using icons::Role;
using theme::Mode;

// Registers these enum types with the meta-type system so they can be QTest data columns and be
// read with QFETCH.
Q_DECLARE_METATYPE(theme::Mode)
Q_DECLARE_METATYPE(icons::Role)
Q_DECLARE_METATYPE(icons::Id)
Q_DECLARE_METATYPE(QIcon::Mode)
Q_DECLARE_METATYPE(QIcon::State)

namespace {

// Indexed by Id value and used for failure messages and gallery labels. The array length is tied
// to kIdCount, so listing more names than ids does not compile.
const char* const kIdNames[icons::kIdCount] = {
    "Play",   "Pause",    "Stop",     "Microphone", "Note",     "Levels", "Sliders", "Document",
    "Key",    "FileAdd",  "Folder",   "FolderAdd",  "Download", "Import", "Refresh", "Expand",
    "Collapse", "Window", "External", "Check",      "Undo",     "Redo",   "Split",   "Copy",
    "Paste",  "Loop",     "FitAll",   "Broadcast",  "Keyboard", "Trash",
};

// 40 by 40 pixels is two pixels a grid unit, so a 1.65-unit stroke fully
// covers the pixel on its centre line.
QImage render(Id id, Mode mode, Role role, QIcon::Mode iconMode = QIcon::Normal,
              QIcon::State state = QIcon::Off, QSize size = QSize(40, 40))
{
    // A device pixel ratio of 1.0 makes the image exactly size pixels, so the pixel coordinates in
    // the tests are absolute.
    return icons::make(id, mode, role).pixmap(size, 1.0, iconMode, state).toImage();
}

QString argb(const QImage& image, int x, int y)
{
    // HexArgb gives "#aarrggbb", so alpha is compared with the colour. A fully transparent pixel
    // reads "#00000000".
    return image.pixelColor(x, y).name(QColor::HexArgb);
}

QString opaque(const char* colour)
{
    // Skips the leading '#' of a "#rrggbb" palette string and puts "#ff" in front, giving what
    // argb returns for a fully opaque pixel. For example, "#123456" becomes "#ff123456".
    return QStringLiteral("#ff") + QLatin1String(colour + 1);
}

bool isBlank(const QImage& image)
{
    // Only all-zero alpha counts as blank, so even faint antialiased edges make an icon non-blank.
    // An image with no pixels counts as blank.
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y).alpha() != 0)
                return false;
        }
    }
    return true;
}

// Shows the tooltip the button's filter builds and returns its text.
QString tooltipOf(QPushButton& button)
{
    // Clears any tooltip still shown, so the returned text comes from this event alone.
    QToolTip::hideText();
    // Point (2, 2) lies inside the button, and the global position matches it, as a real hover
    // would report.
    QHelpEvent event(QEvent::ToolTip, QPoint(2, 2), button.mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(&button, &event);
    return QToolTip::text();
}

int filterCount(const QPushButton& button)
{
    // Counts only direct children with the filter's object name, which shows whether repeated
    // apply calls add more than one filter.
    return int(button.findChildren<QObject*>(QStringLiteral("uiTooltipFilter"), Qt::FindDirectChildrenOnly).size());
}

}  // namespace

class TestIcons : public QObject {
    Q_OBJECT

private slots:
    // The rows cover the colour rule. Disabled gives textOnDarkFaint for Nav and textDisabled
    // otherwise. Nav gives inkSelectedText when On and textOnDarkMuted when Off. Primary gives
    // onPrimary whether On or Off. Plain gives primaryText when On or Selected, and textBody
    // otherwise.
    void colourByRoleAndState_data()
    {
        QTest::addColumn<Id>("id");
        QTest::addColumn<QPoint>("stroke");
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<Role>("role");
        QTest::addColumn<QIcon::Mode>("iconMode");
        QTest::addColumn<QIcon::State>("state");
        QTest::addColumn<QString>("expected");

        // Each pixel coordinate is twice the grid coordinate in its note (6 → 12, 13.5 → 27, 5 →
        // 10). The other coordinate picks a point along the same stroke.
        const QPoint pause(12, 20);     // left bar, x = 6
        const QPoint levels(27, 30);    // tall bar, x = 13.5
        const QPoint trash(16, 10);     // lid, y = 5
        const auto& light = theme::palette(Mode::Light);
        const auto& dark = theme::palette(Mode::Dark);
        const auto& celadon = theme::palette(Mode::Celadon);

        QTest::newRow("nav disabled") << Id::Levels << levels << Mode::Light << Role::Nav << QIcon::Disabled
                                      << QIcon::On << opaque(light.textOnDarkFaint);
        QTest::newRow("plain disabled") << Id::Pause << pause << Mode::Dark << Role::Plain << QIcon::Disabled
                                        << QIcon::Off << opaque(dark.textDisabled);
        QTest::newRow("primary disabled") << Id::Trash << trash << Mode::Celadon << Role::Primary
                                          << QIcon::Disabled << QIcon::On << opaque(celadon.textDisabled);
        QTest::newRow("nav checked") << Id::Levels << levels << Mode::Celadon << Role::Nav << QIcon::Normal
                                     << QIcon::On << opaque(celadon.inkSelectedText);
        QTest::newRow("nav unchecked") << Id::Levels << levels << Mode::Dark << Role::Nav << QIcon::Active
                                       << QIcon::Off << opaque(dark.textOnDarkMuted);
        QTest::newRow("primary") << Id::Pause << pause << Mode::Celadon << Role::Primary << QIcon::Normal
                                 << QIcon::Off << opaque(celadon.onPrimary);
        QTest::newRow("primary checked") << Id::Pause << pause << Mode::Light << Role::Primary
                                         << QIcon::Selected << QIcon::On << opaque(light.onPrimary);
        QTest::newRow("plain checked") << Id::Trash << trash << Mode::Light << Role::Plain << QIcon::Normal
                                       << QIcon::On << opaque(light.primaryText);
        QTest::newRow("plain selected") << Id::Trash << trash << Mode::Dark << Role::Plain << QIcon::Selected
                                        << QIcon::Off << opaque(dark.primaryText);
        QTest::newRow("plain") << Id::Pause << pause << Mode::Light << Role::Plain << QIcon::Normal
                               << QIcon::Off << opaque(light.textBody);
        QTest::newRow("plain active") << Id::Levels << levels << Mode::Celadon << Role::Plain << QIcon::Active
                                      << QIcon::Off << opaque(celadon.textBody);
    }
    void colourByRoleAndState()
    {
        QFETCH(Id, id);
        QFETCH(QPoint, stroke);
        QFETCH(Mode, mode);
        QFETCH(Role, role);
        QFETCH(QIcon::Mode, iconMode);
        QFETCH(QIcon::State, state);
        QFETCH(QString, expected);
        const QImage image = render(id, mode, role, iconMode, state);
        QCOMPARE(argb(image, stroke.x(), stroke.y()), expected);
        // The corner pixel must stay fully transparent, so no icon paints a background.
        QCOMPARE(argb(image, 0, 0), QStringLiteral("#00000000"));
    }

    void drawsIntoCentredSquare()
    {
        // 80 by 40: a 40-pixel square starting 20 pixels from the left.
        const QImage image = render(Id::Pause, Mode::Light, Role::Plain, QIcon::Normal, QIcon::Off, QSize(80, 40));
        QCOMPARE(image.size(), QSize(80, 40));
        // Pixels 12 and 28 of the square are the Pause bars at grid 6 and 14. Pixel 12 of the
        // whole image lies in the empty left margin, so it must be clear.
        QCOMPARE(argb(image, 20 + 12, 20), opaque(theme::color::textBody));
        QCOMPARE(argb(image, 20 + 28, 20), opaque(theme::color::textBody));
        QCOMPARE(argb(image, 12, 20), QStringLiteral("#00000000"));
    }

    void everyIdDrawsSomethingAndOthersNothing()
    {
        // Every valid Id must put at least one visible pixel down. The row name in the failure
        // message tells which icon drew nothing.
        for (int id = 0; id < icons::kIdCount; ++id)
            QVERIFY2(!isBlank(render(Id(id), Mode::Light, Role::Plain)), kIdNames[id]);
        // Ids outside the range, both kIdCount and -1, draw nothing.
        QVERIFY(isBlank(render(Id(icons::kIdCount), Mode::Light, Role::Plain)));
        QVERIFY(isBlank(render(Id(-1), Mode::Light, Role::Plain)));
        // Even an Id far out of range still yields a non-null QIcon, so callers get an empty
        // picture rather than a null icon.
        QVERIFY(!icons::make(Id(99), Mode::Light, Role::Plain).isNull());
    }

    void redoMirrorsUndo()
    {
        // Equal up to antialiasing rounding.
        const QImage undo = render(Id::Undo, Mode::Light, Role::Plain).mirrored(true, false);
        const QImage redo = render(Id::Redo, Mode::Light, Role::Plain);
        int worst = 0;
        for (int y = 0; y < redo.height(); ++y) {
            for (int x = 0; x < redo.width(); ++x)
                worst = qMax(worst, qAbs(redo.pixelColor(x, y).alpha() - undo.pixelColor(x, y).alpha()));
        }
        // Allows an alpha difference of up to 8 out of 255. The failure message prints the worst
        // difference found.
        QVERIFY2(worst <= 8, qPrintable(QString::number(worst)));
    }

    void highDensityPixmaps()
    {
        const QIcon icon = icons::make(Id::Play, Mode::Light, Role::Plain);
        const QPixmap scaled = icon.pixmap(QSize(18, 18), 1.5);
        // Pixmap size is the logical size times the ratio: 18 × 1.5 = 27 and 18 × 2 = 36. The
        // ratio is kept on the pixmap.
        QCOMPARE(scaled.size(), QSize(27, 27));
        QCOMPARE(scaled.devicePixelRatio(), 1.5);
        const QPixmap doubled = icon.pixmap(QSize(18, 18), 2.0);
        QCOMPARE(doubled.size(), QSize(36, 36));
        QCOMPARE(doubled.devicePixelRatio(), 2.0);
        // Drawn at device resolution: the same picture as a plain 36-pixel one.
        QImage plain = icon.pixmap(QSize(36, 36), 1.0).toImage();
        QImage sharp = doubled.toImage();
        // Resets the ratio and converts both images to one format, so only the pixels are
        // compared.
        sharp.setDevicePixelRatio(1);
        QCOMPARE(sharp.convertToFormat(QImage::Format_ARGB32), plain.convertToFormat(QImage::Format_ARGB32));

        // A zero width or height gives a null pixmap whatever the ratio.
        QVERIFY(icon.pixmap(QSize(0, 18), 1.0).isNull());
        QVERIFY(icon.pixmap(QSize(18, 0), 2.0).isNull());
    }

    // With IconAndText and an empty name, the button's text becomes its name and tooltip. IconOnly
    // clears the text, sets the name and tooltip, and installs exactly one tooltip filter.
    void applyGivesIconNameAndTooltip()
    {
        QPushButton button(QStringLiteral("导入"));
        icons::apply(&button, Id::Import, Display::IconAndText, QString());
        QCOMPARE(button.text(), QStringLiteral("导入"));
        QCOMPARE(button.accessibleName(), QStringLiteral("导入"));
        QCOMPARE(button.toolTip(), QStringLiteral("导入"));
        QCOMPARE(button.property("uiIconId").toInt(), int(Id::Import));
        QCOMPARE(button.property("uiIconOnly").toBool(), false);
        // apply sets an 18 by 18 icon size.
        QCOMPARE(button.iconSize(), QSize(18, 18));
        QVERIFY(!button.icon().isNull());

        icons::apply(&button, Id::Trash, Display::IconOnly, QStringLiteral("删除"));
        QCOMPARE(button.text(), QString());
        QCOMPARE(button.accessibleName(), QStringLiteral("删除"));
        QCOMPARE(button.toolTip(), QStringLiteral("删除"));
        QCOMPARE(button.property("uiIconOnly").toBool(), true);
        QCOMPARE(filterCount(button), 1);

        // Again without a name: the stored one stays although the text is gone.
        icons::apply(&button, Id::Trash, Display::IconOnly, QString());
        QCOMPARE(button.accessibleName(), QStringLiteral("删除"));
        QCOMPARE(button.toolTip(), QStringLiteral("删除"));
        QCOMPARE(filterCount(button), 1);

        // Each entry point is called with nullptr, and the test only needs these calls to return.
        icons::apply(nullptr, Id::Play, Display::IconOnly, QStringLiteral("x"));
        icons::setActionName(nullptr, QStringLiteral("x"));
        icons::setPlaybackAction(nullptr, true, false, QStringLiteral("x"));
        icons::refresh(nullptr);
    }

    // The first half expects a rename to replace a tooltip that apply set, but to leave a tooltip
    // the caller set directly. The second half expects a rename on an IconAndText button to change
    // the visible text while the tooltip keeps the name that apply gave.
    void actionNameKeepsExplicitTooltip()
    {
        QPushButton button;
        icons::apply(&button, Id::Refresh, Display::IconOnly, QStringLiteral("刷新"));
        icons::setActionName(&button, QStringLiteral("重新扫描"));
        QCOMPARE(button.toolTip(), QStringLiteral("重新扫描"));
        QCOMPARE(button.text(), QString());
        button.setToolTip(QStringLiteral("重新读取设备列表。"));
        icons::setActionName(&button, QStringLiteral("刷新"));
        QCOMPARE(button.accessibleName(), QStringLiteral("刷新"));
        QCOMPARE(button.toolTip(), QStringLiteral("重新读取设备列表。"));

        QPushButton texted;
        icons::apply(&texted, Id::Folder, Display::IconAndText, QStringLiteral("打开"));
        icons::setActionName(&texted, QStringLiteral("打开文件夹"));
        QCOMPARE(texted.text(), QStringLiteral("打开文件夹"));
        QCOMPARE(texted.toolTip(), QStringLiteral("打开"));
    }

    // The first bool picks Pause (true) or Play. With Play, the second bool chooses between the
    // base name and a different accessible name. Each icon keeps the same tooltip in both cases,
    // and the button gets exactly one filter across all switches.
    void playbackActionSwitches()
    {
        QPushButton button;
        icons::setPlaybackAction(&button, false, false, QStringLiteral("播放"));
        QCOMPARE(button.property("uiIconId").toInt(), int(Id::Play));
        QCOMPARE(button.accessibleName(), QStringLiteral("播放"));
        QCOMPARE(button.toolTip(), QStringLiteral("播放或继续播放当前音频。"));
        QCOMPARE(button.text(), QString());
        QCOMPARE(filterCount(button), 1);

        icons::setPlaybackAction(&button, true, false, QStringLiteral("播放"));
        QCOMPARE(button.property("uiIconId").toInt(), int(Id::Pause));
        QCOMPARE(button.accessibleName(), QStringLiteral("暂停"));
        QCOMPARE(button.toolTip(), QStringLiteral("暂停播放并保留当前位置。"));

        // Same state again only renames: the icon object stays.
        const qint64 cacheKey = button.icon().cacheKey();
        icons::setPlaybackAction(&button, true, true, QStringLiteral("播放"));
        QCOMPARE(button.icon().cacheKey(), cacheKey);

        icons::setPlaybackAction(&button, false, true, QStringLiteral("播放"));
        QCOMPARE(button.property("uiIconId").toInt(), int(Id::Play));
        // Switching back to Play builds a new icon, so the key changes.
        QVERIFY(button.icon().cacheKey() != cacheKey);
        QCOMPARE(button.accessibleName(), QStringLiteral("继续播放"));
        QCOMPARE(button.toolTip(), QStringLiteral("播放或继续播放当前音频。"));
        QCOMPARE(button.text(), QString());
        QCOMPARE(filterCount(button), 1);
    }

    // When the tooltip equals the name, the filter shows only the bold, escaped name. When the
    // tooltip differs, it follows on a new line, also escaped, with each newline turned into
    // <br/>.
    void tooltipShowsBoldNameThenDetail()
    {
        QWidget window;
        auto* button = new QPushButton(&window);
        window.show();
        icons::apply(button, Id::Copy, Display::IconOnly, QStringLiteral("复制 <A&B>"));
        QCOMPARE(tooltipOf(*button), QStringLiteral("<b>复制 &lt;A&amp;B&gt;</b>"));

        button->setToolTip(QStringLiteral("第一行\n第二行 <x>"));
        QCOMPARE(tooltipOf(*button),
                 QStringLiteral("<b>复制 &lt;A&amp;B&gt;</b><br/>第一行<br/>第二行 &lt;x&gt;"));

        // No tooltip: the event passes on to the button, which ignores it.
        button->setToolTip(QString());
        QHelpEvent event(QEvent::ToolTip, QPoint(2, 2), button->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(button, &event);
        // Not accepted means the filter passed the event on instead of consuming it.
        QVERIFY(!event.isAccepted());
    }

    // After the active mode changes, calling refresh on the parent window is what the test relies
    // on to recolour the icons. A button that apply never touched still has no icon, and the icon
    // size and name survive the refresh.
    void refreshRecolours()
    {
        theme::setActiveMode(Mode::Light);
        QWidget window;
        auto* plain = new QPushButton(&window);
        auto* nav = new QPushButton(&window);
        nav->setProperty("nav", true);
        auto* untouched = new QPushButton(&window);
        icons::apply(plain, Id::Pause, Display::IconOnly, QStringLiteral("暂停"));
        icons::apply(nav, Id::Levels, Display::IconAndText, QStringLiteral("电平"));
        // Renders at 40 pixels, so the same stroke points as in colourByRoleAndState apply.
        const auto colourOf = [](QPushButton* button, QPoint point) {
            return argb(button->icon().pixmap(QSize(40, 40), 1.0).toImage(), point.x(), point.y());
        };
        QCOMPARE(colourOf(plain, {12, 20}), opaque(theme::palette(Mode::Light).textBody));

        theme::setActiveMode(Mode::Dark);
        nav->setProperty("primary", true);  // nav still wins
        icons::refresh(&window);
        QCOMPARE(colourOf(plain, {12, 20}), opaque(theme::palette(Mode::Dark).textBody));
        QCOMPARE(colourOf(nav, {27, 30}), opaque(theme::palette(Mode::Dark).textOnDarkMuted));
        QVERIFY(untouched->icon().isNull());
        QCOMPARE(plain->iconSize(), QSize(18, 18));
        QCOMPARE(plain->accessibleName(), QStringLiteral("暂停"));
        // Restores the default mode so later slots render in Light.
        theme::setActiveMode(Mode::Light);
    }

    // Writes icon-gallery.png beside this test program: every icon on a button
    // in each theme, with the button states and the indicator images.
    void gallery()
    {
        // Any "could not parse" warning, in any letter case, fails the test, so each theme's
        // stylesheet must parse without complaint.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("(?i)could not parse")));
        // The indicator images live in this folder until the slot returns, which is long enough
        // for the screenshot grab.
        QTemporaryDir images;
        QWidget strip;
        auto* columns = new QHBoxLayout(&strip);
        columns->setContentsMargins(0, 0, 0, 0);
        columns->setSpacing(0);
        for (const Mode mode : {Mode::Light, Mode::Dark, Mode::Celadon}) {
            theme::setActiveMode(mode);
            // Each mode gets its own subfolder, named by the enum's int value. An empty returned
            // folder fails the test.
            const QString folder = theme::prepareIndicatorIconsIn(
                {images.filePath(QString::number(int(mode)))});
            QVERIFY(!folder.isEmpty());

            auto* panel = new QWidget;
            panel->setObjectName(QStringLiteral("trainingScrollContent"));
            // WA_StyledBackground makes a plain QWidget paint its stylesheet background, so each
            // panel shows its theme's colour.
            panel->setAttribute(Qt::WA_StyledBackground);
            panel->setStyleSheet(theme::styleSheet(folder, mode));
            auto* layout = new QVBoxLayout(panel);

            auto* grid = new QGridLayout;
            for (int id = 0; id < icons::kIdCount; ++id) {
                auto* button = new QPushButton;
                icons::apply(button, Id(id), Display::IconAndText, QString::fromLatin1(kIdNames[id]));
                // Three buttons per row: Id n goes to row n / 3, column n % 3.
                grid->addWidget(button, id / 3, id % 3);
            }
            layout->addLayout(grid);

            auto* states = new QHBoxLayout;
            auto* iconOnly = new QPushButton;
            icons::apply(iconOnly, Id::Play, Display::IconOnly, QStringLiteral("播放"));
            auto* primary = new QPushButton;
            primary->setProperty("primary", true);
            icons::apply(primary, Id::Download, Display::IconAndText, QStringLiteral("导出"));
            auto* checked = new QPushButton;
            checked->setCheckable(true);
            checked->setChecked(true);
            icons::apply(checked, Id::Loop, Display::IconAndText, QStringLiteral("循环"));
            auto* disabled = new QPushButton;
            disabled->setEnabled(false);
            icons::apply(disabled, Id::Trash, Display::IconAndText, QStringLiteral("删除"));
            for (QPushButton* button : {iconOnly, primary, checked, disabled})
                states->addWidget(button);
            layout->addLayout(states);

            auto* sidebar = new QFrame;
            sidebar->setObjectName(QStringLiteral("sidebar"));
            auto* navs = new QVBoxLayout(sidebar);
            const Id navIds[] = {Id::Microphone, Id::Levels, Id::Broadcast, Id::Sliders};
            const char* const navNames[] = {"麦克风", "练习", "直播", "设置"};
            // Index 1 is checked and index 3 is disabled, so the sidebar shows one checked, one
            // disabled and two plain nav buttons.
            for (int i = 0; i < 4; ++i) {
                auto* nav = new QPushButton;
                nav->setProperty("nav", true);
                nav->setCheckable(true);
                nav->setChecked(i == 1);
                nav->setEnabled(i != 3);
                icons::apply(nav, navIds[i], Display::IconAndText, QString::fromUtf8(navNames[i]));
                navs->addWidget(nav);
            }
            layout->addWidget(sidebar);

            auto* boxes = new QHBoxLayout;
            auto* on = new QCheckBox(QStringLiteral("开"));
            on->setChecked(true);
            auto* partly = new QCheckBox(QStringLiteral("部分"));
            partly->setTristate(true);
            partly->setCheckState(Qt::PartiallyChecked);
            auto* offDisabled = new QCheckBox(QStringLiteral("停用"));
            offDisabled->setChecked(true);
            offDisabled->setEnabled(false);
            auto* combo = new QComboBox;
            combo->addItems({QStringLiteral("青瓷"), QStringLiteral("深色")});
            for (QWidget* widget : std::initializer_list<QWidget*>{on, partly, offDisabled, combo})
                boxes->addWidget(widget);
            layout->addLayout(boxes);
            layout->addStretch();
            columns->addWidget(panel);
        }
        theme::setActiveMode(Mode::Light);
        // Sized to its hint so no column is clipped in the screenshot.
        strip.resize(strip.sizeHint().width(), strip.sizeHint().height());
        strip.show();
        // Waits until the window is exposed, so the grab captures painted content.
        QVERIFY(QTest::qWaitForWindowExposed(&strip));
        const QImage shot = strip.grab().toImage();
        QVERIFY(!shot.isNull());
        const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/icon-gallery.png");
        QVERIFY(shot.save(path));
        qInfo("gallery: %s", qPrintable(path));

        // The same icons large, on each theme's card colour, for a closer look.
        const int cell = 64;
        // Ten 64-pixel columns by nine rows: three rows per mode band, with ten icons per row.
        QImage sheet(cell * 10, cell * 9, QImage::Format_ARGB32);
        QPainter painter(&sheet);
        for (const Mode mode : {Mode::Light, Mode::Dark, Mode::Celadon}) {
            // int(mode) picks the band, so each mode's band starts 192 pixels below the previous
            // one.
            const int top = int(mode) * cell * 3;
            // Every band is filled before icons are painted on it, so the uninitialised image data
            // never shows.
            painter.fillRect(0, top, sheet.width(), cell * 3, QColor(theme::palette(mode).surface));
            for (int id = 0; id < icons::kIdCount; ++id) {
                // An 8-pixel margin on each side leaves a 48-pixel icon in each cell.
                const QRect target((id % 10) * cell + 8, top + (id / 10) * cell + 8, cell - 16, cell - 16);
                icons::make(Id(id), mode, Role::Plain).paint(&painter, target);
            }
        }
        // Ends painting before saving, so all drawing has finished.
        painter.end();
        QVERIFY(sheet.save(QCoreApplication::applicationDirPath() + QStringLiteral("/icon-sheet.png")));
    }
};

// QTEST_MAIN creates a QApplication, which the widgets, tooltips and window grabs need.
QTEST_MAIN(TestIcons)
#include "tst_icons.moc"
