/*
 * Hosts the training, conversion, mixing and experiment pages under tabs, plus an editor window
 * created only on first request. The conversion tab is a stacked widget holding the original
 * conversion page and the experiment page, switched by a method bar. Child signals for events,
 * audio claims, registered edits and catalog changes are forwarded upward. Training, conversion
 * and experiment are balanced so only one heavy activity runs at a time, and busy and
 * update-blocker state is gathered from every page for the owner. Any method touching the editor
 * checks m_editor first, since it stays null until openEditor runs.
 */
#include "studio/studio_page.h"

#include "editor/editor_page.h"
#include "studio/conversion_page.h"
#include "studio/experiment_page.h"
#include "studio/mixing_page.h"
#include "training/training_page.h"
#include "uikit/ui_common.h"
#include "uikit/ui_icons.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

namespace quillora::desktop {

StudioPage::StudioPage(RuntimeConfig config, UserSettings& settings, QWidget* parent)
    : QWidget(parent), m_config(std::move(config)), m_settings(settings)
{
    QVBoxLayout* layout = ui::contents(this);
    layout->addWidget(ui::text(QStringLiteral("歌曲制作"), "pageTitle"));

    // The tabs go into place first and each page is built straight into its
    // scroll area there: moving a built page would restyle all of it again.
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("studioTabs"));
    layout->addWidget(m_tabs, 1);

    // The area gets its parent from addTab; the page is built with the viewport as parent, so it
    // is already in place when setWidget takes it.
    QScrollArea* trainingArea = ui::scrollArea(nullptr);
    m_tabs->addTab(trainingArea, QStringLiteral("人声训练"));
    m_training = new TrainingPage(m_config, m_settings, trainingArea->viewport());
    m_training->setObjectName(QStringLiteral("trainingScrollContent"));
    m_training->setAttribute(Qt::WA_StyledBackground);
    trainingArea->setWidget(m_training);
    // Each scroll step repaints both the styled page and the viewport.
    connect(trainingArea->verticalScrollBar(), &QScrollBar::valueChanged, m_training, [this, trainingArea] {
        m_training->update();
        trainingArea->viewport()->update();
    });

    // The stack's index 0 is the original conversion area and index 1 the experiment area (added
    // later), so the method bar's tab order must match the order of addWidget calls.
    auto* conversionTab = new QWidget;
    auto* conversionLayout = new QVBoxLayout(conversionTab);
    conversionLayout->setContentsMargins(0, 0, 0, 0);
    auto* methods = new QStackedWidget;
    methods->setObjectName(QStringLiteral("conversionMethods"));
    conversionLayout->addWidget(methods, 1);
    m_tabs->addTab(conversionTab, QStringLiteral("人声转换"));
    QScrollArea* conversionArea = ui::scrollArea(methods);
    methods->addWidget(conversionArea);
    m_conversion = new ConversionPage(m_config, m_settings, conversionArea->viewport());
    conversionArea->setWidget(m_conversion);

    QScrollArea* mixingArea = ui::scrollArea(nullptr);
    m_tabs->addTab(mixingArea, QStringLiteral("歌曲混音"));
    m_mixing = new MixingPage(m_config, m_settings, mixingArea->viewport());
    mixingArea->setWidget(m_mixing);

    // Added second to the stack, so it is index 1 and pairs with the "新版转换" tab.
    QScrollArea* experimentArea = ui::scrollArea(methods);
    methods->addWidget(experimentArea);
    m_experiment = new ExperimentPage(m_config, experimentArea->viewport());
    experimentArea->setWidget(m_experiment);

    auto* stripRow = new QHBoxLayout;
    stripRow->setContentsMargins(26, 8, 26, 0);
    auto* strip = new QFrame;
    strip->setObjectName(QStringLiteral("conversionMethodStrip"));
    auto* stripLayout = new QHBoxLayout(strip);
    stripLayout->setContentsMargins(4, 4, 4, 4);
    stripLayout->setSpacing(0);
    m_methodBar = new QTabBar;
    m_methodBar->setObjectName(QStringLiteral("conversionMethod"));
    m_methodBar->setAccessibleName(QStringLiteral("生成方式"));
    m_methodBar->setExpanding(false);
    m_methodBar->setDrawBase(false);
    m_methodBar->setFocusPolicy(Qt::StrongFocus);
    m_methodBar->addTab(QStringLiteral("原版转换"));
    m_methodBar->addTab(QStringLiteral("新版转换"));
    stripLayout->addWidget(m_methodBar);
    stripRow->addWidget(strip);
    stripRow->addStretch();
    // Inserting at 0 places the method strip above the stacked pages.
    conversionLayout->insertLayout(0, stripRow);
    connect(m_methodBar, &QTabBar::currentChanged, methods, &QStackedWidget::setCurrentIndex);

    // A newly trained voice model shows up in the conversion list.
    connect(m_training, &TrainingPage::busyChanged, this, [this] {
        // busyChanged fires on both start and end; models are refreshed only once training is no
        // longer busy.
        if (!trainingBusy())
            m_conversion->refreshModels();
    });
    connect(m_training, &TrainingPage::busyChanged, this, &StudioPage::balanceActivities);
    connect(m_conversion, &ConversionPage::busyChanged, this, &StudioPage::balanceActivities);
    connect(m_experiment, &ExperimentPage::busyChanged, this, &StudioPage::balanceActivities);
    // Mixing takes no part in the balancing: it is never disabled by the others and only
    // re-announces the combined busy state.
    connect(m_mixing, &MixingPage::busyChanged, this, &StudioPage::announceBusy);
    connect(m_experiment, &ExperimentPage::eventRecorded, this, &StudioPage::eventRecorded);

    auto* entry = new QPushButton(QStringLiteral("歌曲编辑"));
    entry->setObjectName(QStringLiteral("editorEntry"));
    entry->setToolTip(QStringLiteral("编辑已分离歌曲并导出成品"));
    icons::apply(entry, icons::Id::Split, icons::Display::IconAndText, QString());
    auto* corner = new QWidget;
    auto* cornerLayout = new QHBoxLayout(corner);
    cornerLayout->setContentsMargins(0, 0, 0, 6);
    cornerLayout->addWidget(entry);
    m_tabs->setCornerWidget(corner, Qt::TopRightCorner);
    connect(entry, &QPushButton::clicked, this, &StudioPage::openEditor);

    connect(m_training, &TrainingPage::eventRecorded, this, &StudioPage::eventRecorded);
    connect(m_conversion, &ConversionPage::eventRecorded, this, &StudioPage::eventRecorded);
    connect(m_conversion, &ConversionPage::coverImportRequested, this, &StudioPage::coverImportRequested);
    connect(m_mixing, &MixingPage::eventRecorded, this, &StudioPage::eventRecorded);
    connect(m_mixing, &MixingPage::audioClaimed, this, &StudioPage::audioClaimed);
    connect(m_mixing, &MixingPage::editedRegistered, this, &StudioPage::editedRegistered);
    // The editor may not exist yet; without it there is no catalog to refresh.
    connect(m_mixing, &MixingPage::songCatalogChanged, this, [this] {
        if (m_editor)
            m_editor->refreshSongCatalog();
    });
}

StudioPage::~StudioPage() = default;

bool StudioPage::trainingBusy() const
{
    return m_training->busy();
}

bool StudioPage::conversionBusy() const
{
    return m_conversion->converting() || m_conversion->downloadingModel();
}

bool StudioPage::experimentBusy() const
{
    return m_experiment->active();
}

void StudioPage::balanceActivities()
{
    // One heavy activity at a time: each page is enabled while the other two
    // are idle; the method bar only while all three are.
    const bool training = trainingBusy();
    const bool conversion = conversionBusy();
    const bool experiment = experimentBusy();
    // Example: with only training busy, the method bar, conversion and experiment are disabled
    // while training stays enabled; with nothing busy, all four are enabled.
    m_methodBar->setEnabled(!training && !conversion && !experiment);
    m_training->setEnabled(!conversion && !experiment);
    m_conversion->setEnabled(!training && !experiment);
    m_experiment->setEnabled(!training && !conversion);
    announceBusy();
}

void StudioPage::announceBusy()
{
    emit busyChanged(busy());
}

bool StudioPage::busy() const
{
    if (experimentBusy() || trainingBusy() || conversionBusy())
        return true;
    // A running mixing preview counts as busy here, but it is not an update blocker below.
    if (m_mixing->previewRunning() || m_mixing->exportRunning() || m_mixing->importRunning())
        return true;
    // With no editor created, the editor adds nothing to busy.
    return m_editor && m_editor->busy();
}

bool StudioPage::downloading() const
{
    return m_training->downloading() || m_conversion->downloadingModel() || m_experiment->installRunning();
}

QStringList StudioPage::updateBlockers() const
{
    // Each unfinished area adds one message; an empty list means nothing blocks the update.
    // Conversion also blocks while scanning or while a confirmation is open, even though neither
    // counts as busy.
    QStringList blockers;
    if (experimentBusy())
        blockers << QStringLiteral("新版转换或组件安装尚未结束");
    if (trainingBusy())
        blockers << QStringLiteral("训练、素材检查、录音或高音补全尚未结束");
    if (conversionBusy() || m_conversion->scanning() || m_conversion->confirmationOpen())
        blockers << QStringLiteral("转换、音色检查或模型下载尚未结束");
    if (m_mixing->exportRunning() || m_mixing->importRunning())
        blockers << QStringLiteral("混音处理或导出尚未结束");
    if (m_editor
        && (m_editor->importRunning() || m_editor->analysisRunning() || m_editor->previewRendering()
            || m_editor->exportRunning() || m_editor->importsQueued() || m_editor->analysisQueued()))
        blockers << QStringLiteral("编辑器分析、导入或导出尚未结束");
    return blockers;
}

bool StudioPage::saveForUpdate()
{
    // Without an editor there is nothing to save, so the save is reported as successful.
    return m_editor ? m_editor->saveForUpdate() : true;
}

void StudioPage::setUpdatePreparing(bool preparing)
{
    // Nothing is tracked without an editor, so an editor created during preparation starts
    // enabled.
    if (!m_editor)
        return;
    // The editor's state is remembered only on entering the lock: a second
    // "preparing" would otherwise remember it as disabled and keep it so
    // after the unlock. Leaving restores only what entering remembered.
    if (preparing) {
        if (!m_editorLocked)
            m_editorEnabledBeforeLock = m_editor->isEnabled();
        m_editorLocked = true;
        m_editor->setEnabled(false);
    } else if (m_editorLocked) {
        m_editorLocked = false;
        m_editor->setEnabled(m_editorEnabledBeforeLock);
    }
}

void StudioPage::stopForClose()
{
    // Every page is told to stop; the editor is also closed after its own stop.
    m_training->stopForClose();
    m_conversion->cancelTasks();
    m_mixing->stopForClose();
    m_experiment->stopForClose();
    if (m_editor) {
        m_editor->stopForClose();
        m_editor->close();
    }
}

void StudioPage::stopEditorPreview()
{
    // Stops both the editor's preview and the mixing page's preview.
    if (m_editor)
        m_editor->stop();
    m_mixing->stop();
}

void StudioPage::setOutputDevice(const QString& id)
{
    m_mixing->setOutputDevice(id);
}

void StudioPage::setFiles(const QStringList& paths)
{
    // Index 0 is the training tab, so incoming files are shown where they are used.
    m_tabs->setCurrentIndex(0);
    m_training->setFiles(paths);
}

void StudioPage::importMaterialsFrom(const QString& folder)
{
    m_tabs->setCurrentIndex(0);
    m_training->importMaterialsFrom(folder);
}

void StudioPage::setCoverImportResult(const QString& path, bool accepted)
{
    m_conversion->setCoverImportResult(path, accepted);
}

void StudioPage::refreshComponents()
{
    m_experiment->refresh();
    m_training->refreshComponents();
    m_conversion->refreshModels();
}

bool StudioPage::usedOutsideMixing(const QList<QString>& paths) const
{
    // The owner's check is consulted first; a mixing resource also counts as used while the editor
    // references it. With no editor, only the owner's check applies.
    if (m_externalResourceCheck && m_externalResourceCheck(paths))
        return true;
    return m_editor && m_editor->referencesAny(paths);
}

bool StudioPage::usedOutsideEditor(const QList<QString>& paths) const
{
    // Mirror of the check above: for the editor, the other user is the mixing page.
    if (m_externalResourceCheck && m_externalResourceCheck(paths))
        return true;
    return m_mixing->referencesAny(paths);
}

void StudioPage::setExternalResourceCheck(std::function<bool(const QList<QString>&)> check)
{
    // The owner's check is stored here and read through the lambdas, so the pages always see the
    // latest check. An editor created later gets the same lambda when openEditor builds it.
    m_externalResourceCheck = std::move(check);
    m_mixing->setExternalResourceCheck([this](const QList<QString>& paths) { return usedOutsideMixing(paths); });
    if (m_editor)
        m_editor->externalResourceCheck = [this](const QList<QString>& paths) { return usedOutsideEditor(paths); };
}

void StudioPage::openEditor()
{
    // A disabled studio page ignores the request.
    if (!isEnabled())
        return;
    // Recorded before creation so the event below can tell a first open from a reopen.
    const bool created = !m_editor;
    if (m_editor) {
        // A reopen refreshes the existing editor's song list instead of building a new editor.
        m_editor->refreshSongCatalog();
    } else {
        // Signals are connected only here, on creation, so reopening never duplicates connections.
        m_editor = new EditorPage(m_config, m_settings, this);
        m_editor->externalResourceCheck = [this](const QList<QString>& paths) { return usedOutsideEditor(paths); };
        connect(m_editor, &EditorPage::eventRecorded, this, &StudioPage::eventRecorded);
        connect(m_editor, &EditorPage::audioClaimed, this, &StudioPage::audioClaimed);
        connect(m_editor, &EditorPage::editedRegistered, this, &StudioPage::editedRegistered);
        // Songs the editor adds or removes refresh the mixing list, matching the mixing-to-editor
        // connection in the constructor.
        connect(m_editor, &EditorPage::songCatalogChanged, m_mixing, &MixingPage::refreshSongCatalog);
        connect(m_editor, &EditorPage::busyChanged, this, &StudioPage::announceBusy);
    }
    m_editor->show();
    m_editor->raise();
    m_editor->activateWindow();
    // Each open claims audio, including reopening an editor that is already shown.
    emit audioClaimed();
    emit eventRecorded(QStringLiteral("edit.entry_opened"), {{QStringLiteral("first_open"), created}});
}

}  // namespace quillora::desktop
