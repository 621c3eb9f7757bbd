#include "studio/studio_page.h"

#include "training/training_page.h"
#include "uikit/ui_common.h"

#include <QLabel>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

namespace quillora::desktop {

namespace {
TrainingPage* trainingOf(const QWidget* studio)
{
    return studio->findChild<TrainingPage*>();
}
}  // namespace

StudioPage::StudioPage(RuntimeConfig config, UserSettings& settings, QWidget* parent)
    : QWidget(parent), m_config(std::move(config)), m_settings(settings)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(26, 22, 26, 22);
    layout->setSpacing(16);
    auto* title = new QLabel(QStringLiteral("歌曲制作"), this);
    title->setObjectName(QStringLiteral("pageTitle"));
    layout->addWidget(title);

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("studioTabs"));
    auto* training = new TrainingPage(m_config, m_settings);
    m_tabs->addTab(ui::scrollPage(training), QStringLiteral("人声训练"));
    for (const QString& name : {QStringLiteral("人声转换"), QStringLiteral("歌曲混音")})
        m_tabs->addTab(new QWidget, name);
    layout->addWidget(m_tabs, 1);
    connect(training, &TrainingPage::eventRecorded, this, &StudioPage::eventRecorded);
    connect(training, &TrainingPage::busyChanged, this, [this] { emit busyChanged(busy()); });
}

StudioPage::~StudioPage() = default;

bool StudioPage::busy() const { return m_busy || trainingOf(this)->busy(); }
bool StudioPage::downloading() const { return trainingOf(this)->downloading(); }

bool StudioPage::saveForUpdate()
{
    ++m_received.saveForUpdate;
    return m_saveForUpdateResult;
}

void StudioPage::setUpdatePreparing(bool preparing) { m_received.updatePreparing = preparing; }
void StudioPage::stopForClose()
{
    ++m_received.stopForClose;
    trainingOf(this)->stopForClose();
}
QStringList StudioPage::updateBlockers() const { return m_updateBlockers; }

void StudioPage::setExternalResourceCheck(std::function<bool(const QList<QString>&)> check)
{
    m_externalResourceCheck = std::move(check);
}

void StudioPage::stopEditorPreview() { ++m_received.stopEditorPreview; }
void StudioPage::setOutputDevice(const QString& id) { m_received.outputDevice = id; }

void StudioPage::setFiles(const QList<QString>&)
{
    m_tabs->setCurrentIndex(0);
}

void StudioPage::importMaterialsFrom(const QString&)
{
    m_tabs->setCurrentIndex(0);
}

void StudioPage::refreshComponents()
{
    ++m_received.refreshComponents;
    trainingOf(this)->refreshComponents();
}

void StudioPage::setCoverImportResult(const QString& path, bool added)
{
    m_received.coverImportResults.append({path, added});
}

void StudioPage::setBusyForTest(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    emit busyChanged(busy);
}

void StudioPage::setUpdateBlockersForTest(const QStringList& blockers) { m_updateBlockers = blockers; }
void StudioPage::setSaveForUpdateResultForTest(bool saved) { m_saveForUpdateResult = saved; }

}  // namespace quillora::desktop
