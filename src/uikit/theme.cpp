/*
 * Builds the application style sheet by replacing %@NAME@% tokens in a compiled-in template with
 * palette colours, font names, metrics and an icon folder, and caches each result per folder and
 * mode. It also draws the check, dash and chevron indicator images that the sheet refers to, at
 * three scales, into the first usable per-user folder. The active mode is one function-local
 * static; styleSheet takes a mode explicitly, but writeIndicatorIcons reads the active one, so
 * icon colours follow whatever mode is set when prepareIndicatorIcons runs. Without an icon
 * folder, the sheet's indicator image lines are removed instead.
 */
#include "uikit/theme.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QStandardPaths>

#include <utility>

// The template lives in a static library, so its resource is registered by hand.
static void registerThemeResource()
{
    // Q_INIT_RESOURCE cannot be used inside a namespace, which is why this wrapper sits at global
    // scope.
    Q_INIT_RESOURCE(theme);
}

namespace quillora::desktop::theme {
namespace {

// Holds literal colours, not tokens, and is appended after replacement only when render is given
// the Celadon palette.
const char kCeladonAppendix[] = R"(
/* ---------- 青瓷主题补充 ---------- */
QLabel#pageTitle {
    font-weight: 500;
}

QLabel#sectionTitle {
    font-size: 14px;
    font-weight: 500;
}

QLabel#songSelection {
    font-size: 16px;
    font-weight: 500;
}

QListWidget#songList {
    border: none;
    background: transparent;
    padding: 0;
}

QWidget#songRow {
    background: transparent;
    border: none;
}

QWidget#songRowCurrent {
    background: #204b47;
    border: none;
}

QLabel#songRowTitle {
    font-size: 13px;
    font-weight: 500;
}

QWidget#songRowCurrent QLabel#songRowTitle {
    color: #edf6f5;
}

QWidget#songRow QLabel#muted,
QWidget#songRowCurrent QLabel#muted {
    font-size: 11px;
}

QPushButton[segment=true] {
    border: none;
    background: #203746;
    color: #adc0c8;
}

QPushButton[segment=true]:checked {
    background: #13212c;
    color: #71d6c8;
}

QPushButton[segment=true]:disabled {
    color: #718b94;
}

QSlider::handle:horizontal {
    background: #71d6c8;
    border: 1px solid #71d6c8;
}
)";

Mode& activeModeStorage()
{
    // Light until setActiveMode is first called.
    static Mode current = Mode::Light;
    return current;
}

QString modeFolderName(Mode mode)
{
    switch (mode) {
    case Mode::Celadon:
        return QStringLiteral("celadon");
    case Mode::Dark:
        return QStringLiteral("dark");
    // Any mode other than Celadon and Dark maps to "light", the same fallback palette() uses.
    default:
        return QStringLiteral("light");
    }
}

// Token names and values in replacement order.
QList<std::pair<QString, QString>> tokenValues(const QString& iconFolder, const Palette& p)
{
    // Palette fields are C strings, converted as Latin-1.
    const auto c = [](const char* value) { return QString::fromLatin1(value); };
    const auto n = [](int value) { return QString::number(value); };
    // Each name is wrapped in "%@" and "@%" when replaced, so TEXT never matches inside
    // %@TEXT_BODY@%; ICON_DIR comes last, so token-like text inside a folder path is never
    // replaced again.
    return {
        {QStringLiteral("BG"), c(p.bg)},
        {QStringLiteral("SURFACE"), c(p.surface)},
        {QStringLiteral("SURFACE_MUTED"), c(p.surfaceMuted)},
        {QStringLiteral("SURFACE_SUNKEN"), c(p.surfaceSunken)},
        {QStringLiteral("BORDER"), c(p.border)},
        {QStringLiteral("BORDER_STRONG"), c(p.borderStrong)},
        {QStringLiteral("DISABLED_FILL"), c(p.disabledFill)},
        {QStringLiteral("DISABLED_BORDER"), c(p.disabledBorder)},
        {QStringLiteral("TEXT"), c(p.text)},
        {QStringLiteral("TEXT_BODY"), c(p.textBody)},
        {QStringLiteral("TEXT_MUTED"), c(p.textMuted)},
        {QStringLiteral("TEXT_DISABLED"), c(p.textDisabled)},
        {QStringLiteral("TEXT_ON_DARK"), c(p.textOnDark)},
        {QStringLiteral("TEXT_ON_DARK_MUTED"), c(p.textOnDarkMuted)},
        {QStringLiteral("TEXT_ON_DARK_FAINT"), c(p.textOnDarkFaint)},
        {QStringLiteral("PRIMARY"), c(p.primary)},
        {QStringLiteral("ON_PRIMARY"), c(p.onPrimary)},
        {QStringLiteral("PRIMARY_HOVER"), c(p.primaryHover)},
        {QStringLiteral("PRIMARY_PRESSED"), c(p.primaryPressed)},
        {QStringLiteral("PRIMARY_SOFT"), c(p.primarySoft)},
        {QStringLiteral("PRIMARY_SOFT_BORDER"), c(p.primarySoftBorder)},
        {QStringLiteral("PRIMARY_TEXT"), c(p.primaryText)},
        {QStringLiteral("INK"), c(p.ink)},
        {QStringLiteral("INK_RAISED"), c(p.inkRaised)},
        {QStringLiteral("INK_SELECTED"), c(p.inkSelected)},
        {QStringLiteral("INK_SELECTED_TEXT"), c(p.inkSelectedText)},
        {QStringLiteral("FONT"), QString::fromLatin1(font::family)},
        {QStringLiteral("FONT_MONO"), QString::fromLatin1(font::familyMono)},
        {QStringLiteral("SIZE_BODY"), n(metric::sizeBody)},
        {QStringLiteral("SIZE_SMALL"), n(metric::sizeSmall)},
        {QStringLiteral("SIZE_CAPTION"), n(metric::sizeCaption)},
        {QStringLiteral("SIZE_SECTION"), n(metric::sizeSection)},
        {QStringLiteral("SIZE_TITLE"), n(metric::sizeTitle)},
        {QStringLiteral("SIZE_DISPLAY"), n(metric::sizeDisplay)},
        {QStringLiteral("RADIUS_SMALL"), n(metric::radiusSmall)},
        {QStringLiteral("RADIUS_MEDIUM"), n(metric::radiusMedium)},
        {QStringLiteral("RADIUS_LARGE"), n(metric::radiusLarge)},
        {QStringLiteral("CONTROL_HEIGHT"), n(metric::controlHeight)},
        {QStringLiteral("FIELD_CONTENT_HEIGHT"), n(metric::fieldContentHeight)},
        {QStringLiteral("BUTTON_HEIGHT"), n(metric::buttonHeight)},
        {QStringLiteral("NAV_HEIGHT"), n(metric::navHeight)},
        {QStringLiteral("ICON_DIR"), iconFolder},
    };
}

// Draws `path` (on a 14 by 14 grid) at scales 1..3 and saves check.png,
// check@2x.png, check@3x.png and so on. False at the first failed save.
bool writeIconSet(const QString& folder, const QString& name, const QPainterPath& path,
                  const QColor& colour, qreal penWidth)
{
    for (int scale = 1; scale <= 3; ++scale) {
        const QString suffix = scale == 1 ? QString() : QStringLiteral("@%1x").arg(scale);
        const QString file = folder + QLatin1Char('/') + name + suffix + QStringLiteral(".png");
        // The folder belongs to one theme: an image already there is this one.
        if (QFileInfo(file).size() > 0)
            continue;
        QImage image(14 * scale, 14 * scale, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            // The painter lives in its own block so it has finished with the image before save
            // runs.
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            // Scaling keeps the path on its 14-unit grid and scales the pen width with it.
            painter.scale(scale, scale);
            painter.setPen(QPen(colour, penWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(path);
        }
        if (!image.save(file, "PNG"))
            return false;
    }
    return true;
}

QPainterPath polyline(std::initializer_list<QPointF> points)
{
    QPainterPath path;
    // Needs at least one point: the first is dereferenced before any check.
    const QPointF* point = points.begin();
    path.moveTo(*point);
    for (++point; point != points.end(); ++point)
        path.lineTo(*point);
    return path;
}

// Declared here so styleSheet and prepareIndicatorIcons can call them before their definitions
// further down.
QString renderStyleSheet(const QString& iconFolder, Mode mode);
QString writeIndicatorIcons(const QString& folder);

}  // namespace

const Palette& palette(Mode mode)
{
    // Aggregate-initialised in member order, 36 strings per palette, so each position must match
    // the Palette declaration.
    static const Palette light{
        "#f4f6f8", "#ffffff", "#f7f9fb", "#eef1f5", "#e2e7ed", "#ccd4dd", "#f1f3f6", "#e3e7ed",
        "#101d2b", "#37475a", "#657788", "#a9b3bf", "#f2f6fa", "#9fb0c2", "#7b8fa3", "#0f766e",
        "#0d6a63", "#0a574f", "#e6f2f0", "#b9ddd8", "#0b5f59", "#10202f", "#1a3040", "#173d3b",
        "#7fd8cd", "#0f766e", "#4a6b8a", "#8dc4bd", "#9fb2c6", "#0f766e", "#0a574f", "#3f6b8f",
        "#2d5573", "#94a3b1", "#d98324", "#ffffff",
    };
    static const Palette dark{
        "#060d18", "#0d1b2b", "#122438", "#0a1626", "#1b3048", "#2a4a68", "#101f2f", "#1b3048",
        "#dce9f7", "#b8cde2", "#8aa4be", "#5d7791", "#eaf3fb", "#9db8cf", "#7d97b0", "#3f9fd6",
        "#4fb0e6", "#3488bb", "#14304a", "#2a5a80", "#7fc6ee", "#040a14", "#0e2136", "#0f344d",
        "#7fd0f0", "#3f9fd6", "#6b8fb5", "#7fc0e4", "#8fa9c4", "#3f9fd6", "#2b7ba8", "#5b83ab",
        "#3f6288", "#5d7791", "#d9a441", "#ffffff",
    };
    static const Palette celadon{
        "#13212c", "#1b2e3b", "#203746", "#152934", "#35505d", "#35505d", "#1a2c36", "#2b434e",
        "#edf6f5", "#e0efee", "#adc0c8", "#718b94", "#e0efee", "#b0c7c9", "#8eabb2", "#71d6c8",
        "#8ae0d4", "#59c3b5", "#204b47", "#316159", "#71d6c8", "#102a32", "#233e47", "#20463f",
        "#c9f6eb", "#71d6c8", "#6b8fb5", "#4a988f", "#8fa9c4", "#71d6c8", "#398f85", "#5b83ab",
        "#3f6288", "#5d7791", "#d9a441", "#092d2a",
    };
    switch (mode) {
    case Mode::Celadon:
        return celadon;
    case Mode::Dark:
        return dark;
    default:
        return light;
    }
}

Mode activeMode()
{
    return activeModeStorage();
}

void setActiveMode(Mode mode)
{
    // Only stores the mode; no cached sheet or written icon is redone here.
    activeModeStorage() = mode;
}

QString detail::templateText()
{
    // Read once: the template is a compiled-in resource.
    static const QString text = [] {
        registerThemeResource();
        QFile file(QStringLiteral(":/quillora/theme/style_template.qss"));
        if (!file.open(QIODevice::ReadOnly)) {
            qWarning("theme: style template resource missing");
            return QString();
        }
        return QString::fromUtf8(file.readAll());
    }();
    return text;
}

QString detail::render(QString text, const QString& iconFolder, const Palette& palette)
{
    const QString open = QStringLiteral("%@");
    const QString close = QStringLiteral("@%");
    for (const auto& [name, value] : tokenValues(iconFolder, palette))
        text.replace(open + name + close, value, Qt::CaseSensitive);
    // Compares addresses with the static celadon palette, so a copy with the same values gets no
    // appendix.
    if (&palette == &theme::palette(Mode::Celadon))
        text += QString::fromUtf8(kCeladonAppendix);

    // Any %@NAME@% left after replacement, such as a misspelt template token, is reported once in
    // order of first appearance; the text is still returned with it.
    static const QRegularExpression leftover(QStringLiteral("%@[A-Z0-9_]+@%"));
    QStringList found;
    for (auto it = leftover.globalMatch(text); it.hasNext();) {
        const QString token = it.next().captured();
        if (!found.contains(token))
            found.append(token);
    }
    if (!found.isEmpty())
        qWarning("theme: %d unresolved style placeholder(s): %s", int(found.size()),
                 qPrintable(found.join(QStringLiteral(", "))));
    return text;
}

QString styleSheet(const QString& iconFolder, Mode mode)
{
    // Rendered once per theme and icon folder (GUI thread only).
    static QHash<QPair<QString, int>, QString> rendered;
    // Each folder and mode pair is a separate entry: ("", Dark) and ("/x", Dark) render twice;
    // entries are never evicted.
    const QPair<QString, int> key(iconFolder, static_cast<int>(mode));
    if (const auto found = rendered.constFind(key); found != rendered.constEnd())
        return *found;
    const QString sheet = renderStyleSheet(iconFolder, mode);
    rendered.insert(key, sheet);
    return sheet;
}

QString prepareIndicatorIcons(const QString& folder)
{
    return writeIndicatorIcons(folder);
}

namespace {

QString renderStyleSheet(const QString& iconFolder, Mode mode)
{
    const Palette& chosen = palette(mode);
    if (!iconFolder.isEmpty())
        return detail::render(detail::templateText(), iconFolder, chosen);

    // With an empty ICON_DIR the template is rendered, then each whole "image:
    // url(\"…/name.png\");" line for the eight indicator names is removed with its line break, so
    // the sheet points at no image that was never written.
    QString sheet = detail::render(detail::templateText(), QString(), chosen);
    static const QRegularExpression indicatorImage(QStringLiteral(
        R"([ \t]*image: url\("[^"]*/(?:check|check-disabled|dash|dash-disabled|chevron|chevron-disabled|chevron-up|chevron-up-disabled)\.png"\);[ \t]*\r?\n?)"));
    sheet.remove(indicatorImage);
    return sheet;
}

QString writeIndicatorIcons(const QString& folder)
{
    // An empty result means failure; prepareIndicatorIconsIn then tries the next folder.
    if (folder.isEmpty())
        return {};
    // A link in place of the folder (or of the folder holding it) could send
    // the images anywhere, so such a folder is never used.
    const QString absolute = QDir::cleanPath(QDir(folder).absolutePath());
    // Only the folder itself and its direct parent are checked for links.
    if (QFileInfo(absolute).isSymLink() || QFileInfo(QFileInfo(absolute).path()).isSymLink())
        return {};
    // mkpath also creates any missing parent folders.
    if (!QFileInfo(absolute).isDir() && !QDir().mkpath(absolute))
        return {};

    // Colours follow the active mode at call time, not the mode the folder name was built from.
    const Mode mode = activeMode();
    const QColor mark(mode == Mode::Celadon ? "#092d2a" : "#ffffff");
    const QColor chevronColour(mode == Mode::Celadon ? "#adc0c8"
                               : mode == Mode::Dark  ? "#8aa4be"
                                                     : color::textMuted);
    const QColor disabled(color::textDisabled);

    const QPainterPath check = polyline({{2.6, 7.4}, {5.5, 10.3}, {11.4, 4.0}});
    const QPainterPath dash = polyline({{3, 7}, {11, 7}});
    const QPainterPath chevron = polyline({{3.5, 5.5}, {7, 9}, {10.5, 5.5}});
    const QPainterPath chevronUp = polyline({{3.5, 8.5}, {7, 5}, {10.5, 8.5}});

    // Paths are held by reference to the locals above, which outlive the loop.
    const struct {
        const char* name;
        const QPainterPath& path;
        QColor colour;
        qreal pen;
    } sets[] = {
        {"check", check, mark, 2},         {"check-disabled", check, disabled, 2},
        {"dash", dash, mark, 2},           {"dash-disabled", dash, disabled, 2},
        {"chevron", chevron, chevronColour, 1}, {"chevron-disabled", chevron, disabled, 1},
        {"chevron-up", chevronUp, chevronColour, 1}, {"chevron-up-disabled", chevronUp, disabled, 1},
    };
    // Stops at the first failed set and returns empty; images already written stay on disk and are
    // reused next time.
    for (const auto& set : sets) {
        if (!writeIconSet(absolute, QString::fromLatin1(set.name), set.path, set.colour, set.pen))
            return {};
    }
    // The cleaned absolute path with forward slashes, ready for the style sheet's url() values.
    return QDir::fromNativeSeparators(absolute);
}

}  // namespace

QString prepareIndicatorIconsIn(const QStringList& folders)
{
    for (const QString& folder : folders) {
        // Empty and whitespace-only entries are skipped without a call.
        if (folder.trimmed().isEmpty())
            continue;
        const QString prepared = prepareIndicatorIcons(folder);
        // The first folder that yields icons wins; later folders are never tried.
        if (!prepared.isEmpty())
            return prepared;
    }
    return {};
}

QStringList indicatorIconFolders(const QString& taskRoot, Mode mode)
{
    // Only per-user folders: a folder shared between users (the temporary
    // folder, an installation folder) could be filled by someone else.
    const QString leaf = QLatin1Char('/') + modeFolderName(mode);
    QStringList folders;
    // Order sets priority: task root, then XDG runtime folder, then Qt cache; taskRoot "/home/u/t"
    // in Dark mode gives "/home/u/t/cache/ui-icons/dark".
    if (!taskRoot.trimmed().isEmpty())
        folders << taskRoot + QStringLiteral("/cache/ui-icons") + leaf;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // A relative runtime value is ignored.
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime))
        folders << runtime + QStringLiteral("/quillora-ui-icons") + leaf;
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (!cache.isEmpty())
        folders << cache + QStringLiteral("/ui-icons") + leaf;
    return folders;
}

}  // namespace quillora::desktop::theme
