/*
 * Line icons are drawn in code on demand, at any size, in colours that colourFor picks from the
 * palette of a fixed mode, the button's role and the icon's mode and state. apply records the icon
 * id, the icon-only flag and the action name as dynamic properties on each button. refresh uses
 * those properties to rebuild icons after a theme change, and setActionName uses them to keep the
 * text, tooltip and accessible name in step. A TooltipFilter, installed on a button's first apply,
 * renders the tooltip as the bold action name followed by the longer tooltip.
 */
#include "uikit/ui_icons.h"

#include <QAbstractButton>
#include <QHelpEvent>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyle>
#include <QToolTip>
#include <QVariant>

namespace quillora::desktop::icons {
namespace {

// Dynamic property names stored on buttons. A valid icon id is the mark refresh and apply look
// for: it means the button has already passed through apply.
const char kIconIdProperty[] = "uiIconId";
const char kIconOnlyProperty[] = "uiIconOnly";
const char kActionNameProperty[] = "uiActionName";
const char kTooltipFilterName[] = "uiTooltipFilter";

// Disabled wins over every state. Nav and Primary buttons keep their own colour when checked. For
// a Plain button, both the On state and the Selected mode switch to primaryText; for example
// Plain, Normal, On gives primaryText.
const char* colourFor(const theme::Palette& p, Role role, QIcon::Mode mode, QIcon::State state)
{
    const bool on = state == QIcon::On;
    if (mode == QIcon::Disabled)
        return role == Role::Nav ? p.textOnDarkFaint : p.textDisabled;
    switch (role) {
    case Role::Nav:
        return on ? p.inkSelectedText : p.textOnDarkMuted;
    case Role::Primary:
        return p.onPrimary;
    case Role::Plain:
        break;
    }
    return on || mode == QIcon::Selected ? p.primaryText : p.textBody;
}

void drawPolyline(QPainter* painter, std::initializer_list<QPointF> points)
{
    // An initializer_list's elements are contiguous, so its begin pointer can be passed as a point
    // array.
    painter->drawPolyline(points.begin(), int(points.size()));
}

void drawLine(QPainter* painter, qreal x1, qreal y1, qreal x2, qreal y2)
{
    painter->drawLine(QPointF(x1, y1), QPointF(x2, y2));
}

void drawArc(QPainter* painter, const QRectF& rect, qreal startDegrees, qreal spanDegrees)
{
    // QPainter takes angles in sixteenths of a degree, counter-clockwise from three o'clock; a
    // span of 265 becomes 4240.
    painter->drawArc(rect, qRound(startDegrees * 16), qRound(spanDegrees * 16));
}

void drawFolder(QPainter* painter)
{
    drawPolyline(painter, {{2, 16}, {2, 5}, {8, 5}, {10, 7}, {18, 7}, {18, 16}, {2, 16}});
}

void drawRefresh(QPainter* painter)
{
    // The arc leaves an open gap on the right, and the polyline adds an arrowhead at the top
    // right, near the arc's start.
    drawArc(painter, QRectF(3, 3, 14, 14), 35, 265);
    drawPolyline(painter, {{13, 2}, {17, 3}, {16, 7}});
}

void drawUndo(QPainter* painter)
{
    // The left-pointing arrowhead meets the path at (3, 7); the path runs right and curves down
    // and back to end at (11, 17).
    drawPolyline(painter, {{7, 3}, {3, 7}, {7, 11}});
    QPainterPath path(QPointF(3, 7));
    path.lineTo(11, 7);
    path.cubicTo(18, 7, 18, 17, 11, 17);
    painter->drawPath(path);
}

// Draws one id on the 20 by 20 grid with the painter's current pen.
void drawId(QPainter* painter, Id id)
{
    QPainter& p = *painter;
    switch (id) {
    case Id::Play:
        drawPolyline(painter, {{6, 3}, {16, 10}, {6, 17}, {6, 3}});
        break;
    case Id::Pause:
        drawLine(painter, 6, 4, 6, 16);
        drawLine(painter, 14, 4, 14, 16);
        break;
    case Id::Stop:
        p.drawEllipse(QRectF(3, 3, 14, 14));
        // save and restore put the outline pen back and clear the fill brush again, so later
        // shapes are not filled.
        p.save();
        // The inner dot is filled with the pen colour and drawn without an outline.
        p.setBrush(p.pen().color());
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRectF(7, 7, 6, 6));
        p.restore();
        break;
    case Id::Microphone:
        p.drawRoundedRect(QRectF(7, 2, 6, 10), 3, 3);
        drawArc(painter, QRectF(4, 6, 12, 10), 180, 180);
        drawLine(painter, 10, 16, 10, 18);
        drawLine(painter, 7, 18, 13, 18);
        break;
    case Id::Note:
        drawPolyline(painter, {{8, 14}, {8, 5}, {16, 3}, {16, 12}});
        p.drawEllipse(QRectF(3, 13, 5, 4));
        p.drawEllipse(QRectF(11, 11, 5, 4));
        break;
    case Id::Levels:
        drawLine(painter, 3, 8, 3, 12);
        drawLine(painter, 6.5, 4, 6.5, 16);
        drawLine(painter, 10, 6, 10, 14);
        drawLine(painter, 13.5, 2, 13.5, 18);
        drawLine(painter, 17, 7, 17, 13);
        break;
    case Id::Sliders:
        // Each pair is a track's y and its knob's left x. The track is split around the 4-wide
        // knob; for y 4 and knob 5, the lines run 2..5 and 9..18 and the circle spans 5..9.
        for (const auto& [y, knob] : {std::pair{4.0, 5.0}, {10.0, 11.0}, {16.0, 5.0}}) {
            drawLine(painter, 2, y, knob, y);
            drawLine(painter, knob + 4, y, 18, y);
            p.drawEllipse(QRectF(knob, y - 2, 4, 4));
        }
        break;
    case Id::Document:
        // The page outline and three text lines, the last one shorter.
        p.drawRoundedRect(QRectF(4, 2, 12, 16), 1, 1);
        drawLine(painter, 7, 6, 13, 6);
        drawLine(painter, 7, 10, 13, 10);
        drawLine(painter, 7, 14, 11, 14);
        break;
    case Id::Key:
        p.drawEllipse(QRectF(2, 3, 8, 8));
        drawPolyline(painter, {{9, 10}, {16, 17}, {18, 15}});
        drawLine(painter, 13, 14, 15, 12);
        break;
    case Id::FileAdd:
        // The page outline includes its folded corner, then a plus sign is drawn in the middle.
        drawPolyline(painter, {{11, 2}, {4, 2}, {4, 18}, {16, 18}, {16, 7}, {11, 2}, {11, 7}, {16, 7}});
        drawLine(painter, 7, 12, 13, 12);
        drawLine(painter, 10, 9, 10, 15);
        break;
    case Id::Folder:
        drawFolder(painter);
        break;
    case Id::FolderAdd:
        drawFolder(painter);
        drawLine(painter, 7, 11, 13, 11);
        drawLine(painter, 10, 8.5, 10, 13.5);
        break;
    case Id::Download:
        drawLine(painter, 10, 3, 10, 12);
        drawPolyline(painter, {{6, 9}, {10, 13}, {14, 9}});
        drawPolyline(painter, {{3, 13}, {3, 17}, {17, 17}, {17, 13}});
        break;
    case Id::Import:
        drawPolyline(painter, {{9, 3}, {17, 3}, {17, 17}, {9, 17}});
        drawLine(painter, 2, 10, 12, 10);
        drawPolyline(painter, {{8, 6}, {12, 10}, {8, 14}});
        break;
    case Id::Refresh:
        drawRefresh(painter);
        break;
    case Id::Expand:
        drawPolyline(painter, {{4, 7}, {10, 13}, {16, 7}});
        break;
    case Id::Collapse:
        drawPolyline(painter, {{4, 13}, {10, 7}, {16, 13}});
        break;
    case Id::Window:
        p.drawRoundedRect(QRectF(2, 3, 16, 14), 1, 1);
        drawLine(painter, 2, 7, 18, 7);
        break;
    case Id::External:
        drawPolyline(painter, {{10, 3}, {3, 3}, {3, 17}, {17, 17}, {17, 10}});
        drawPolyline(painter, {{12, 2}, {18, 2}, {18, 8}});
        drawLine(painter, 18, 2, 9, 11);
        break;
    case Id::Check:
        drawPolyline(painter, {{3, 10}, {8, 15}, {17, 5}});
        break;
    case Id::Undo:
        drawUndo(painter);
        break;
    case Id::Redo:
        p.save();
        // translate then scale -1 maps x to 20 - x, mirroring the undo arrow into a redo arrow on
        // the same grid.
        p.translate(20, 0);
        p.scale(-1, 1);
        drawUndo(painter);
        p.restore();
        break;
    case Id::Split:
        p.drawEllipse(QRectF(2, 12, 5, 5));
        p.drawEllipse(QRectF(13, 12, 5, 5));
        drawLine(painter, 5, 13, 16, 3);
        drawLine(painter, 15, 13, 4, 3);
        break;
    case Id::Copy:
        p.drawRoundedRect(QRectF(7, 7, 10, 11), 1, 1);
        drawPolyline(painter, {{4, 13}, {3, 13}, {3, 2}, {13, 2}, {13, 4}});
        break;
    case Id::Paste:
        p.drawRoundedRect(QRectF(4, 4, 12, 14), 1, 1);
        p.drawRoundedRect(QRectF(7, 2, 6, 4), 1, 1);
        break;
    case Id::Loop:
        drawRefresh(painter);
        // The refresh arc plus a second arrowhead at the lower left, so both ends point.
        drawPolyline(painter, {{7, 18}, {3, 17}, {4, 13}});
        break;
    case Id::FitAll:
        drawPolyline(painter, {{6, 3}, {2, 3}, {2, 17}, {6, 17}});
        drawPolyline(painter, {{14, 3}, {18, 3}, {18, 17}, {14, 17}});
        drawLine(painter, 6, 10, 14, 10);
        drawPolyline(painter, {{8, 8}, {6, 10}, {8, 12}});
        drawPolyline(painter, {{12, 8}, {14, 10}, {12, 12}});
        break;
    case Id::Broadcast:
        p.drawEllipse(QRectF(8, 8, 4, 4));
        // Two arc pairs open to the right and left around the centre dot, the outer pair slightly
        // narrower in angle.
        drawArc(painter, QRectF(4, 4, 12, 12), -60, 120);
        drawArc(painter, QRectF(4, 4, 12, 12), 120, 120);
        drawArc(painter, QRectF(1, 1, 18, 18), -55, 110);
        drawArc(painter, QRectF(1, 1, 18, 18), 125, 110);
        break;
    case Id::Keyboard:
        p.drawRoundedRect(QRectF(2, 4, 16, 12), 1, 1);
        // Segments 0.3 long with round caps render as dots: two rows of four keys above a space
        // bar.
        for (const qreal y : {7.0, 10.0}) {
            for (const qreal x : {5.0, 8.0, 11.0, 14.0})
                drawLine(painter, x, y, x + 0.3, y);
        }
        drawLine(painter, 6, 13, 14, 13);
        break;
    case Id::Trash:
        drawPolyline(painter, {{5, 6}, {6, 18}, {14, 18}, {15, 6}});
        drawLine(painter, 3, 5, 17, 5);
        drawPolyline(painter, {{7, 5}, {7, 2}, {13, 2}, {13, 5}});
        drawLine(painter, 8, 9, 8, 14);
        drawLine(painter, 12, 9, 12, 14);
        break;
    }
}

// Draws one line icon afresh at every request; nothing is cached.
class Engine : public QIconEngine {
public:
    // The id, mode and role are kept as plain ints and cast back on each paint, so the icon's mode
    // never changes after creation.
    Engine(int id, int mode, int role) : m_id(id), m_mode(mode), m_role(role) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        const theme::Palette& palette = theme::palette(theme::Mode(m_mode));
        const QColor colour(colourFor(palette, Role(m_role), mode, state));

        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // The icon is drawn in the largest centred square. For a 30 by 20 rect, side is 20, the x
        // offset is 5 and the scale is 1.0; for a 36 by 36 rect the scale is 1.8.
        const int side = qMin(rect.width(), rect.height());
        painter->translate(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0);
        painter->scale(side / 20.0, side / 20.0);
        // The pen width is in grid units, so strokes thicken with the size, keeping 1.65 of 20.
        painter->setPen(QPen(colour, 1.65, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->setBrush(Qt::NoBrush);
        // An out-of-range id still yields a transparent image of the requested size.
        if (m_id >= 0 && m_id < kIdCount)
            drawId(painter, Id(m_id));
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        // Empty sizes give a null pixmap instead of painting into nothing.
        if (size.width() < 1 || size.height() < 1)
            return {};
        QPixmap image(size);
        // A ratio of 1 makes the paint rect equal the pixel size; scaledPixmap sets the real ratio
        // afterwards.
        image.setDevicePixelRatio(1);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return image;
    }

    QString key() const override { return QStringLiteral("QuilloraLineIcon"); }

    // Copies of a QIcon get an engine with the same three values, so they draw the same picture.
    QIconEngine* clone() const override { return new Engine(m_id, m_mode, m_role); }

    // Reporting not-null keeps QIcon from treating the icon as absent, even for ids that draw
    // nothing.
    bool isNull() override { return false; }

    // This Qt hands over the size in device pixels (the logical size times
    // the scale), so the picture fills the image and only the ratio is set.
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        if (scale <= 0)
            return {};
        QPixmap image = pixmap(size, mode, state);
        if (!image.isNull())
            image.setDevicePixelRatio(scale);
        return image;
    }

private:
    int m_id;
    int m_mode;
    int m_role;
};

// Shows a button's tooltip as its bold action name with the longer tooltip
// below; one instance per button, parented to it.
class TooltipFilter : public QObject {
public:
    explicit TooltipFilter(QAbstractButton* button) : QObject(button)
    {
        setObjectName(QLatin1String(kTooltipFilterName));
    }

    bool eventFilter(QObject* object, QEvent* event) override
    {
        // Every event other than a tooltip passes through untouched.
        if (event->type() != QEvent::ToolTip)
            return QObject::eventFilter(object, event);
        auto* button = qobject_cast<QAbstractButton*>(object);
        // A button without a tooltip falls back to default handling.
        if (!button || button->toolTip().isEmpty())
            return QObject::eventFilter(object, event);

        // The accessible name is the action name, because setActionName keeps the two equal.
        const QString name = button->accessibleName();
        const QString tip = button->toolTip();
        QString text = QStringLiteral("<b>") + name.toHtmlEscaped() + QStringLiteral("</b>");
        // When the tooltip only repeats the name, just the bold name is shown.
        if (tip != name) {
            QString body = tip.toHtmlEscaped();
            // The text is rich text once it is wrapped in tags, so escaped newlines must become
            // line breaks.
            body.replace(QLatin1Char('\n'), QStringLiteral("<br/>"));
            text += QStringLiteral("<br/>") + body;
        }
        const auto* help = static_cast<QHelpEvent*>(event);
        // With the button's rect, the tip hides when the pointer leaves the button; otherwise it
        // stays up to 8000 ms.
        QToolTip::showText(help->globalPos(), text, button, button->rect(), 8000);
        event->accept();
        // Consuming the event stops Qt from also showing its plain tooltip.
        return true;
    }
};

}  // namespace

QIcon make(Id id, theme::Mode mode, Role role)
{
    return QIcon(new Engine(int(id), int(mode), int(role)));
}

Role roleOf(const QAbstractButton* button)
{
    // nav is checked first, so a button with both properties gets the Nav role.
    if (button->property("nav").toBool())
        return Role::Nav;
    if (button->property("primary").toBool())
        return Role::Primary;
    return Role::Plain;
}

void apply(QAbstractButton* button, Id id, Display display, const QString& name)
{
    if (!button)
        return;
    // The id property is only set a few lines below, so the filter is installed once per button
    // even when apply runs repeatedly.
    if (!button->property(kIconIdProperty).isValid())
        button->installEventFilter(new TooltipFilter(button));

    // An icon-only button has no text left, so it keeps its stored name.
    QString actionName = name.isEmpty() ? button->text() : name;
    // The stored name is the last fallback, for a button that is already icon-only and has no
    // text.
    if (actionName.isEmpty())
        actionName = button->property(kActionNameProperty).toString();
    // The old flag is read before it is overwritten, so a change of display can be detected.
    const bool wasIconOnly = button->property(kIconOnlyProperty).toBool();
    const bool iconOnly = display == Display::IconOnly;
    button->setProperty(kIconIdProperty, int(id));
    button->setProperty(kIconOnlyProperty, iconOnly);

    // The icon is fixed to the mode active now; a later theme switch needs refresh.
    button->setIcon(make(id, theme::activeMode(), roleOf(button)));
    button->setIconSize(QSize(18, 18));

    setActionName(button, actionName);
    // setActionName returns early for an unchanged name, so the text is set here to match the new
    // display.
    button->setText(iconOnly ? QString() : actionName);
    // An existing, longer tooltip is kept; only a missing one is filled with the name.
    if (button->toolTip().isEmpty())
        button->setToolTip(actionName);

    // Style sheet rules that select on the icon-only property apply only after a re-polish, which
    // is done just when the flag changed.
    if (wasIconOnly != iconOnly) {
        button->style()->unpolish(button);
        button->style()->polish(button);
    }
    // Adding or dropping the text changes the size hint.
    button->updateGeometry();
}

void setActionName(QAbstractButton* button, const QString& name)
{
    if (!button)
        return;
    const QVariant previous = button->property(kActionNameProperty);
    // Skips the update only when a name was stored before and is equal. A button that never had a
    // name is always updated, even to an empty one.
    if (previous.isValid() && previous.toString() == name)
        return;
    const QString previousName = previous.toString();
    button->setProperty(kActionNameProperty, name);
    button->setAccessibleName(name);
    if (button->property(kIconOnlyProperty).toBool()) {
        button->setText(QString());
        // The tooltip follows the name only if it was empty or merely mirrored the old name, so a
        // custom tooltip survives renames.
        if (button->toolTip().isEmpty() || button->toolTip() == previousName)
            button->setToolTip(name);
    } else {
        button->setText(name);
    }
}

void setPlaybackAction(QAbstractButton* button, bool playing, bool paused, const QString& playLabel)
{
    if (!button)
        return;
    const Id id = playing ? Id::Pause : Id::Play;
    // Playing gives the pause name, paused gives the resume name, and otherwise the caller's label
    // is used.
    const QString name = playing ? QStringLiteral("暂停")
                         : paused ? QStringLiteral("继续播放")
                                  : playLabel;
    const QVariant current = button->property(kIconIdProperty);
    // When the icon already matches, only the name changes, which avoids building a new icon and
    // re-polishing the button.
    if (current.isValid() && current.toInt() == int(id))
        setActionName(button, name);
    else
        apply(button, id, Display::IconOnly, name);
    // The tooltip is overwritten on every call. Because it differs from the name, the filter shows
    // the bold name above this text.
    button->setToolTip(playing ? QStringLiteral("暂停播放并保留当前位置。")
                               : QStringLiteral("播放或继续播放当前音频。"));
}

void refresh(QWidget* widget)
{
    if (!widget)
        return;
    const theme::Mode mode = theme::activeMode();
    // findChildren searches all descendants. Buttons that never went through apply keep their
    // icon, and the role is read again, so property changes made since apply take effect.
    for (QAbstractButton* button : widget->findChildren<QAbstractButton*>()) {
        const QVariant id = button->property(kIconIdProperty);
        if (id.isValid())
            button->setIcon(make(Id(id.toInt()), mode, roleOf(button)));
    }
}

}  // namespace quillora::desktop::icons
