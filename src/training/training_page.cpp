#include "training/training_page.h"

#include "audio/wasapi.h"
#include "core/user_settings.h"
#include "platform/open_path.h"
#include "training/high_notes_panel.h"
#include "training/training_recorder.h"
#include "uikit/ui_common.h"
#include "uikit/ui_icons.h"
#include "uikit/waiting_label.h"

#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

namespace quillora::desktop {
namespace {

constexpr int kMaterialLimit = 128;
constexpr int kModelNameLimit = 64;

const QString kDetailReady = QStringLiteral("选择有权用于训练的干声素材，然后开始检查。");
const QString kDetailMissing = QStringLiteral("本地任务环境未配置。轻量包请到设置 → 功能组件安装训练环境后重试。");

QPushButton* button(const QString& text, const char* objectName)
{
    auto* b = new QPushButton(text);
    b->setObjectName(QString::fromLatin1(objectName));
    return b;
}

QPushButton* iconButton(const QString& text, const char* objectName, icons::Id id)
{
    QPushButton* b = button(text, objectName);
    icons::apply(b, id, icons::Display::IconAndText, QString());
    return b;
}

QPushButton* primaryButton(const QString& text, const char* objectName, icons::Id id)
{
    QPushButton* b = button(text, objectName);
    b->setProperty("primary", true);
    icons::apply(b, id, icons::Display::IconAndText, QString());
    return b;
}

// A card of `page` with its own contents layout.
QVBoxLayout* cardOf(QVBoxLayout* page)
{
    return ui::contents(ui::card(page));
}

}  // namespace

TrainingPage::TrainingPage(RuntimeConfig config, UserSettings& settings, QWidget* parent)
    : QWidget(parent)
    , m_inspectionBridge(config, this, TaskKind::Inspect)
    , m_trainingBridge(config, this, TaskKind::Train)
    , m_settings(settings)
    , m_config(std::move(config))
    , m_recordingInput(audio::makeWasapiRecordingInput)
{
    const QDir taskRoot(m_config.taskRoot);
    m_modelsRoot = taskRoot.filePath(QStringLiteral("studio/models"));
    m_recordingsDirectory = taskRoot.filePath(QStringLiteral("studio/recordings"));
    m_modelDirectory = m_modelsRoot;
    // The style sheet gives the page the background of a scrolled page.
    setObjectName(QStringLiteral("trainingScrollContent"));
    setAttribute(Qt::WA_StyledBackground);
    build();
    connectControls();
    updateControls();
}

TrainingPage::~TrainingPage()
{
    if (m_recorder) {
        m_recorder->stopRequested = true;
        m_recorder->wait();
        delete m_recorder;
        m_recorder = nullptr;
    }
}

void TrainingPage::build()
{
    QVBoxLayout* page = ui::contents(this);
    auto* header = new QHBoxLayout;
    header->addWidget(ui::text(QStringLiteral("人声训练"), "sectionTitle"));
    header->addStretch(1);
    QLabel* badge = ui::text(QStringLiteral("本地训练"), "badge");
    badge->setWordWrap(false);
    header->addWidget(badge);
    page->addLayout(header);
    page->addWidget(ui::text(QStringLiteral("检查干声素材，为后续音色训练做好准备。音频只在本机读取。"), "muted"));

    // Card 1: the road.
    QVBoxLayout* road = cardOf(page);
    road->addWidget(ui::text(QStringLiteral("素材检查    →    音色训练    →    生成翻唱"), "sectionTitle"));
    road->addWidget(ui::text(QStringLiteral("导出后会重新加载并推理校验；音色效果需用真实干声训练后试听。"), "muted"));

    // Card 2: materials.
    QVBoxLayout* materials = cardOf(page);
    auto* materialsTitle = new QHBoxLayout;
    materialsTitle->addWidget(ui::text(QStringLiteral("训练素材"), "sectionTitle"));
    materialsTitle->addStretch(1);
    m_clearFiles = button(QStringLiteral("清空"), "clearFiles");
    m_clearFiles->setEnabled(false);
    materialsTitle->addWidget(m_clearFiles);
    m_importFolder = iconButton(QStringLiteral("导入文件夹"), "importMaterialFolder", icons::Id::FolderAdd);
    materialsTitle->addWidget(m_importFolder);
    materials->addLayout(materialsTitle);
    m_summary = ui::text(QStringLiteral("尚未导入素材 · 选择文件夹后收集其中的整数 PCM WAV、MP3 或 M4A（AAC，含子文件夹），"
                                        "最多 128 个文件；MP3／AAC 为有损格式，建议优先使用 WAV"),
                         "muted");
    materials->addWidget(m_summary);
    m_filesTable = new QTableWidget(0, 5);
    m_filesTable->setObjectName(QStringLiteral("filesTable"));
    m_filesTable->setHorizontalHeaderLabels({QStringLiteral("文件"), QStringLiteral("时长"), QStringLiteral("格式"),
                                             QStringLiteral("检查结果"), QStringLiteral("操作")});
    QHeaderView* filesHeader = m_filesTable->horizontalHeader();
    filesHeader->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column <= 3; ++column)
        filesHeader->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    filesHeader->setSectionResizeMode(4, QHeaderView::Fixed);
    filesHeader->resizeSection(4, 80);
    m_filesTable->verticalHeader()->hide();
    m_filesTable->verticalHeader()->setDefaultSectionSize(36);
    m_filesTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_filesTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_filesTable->setMinimumHeight(160);
    m_filesTable->setContextMenuPolicy(Qt::CustomContextMenu);
    materials->addWidget(m_filesTable);

    // Card 3: recording.
    QVBoxLayout* recording = cardOf(page);
    recording->addWidget(ui::text(QStringLiteral("录制训练干声"), "sectionTitle"));
    recording->addWidget(ui::text(QStringLiteral("用设置页选定的电脑麦克风，在安静、少回声的房间按平时音量录制。保持距离稳定，"
                                                 "建议戴耳机，先录 10 秒回听。保存为本地 PCM WAV，不应用Quillora修音、EQ 或降噪。"),
                                  "muted"));
    recording->addWidget(ui::text(QStringLiteral("手机微信语音与微信通话可能有不同的处理路径；电脑录音无法保证复刻它们。"
                                                 "若目标是手机通话声色，请在同一手机、相近的持机位置录制并导入 WAV；"
                                                 "避免直接用通话录屏或转发后的有损声音训练。"),
                                  "muted"));
    m_recordingStatus = ui::text(QStringLiteral("每段录音到 600 秒上限时自动结束，保存的 WAV 严格小于 600 秒；一次训练素材合计须超过 "
                                                "8 分钟且不超过 18 分钟。录完请回听，再点“开始检查”。若声音发闷或失真，"
                                                "先调整位置、房间或设备再重录。"),
                                 "recordingStatus");
    recording->addWidget(m_recordingStatus);
    auto* takeRow = new QHBoxLayout;
    m_startRecording = button(QStringLiteral("开始录音"), "startRecording");
    takeRow->addWidget(m_startRecording);
    m_openRecording = button(QStringLiteral("回听上次录音"), "openRecording");
    m_openRecording->setEnabled(false);
    takeRow->addWidget(m_openRecording);
    m_openRecordingDirectory = iconButton(QStringLiteral("打开录音目录"), "openRecordingDirectory", icons::Id::Folder);
    takeRow->addWidget(m_openRecordingDirectory);
    m_removeRecording = button(QStringLiteral("从素材移除上次录音"), "removeRecording");
    m_removeRecording->setEnabled(false);
    takeRow->addWidget(m_removeRecording);
    takeRow->addStretch(1);
    recording->addLayout(takeRow);
    recording->addWidget(ui::text(QStringLiteral("待确认录音 · 异常片段不会自动加入训练素材。回听确认无明显缺字、爆音或失真后，"
                                                 "再认可加入；这不代表训练音质已通过验证。"),
                                  "muted"));
    m_reviews = new QTableWidget(0, 2);
    m_reviews->setObjectName(QStringLiteral("recordingReviews"));
    m_reviews->setHorizontalHeaderLabels({QStringLiteral("待确认录音"), QStringLiteral("异常记录（时间为 WAV 内位置）")});
    m_reviews->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_reviews->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    m_reviews->verticalHeader()->hide();
    m_reviews->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_reviews->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_reviews->setSelectionMode(QAbstractItemView::SingleSelection);
    m_reviews->setMinimumHeight(100);
    m_reviews->setMaximumHeight(160);
    m_reviews->setContextMenuPolicy(Qt::CustomContextMenu);
    recording->addWidget(m_reviews);
    auto* reviewRow = new QHBoxLayout;
    m_listenReview = button(QStringLiteral("回听选中录音"), "listenRecordingReview");
    reviewRow->addWidget(m_listenReview);
    m_acceptReview = button(QStringLiteral("已回听，认可并加入素材"), "acceptRecordingReview");
    reviewRow->addWidget(m_acceptReview);
    reviewRow->addStretch(1);
    recording->addLayout(reviewRow);

    // Card 4: high notes.
    QVBoxLayout* highNotes = cardOf(page);
    m_highNotesPanel = new HighNotesPanel(m_config);
    highNotes->addWidget(m_highNotesPanel);

    // Card 5: the inspection task.
    QVBoxLayout* task = cardOf(page);
    m_taskStatus = ui::text(QStringLiteral("准备就绪"), "taskStatus");
    task->addWidget(m_taskStatus);
    const bool available = m_inspectionBridge.available();
    m_environmentMissing = !available;
    m_taskDetail = ui::text(available ? kDetailReady : kDetailMissing, "taskDetail");
    task->addWidget(m_taskDetail);
    task->addWidget(ui::taskWaitingText(&m_inspectionBridge, this));
    auto* taskRow = new QHBoxLayout;
    taskRow->addStretch(1);
    m_cancelTask = button(QStringLiteral("取消检查"), "cancelTask");
    m_cancelTask->setEnabled(false);
    taskRow->addWidget(m_cancelTask);
    m_startTask = primaryButton(QStringLiteral("开始检查"), "startTask", icons::Id::Check);
    m_startTask->setEnabled(false);
    taskRow->addWidget(m_startTask);
    task->addLayout(taskRow);

    // Card 6: training.
    QVBoxLayout* training = cardOf(page);
    training->addWidget(ui::text(QStringLiteral("音色训练"), "sectionTitle"));
    training->addWidget(ui::text(QStringLiteral("RVC v2 · 40 kHz · 本地训练。CPU 全厂商兜底，或 NVIDIA CUDA（SM 8.6+，RTX "
                                                "30/40/50）GPU 训练。总干声须超过 8 分钟且不超过 18 分钟；每轮遍历全部约 3 秒片段。"),
                                 "muted"));
    auto* trainRow = new QHBoxLayout;
    trainRow->addWidget(ui::text(QStringLiteral("名称"), nullptr));
    m_modelName = new QLineEdit(m_settings.data.trainingModelName);
    m_modelName->setObjectName(QStringLiteral("modelName"));
    m_modelName->setMaxLength(kModelNameLimit);
    trainRow->addWidget(m_modelName, 1);
    trainRow->addWidget(ui::text(QStringLiteral("轮次"), nullptr));
    m_epochs = new QSpinBox;
    m_epochs->setObjectName(QStringLiteral("epochs"));
    m_epochs->setRange(1, 2000);
    m_epochs->setValue(m_settings.data.trainingEpochs);
    trainRow->addWidget(m_epochs);
    trainRow->addStretch(1);
    m_startTraining = primaryButton(QStringLiteral("开始训练"), "startTraining", icons::Id::Levels);
    m_startTraining->setEnabled(false);
    trainRow->addWidget(m_startTraining);
    training->addLayout(trainRow);
    m_recommendedEpochs = ui::text(QStringLiteral("检查通过后显示建议起始轮次；可自行调整，音色效果以试听为准。"), "recommendedEpochs");
    training->addWidget(m_recommendedEpochs);
    m_trainStatus = ui::text(QStringLiteral("素材尚未通过检查，暂不能开始训练。"), "trainStatus");
    training->addWidget(m_trainStatus);
    training->addWidget(ui::taskWaitingText(&m_trainingBridge, this));
    auto* modelRow = new QHBoxLayout;
    m_openModelDirectory = iconButton(QStringLiteral("打开导出的模型目录"), "openModelDirectory", icons::Id::Folder);
    modelRow->addWidget(m_openModelDirectory);
    modelRow->addStretch(1);
    training->addLayout(modelRow);

    page->addStretch(1);
}

void TrainingPage::connectControls()
{
    connect(m_reviews, &QTableWidget::itemSelectionChanged, this, &TrainingPage::updateControls);
    connect(m_highNotesPanel, &HighNotesPanel::busyChanged, this, &TrainingPage::emitBusy);
    connect(m_highNotesPanel, &HighNotesPanel::componentsChanged, this, &TrainingPage::refreshComponents);
    connect(m_highNotesPanel, &HighNotesPanel::eventRecorded, this, &TrainingPage::eventRecorded);
    connect(m_openModelDirectory, &QPushButton::clicked, this, &TrainingPage::openModelFolder);
    connect(&m_inspectionBridge, &TaskBridge::busyChanged, this, &TrainingPage::emitBusy);
    connect(&m_trainingBridge, &TaskBridge::busyChanged, this, &TrainingPage::emitBusy);
    connect(m_modelName, &QLineEdit::editingFinished, this, [this] {
        m_settings.data.trainingModelName = m_modelName->text();
        m_settings.save();
    });
    connect(m_epochs, &QSpinBox::editingFinished, this, [this] {
        m_settings.data.trainingEpochs = m_epochs->value();
        m_settings.save();
    });
    connect(m_cancelTask, &QPushButton::clicked, this, &TrainingPage::cancelTasks);
}

bool TrainingPage::busy() const
{
    return m_inspectionBridge.busy() || m_trainingBridge.busy() || m_recorder || m_highNotesPanel->generating()
           || m_highNotesPanel->downloading();
}

bool TrainingPage::downloading() const
{
    return m_highNotesPanel && m_highNotesPanel->downloading();
}

void TrainingPage::setRecordingInputFactory(audio::SourceFactory factory)
{
    m_recordingInput = std::move(factory);
}

void TrainingPage::emitBusy()
{
    updateControls();
    emit busyChanged(busy());
}

void TrainingPage::updateControls()
{
    const bool inspecting = m_inspectionBridge.busy();
    const bool training = m_trainingBridge.busy();
    const bool recording = m_recorder != nullptr;
    const bool generating = m_highNotesPanel->generating();
    const bool downloading = m_highNotesPanel->downloading();
    const bool isBusy = busy();
    const int n = int(m_materials.size());

    m_highNotesPanel->setOtherTaskBusy(inspecting || training || recording);

    if (isBusy) {
        m_acceptReview->setEnabled(false);
        m_listenReview->setEnabled(false);
        m_openRecording->setEnabled(false);
    } else {
        const bool current = m_reviews->currentRow() >= 0;
        m_acceptReview->setEnabled(current && n < kMaterialLimit);
        m_listenReview->setEnabled(current);
        m_openRecording->setEnabled(!m_lastRecording.isEmpty() && QFileInfo(m_lastRecording).isFile());
    }

    m_startRecording->setEnabled(!generating && !downloading && !inspecting && !training
                                 && (recording || n < kMaterialLimit));
    m_startRecording->setText(recording ? QStringLiteral("结束录音") : QStringLiteral("开始录音"));

    m_removeRecording->setEnabled(!isBusy && !m_lastRecording.isEmpty() && m_materials.contains(m_lastRecording));
    m_importFolder->setEnabled(!isBusy);
    m_clearFiles->setEnabled(!isBusy && n > 0);

    for (int row = 0; row < m_filesTable->rowCount(); ++row)
        if (QWidget* cell = m_filesTable->cellWidget(row, 4))
            cell->setEnabled(!isBusy);

    m_startTask->setEnabled(!isBusy && n > 0 && m_inspectionBridge.available());
    m_startTraining->setEnabled(!isBusy && m_inspectionPassed && m_trainingBridge.available());

    m_epochs->setEnabled(!isBusy);
    m_modelName->setEnabled(!isBusy);

    m_cancelTask->setEnabled(inspecting || training);
    m_cancelTask->setText(training ? QStringLiteral("取消训练") : QStringLiteral("取消检查"));
}

void TrainingPage::refreshComponents()
{
    if (busy())
        return;
    updateControls();
    if (m_environmentMissing && m_inspectionBridge.available()) {
        m_environmentMissing = false;
        m_taskStatus->setText(QStringLiteral("准备就绪"));
        m_taskDetail->setText(QStringLiteral("运行环境已就绪，可导入素材或检查已选择的素材。"));
    }
}

void TrainingPage::stopForClose()
{
    if (!busy())
        return;
    if (m_recorder) {
        emit eventRecorded(QStringLiteral("training.record.stop_requested"),
                           {{QStringLiteral("task_id"), m_recordingTaskId},
                            {QStringLiteral("reason"), QStringLiteral("window_close")}});
        m_recorder->stopRequested = true;
    }
    m_inspectionBridge.cancel();
    m_trainingBridge.cancel();
    m_highNotesPanel->cancel();
    m_taskStatus->setText(QStringLiteral("正在取消任务并关闭"));
    m_cancelTask->setEnabled(false);
}

void TrainingPage::openModelFolder()
{
    if (!QFileInfo(m_modelDirectory).isDir())
        m_modelDirectory = m_modelsRoot;
    platform::openFolder(m_modelDirectory);
}

void TrainingPage::cancelTasks()
{
    m_inspectionBridge.cancel();
    m_trainingBridge.cancel();
    m_highNotesPanel->cancel();
    m_cancelTask->setEnabled(false);
    m_taskStatus->setText(QStringLiteral("正在取消"));
    emit eventRecorded(QStringLiteral("task.cancel_requested"), {});
}

}  // namespace quillora::desktop
