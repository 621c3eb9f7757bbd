#include "studio/studio_page.h"

#include "studio/conversion_page.h"
#include "studio/experiment_page.h"
#include "studio/mixing_page.h"
#include "training/training_page.h"
#include "uikit/ui_common.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabBar>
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

    m_conversion = new ConversionPage(m_config, m_settings);
    auto* conversionTab = new QWidget;
    auto* conversionLayout = new QVBoxLayout(conversionTab);
    conversionLayout->setContentsMargins(0, 0, 0, 0);
    auto* methods = new QStackedWidget;
    methods->setObjectName(QStringLiteral("conversionMethods"));
    methods->addWidget(ui::scrollPage(m_conversion));
    conversionLayout->addWidget(methods, 1);
    m_tabs->addTab(conversionTab, QStringLiteral("人声转换"));

    m_mixing = new MixingPage(m_config, m_settings);
    m_tabs->addTab(ui::scrollPage(m_mixing), QStringLiteral("歌曲混音"));

    m_experiment = new ExperimentPage(m_config);
    methods->addWidget(ui::scrollPage(m_experiment));

    auto* stripRow = new QHBoxLayout;
    stripRow->setContentsMargins(26, 8, 26, 0);
    auto* strip = new QFrame;
    strip->setObjectName(QStringLiteral("conversionMethodStrip"));
    auto* stripLayout = new QHBoxLayout(strip);
    stripLayout->setContentsMargins(4, 4, 4, 4);
    stripLayout->setSpacing(0);
    auto* methodBar = new QTabBar;
    methodBar->setObjectName(QStringLiteral("conversionMethod"));
    methodBar->setAccessibleName(QStringLiteral("生成方式"));
    methodBar->setExpanding(false);
    methodBar->setDrawBase(false);
    methodBar->setFocusPolicy(Qt::StrongFocus);
    methodBar->addTab(QStringLiteral("原版转换"));
    methodBar->addTab(QStringLiteral("新版转换"));
    stripLayout->addWidget(methodBar);
    stripRow->addWidget(strip);
    stripRow->addStretch();
    conversionLayout->insertLayout(0, stripRow);
    connect(methodBar, &QTabBar::currentChanged, methods, &QStackedWidget::setCurrentIndex);

    layout->addWidget(m_tabs, 1);

    connect(training, &TrainingPage::eventRecorded, this, &StudioPage::eventRecorded);
    connect(training, &TrainingPage::busyChanged, this, [this] { emit busyChanged(busy()); });
    connect(m_experiment, &ExperimentPage::eventRecorded, this, &StudioPage::eventRecorded);
    connect(m_mixing, &MixingPage::eventRecorded, this, &StudioPage::eventRecorded);
    connect(m_mixing, &MixingPage::audioClaimed, this, &StudioPage::audioClaimed);
    connect(m_mixing, &MixingPage::editedRegistered, this, &StudioPage::editedRegistered);

    connect(m_conversion, &ConversionPage::eventRecorded, this, &StudioPage::eventRecorded);
    connect(m_conversion, &ConversionPage::coverImportRequested, this, &StudioPage::coverImportRequested);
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

void StudioPage::setFiles(const QList<QString>& paths)
{
    m_tabs->setCurrentIndex(0);
    trainingOf(this)->setFiles(paths);
}

void StudioPage::importMaterialsFrom(const QString& folder)
{
    m_tabs->setCurrentIndex(0);
    trainingOf(this)->importMaterialsFrom(folder);
}

void StudioPage::refreshComponents()
{
    ++m_received.refreshComponents;
    trainingOf(this)->refreshComponents();
}

void StudioPage::setCoverImportResult(const QString& path, bool added)
{
    m_received.coverImportResults.append({path, added});
    m_conversion->setCoverImportResult(path, added);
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
