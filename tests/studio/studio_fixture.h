#pragma once

// Shared pieces of the studio page tests: a task project with the fake host,
// a settings file, event recording and widget lookups.

#include "core/user_settings.h"
#include "tasks/task_fixture.h"
#include "uikit/theme.h"
#include "uikit/ui_common.h"
#include "uikit/ui_icons.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <memory>

namespace quillora::test {

inline constexpr int kStudioTimeoutMs = 20000;

struct StudioProject : TaskProject {
    std::unique_ptr<desktop::UserSettings> settings =
        std::make_unique<desktop::UserSettings>(path(QStringLiteral("settings.json")));

    QJsonObject savedSettings() const { return readObject(settings->path()); }
};

// Every eventRecorded(name, fields) of one widget, with a wait for a name.
class EventLog : public QObject {
public:
    template <class Page>
    explicit EventLog(Page* page)
    {
        connect(page, &Page::eventRecorded, this,
                [this](const QString& name, const QJsonObject& fields) { events.append({name, fields}); });
    }

    QList<QJsonObject> named(const QString& name) const
    {
        QList<QJsonObject> found;
        for (const auto& [event, fields] : events) {
            if (event == name)
                found.append(fields);
        }
        return found;
    }

    // Waits until `count` events of that name arrived.
    bool wait(const QString& name, int count = 1) const
    {
        return QTest::qWaitFor([&] { return named(name).size() >= count; }, kStudioTimeoutMs);
    }

    QStringList names() const
    {
        QStringList list;
        for (const auto& event : events)
            list.append(event.first);
        return list;
    }

    QList<QPair<QString, QJsonObject>> events;
};

template <class T = QWidget>
T* child(const QWidget* page, const QString& name)
{
    return page->findChild<T*>(name);
}

// An icon-only button found by its action name.
inline QAbstractButton* actionButton(const QWidget* page, const QString& name)
{
    for (QAbstractButton* button : page->findChildren<QAbstractButton*>()) {
        if (button->accessibleName() == name)
            return button;
    }
    return nullptr;
}

// Buttons, combo boxes and one-line labels narrower than they need to be.
inline QStringList clippedWidgets(const QWidget* page)
{
    QStringList clipped;
    for (QWidget* widget : page->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(page))
            continue;
        const auto* label = qobject_cast<QLabel*>(widget);
        const bool fixedText = qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget)
                               || (label && !label->wordWrap());
        if (fixedText && widget->width() < widget->minimumSizeHint().width())
            clipped << widget->objectName() + QLatin1Char(':') + widget->metaObject()->className();
    }
    return clipped;
}

// Renders `page` in the three themes at `size`; each picture is kept in
// QUILLORA_CAPTURE_DIR as <name>-<mode>.png when that is set. Returns the
// widgets that were clipped in any theme.
// A window (a dialog) is drawn as it is; a page inside a scroll area as the
// studio shows it, which gives the window background.
inline QStringList renderInThemes(QWidget* page, const QString& name, QSize size = QSize(1100, 900))
{
    QStringList clipped;
    const QString folder = qEnvironmentVariable("QUILLORA_CAPTURE_DIR");
    const bool window = qobject_cast<QDialog*>(page) != nullptr;
    QTemporaryDir indicators;
    QWidget* parent = page->parentWidget();
    QScrollArea* area = window ? nullptr : desktop::ui::scrollPage(page);
    QWidget* shown = window ? page : area;
    if (!window)
        area->resize(size);
    shown->show();
    for (int mode = 0; mode < 3; ++mode) {
        desktop::theme::setActiveMode(static_cast<desktop::theme::Mode>(mode));
        const QString icons = desktop::theme::prepareIndicatorIcons(indicators.filePath(QString::number(mode)));
        qApp->setStyleSheet(desktop::theme::styleSheet(icons, static_cast<desktop::theme::Mode>(mode)));
        desktop::icons::refresh(page);
        QApplication::processEvents();
        const QPixmap picture = shown->grab();
        if (!folder.isEmpty())
            picture.save(QStringLiteral("%1/%2-%3.png").arg(folder, name).arg(mode));
        clipped << clippedWidgets(page);
    }
    qApp->setStyleSheet(QString());
    if (area) {
        area->takeWidget();
        page->setParent(parent);
        delete area;
    }
    clipped.removeDuplicates();
    return clipped;
}

}  // namespace quillora::test
