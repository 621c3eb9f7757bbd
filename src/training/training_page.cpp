/*
 * Runs the training page: it gathers materials from folder imports, recorded takes, reviewed takes
 * and accepted high-notes samples, inspects them with one task and trains with another once the
 * inspection passes its duration gate. m_materials is the one material list. setFiles replaces it,
 * rebuilds the table, passes it to the high-notes panel and clears the pass flag, so any change
 * needs a new inspection. updateControls enables controls from the busy state of both bridges, the
 * recorder thread and the panel, and most actions also return early while busy. Each take runs on
 * a TrainingRecorder thread whose finished signal reaches takeFinished. Takes that need review go
 * to the review table instead of the list.
 */
#include "training/training_page.h"

#include "audio/wasapi.h"
#include "core/user_settings.h"
#include "livepages/device_hash.h"
#include "platform/open_path.h"
#include "training/high_notes_panel.h"
#include "training/training_recorder.h"
#include "uikit/error_messages.h"
#include "uikit/file_dialogs.h"
#include "uikit/ui_common.h"
#include "uikit/ui_icons.h"
#include "uikit/waiting_label.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QUuid>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace quillora::desktop {
namespace {

// Material cap checked by setFiles, the folder import, starting a recording and accepting a
// reviewed take; the review table is capped to the same number of rows.
constexpr int kMaterialLimit = 128;
// Maximum length of the model name field.
constexpr int kModelNameLimit = 64;

// Folder entries the import visits before it stops, counting folders and non-audio files too.
constexpr int kScanBudget = 20000;
// Training steps the epoch suggestion aims for over all segments.
constexpr int kTrainingStepBudget = 30000;
// The gate passes a total strictly above 480 s and at most 1080 s: 480 s fails, 480.01 s passes,
// 1080 s passes, 1080.01 s fails.
constexpr double kGateMinimumSeconds = 480;
constexpr double kGateMaximumSeconds = 1080;

const QString kDetailReady = QStringLiteral("选择有权用于训练的干声素材，然后开始检查。");
const QString kDetailMissing = QStringLiteral("本地任务环境未配置。轻量包请到设置 → 功能组件安装训练环境后重试。");
// Restored whenever the material list or a failed inspection voids the suggestion.
const QString kEpochsBeforeInspection = QStringLiteral("检查通过后显示建议起始轮次；可自行调整，音色效果以试听为准。");

// Editors of the action column take exactly their cell.
class MaterialActionDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The view places the widgets set with setCellWidget through this delegate, so the remove
    // button's container fills the whole action cell.
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        editor->setGeometry(option.rect);
    }
};

QString stateLabel(const QString& state)
{
    static const QHash<QString, QString> labels{
        {QStringLiteral("queued"), QStringLiteral("等待检查")},
        {QStringLiteral("preparing"), QStringLiteral("准备素材")},
        {QStringLiteral("running"), QStringLiteral("正在检查")},
        {QStringLiteral("cancelling"), QStringLiteral("正在取消")},
        {QStringLiteral("cancelled"), QStringLiteral("已取消")},
        {QStringLiteral("failed"), QStringLiteral("检查失败")},
        {QStringLiteral("succeeded"), QStringLiteral("素材检查完成")},
    };
    // An unknown or empty state reads as ready.
    return labels.value(state, QStringLiteral("准备就绪"));
}

QString stageLabel(const QString& stage)
{
    static const QHash<QString, QString> labels{
        {QStringLiteral("queued"), QStringLiteral("等待")},
        {QStringLiteral("prepare"), QStringLiteral("准备环境")},
        {QStringLiteral("inspect"), QStringLiteral("读取与检查音频")},
        {QStringLiteral("validate"), QStringLiteral("校验检查结果")},
        {QStringLiteral("publish"), QStringLiteral("保存检查结果")},
        {QStringLiteral("desktop_bridge"), QStringLiteral("连接任务进程")},
    };
    // An unknown or empty stage gets the generic processing label.
    return labels.value(stage, QStringLiteral("处理素材"));
}

QString stringOf(const QJsonObject& object, const char* key)
{
    // An absent or non-string member gives an empty string.
    return object.value(QLatin1String(key)).toString();
}

// A snapshot member for an event: null when the host sent none.
QJsonValue fieldOf(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    // An absent member becomes an explicit null, so the event always carries the key.
    return value.isUndefined() ? QJsonValue() : value;
}

// A host number as a whole number; 0 when it is not a number.
qint64 whole(const QJsonValue& value)
{
    // Examples: 44100.0 gives 44100, 2.7 truncates to 2, a string gives 0, and NaN or 1e16 fail
    // the bound check and give 0.
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (!(std::fabs(number) < 9e15))
        return 0;
    return qint64(number);
}

qint32 saturated(double value)
{
    // NaN gives 0, values at or past either qint32 limit clamp to it, and anything else truncates
    // toward zero.
    if (std::isnan(value))
        return 0;
    if (value >= double(std::numeric_limits<qint32>::max()))
        return std::numeric_limits<qint32>::max();
    if (value <= double(std::numeric_limits<qint32>::min()))
        return std::numeric_limits<qint32>::min();
    return qint32(value);
}

// The segment count is shown beside the epochs in the suggestion text.
struct EpochSuggestion {
    int epochs = 0;
    qint32 segments = 0;
};

// About 3 s segments over all files, 30,000 steps spread over them, rounded
// to tens within 100..200. Terms and sum saturate, so any host number gives
// a result.
EpochSuggestion suggestEpochs(const QJsonArray& files)
{
    qint32 segments = 0;
    for (const QJsonValue& file : files) {
        const QJsonValue duration = file.toObject().value(QStringLiteral("duration_seconds"));
        // A non-number duration counts as 0 seconds and adds no segments.
        const double seconds = duration.isDouble() ? duration.toDouble() : 0.0;
        // A 10 s file gives ceil(3.33) = 4 segments.
        const qint32 term = saturated(std::ceil(seconds / 3.0));
        segments = saturated(double(segments) + double(term));
    }
    // The floor of 1 avoids dividing by zero. With no segments the quotient is 30000, which the
    // clamp turns into 200.
    const int q = kTrainingStepBudget / std::max<qint32>(segments, 1);
    // Rounds to the nearest ten, halves up: 164 gives 160, 165 and 166 give 170. For example, 180
    // segments give 30000 / 180 = 166, hence 170 epochs.
    const int rounded = (q + 5) / 10 * 10;
    return {std::clamp(rounded, 100, 200), segments};
}

QString recordingStageLabel(const QString& stage)
{
    static const QHash<QString, QString> labels{
        {QStringLiteral("open"), QStringLiteral("打开麦克风")},
        {QStringLiteral("prepare"), QStringLiteral("准备文件")},
        {QStringLiteral("capture"), QStringLiteral("采集音频")},
        {QStringLiteral("finalize"), QStringLiteral("封装 WAV")},
        {QStringLiteral("publish"), QStringLiteral("保存文件")},
    };
    // A stage the recorder names outside this table gets the generic recording label.
    return labels.value(stage, QStringLiteral("处理录音"));
}

QString anomalyLabel(const QString& kind)
{
    if (kind == QLatin1String("discontinuity"))
        return QStringLiteral("不连续");
    if (kind == QLatin1String("timestamp_error"))
        return QStringLiteral("时间戳");
    if (kind == QLatin1String("clipping"))
        return QStringLiteral("首次削波");
    // Any other kind, including an empty one, gets the abort label.
    return QStringLiteral("采集中止");
}

// "recording_id" of a take's sidecar for an event; null without one.
QJsonValue recordingIdOf(const QString& path)
{
    // The id comes from recordingReview's record for the take; an absent or non-string id becomes
    // null.
    const QJsonValue id = recordingReview(path).value(QStringLiteral("recording_id"));
    return id.isString() ? id : QJsonValue();
}

QString formatOf(const QString& path)
{
    // Only MP3 and M4A are marked lossy. Any other suffix, or none, is shown as WAV.
    const QString suffix = QFileInfo(path).suffix().toUpper();
    if (suffix == QLatin1String("MP3") || suffix == QLatin1String("M4A"))
        return suffix + QStringLiteral(" · 有损");
    return QStringLiteral("WAV");
}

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
    // A dynamic property that style sheet selectors can match for primary buttons.
    b->setProperty("primary", true);
    icons::apply(b, id, icons::Display::IconAndText, QString());
    return b;
}

// A card of `page` with its own contents layout.
QVBoxLayout* cardOf(QVBoxLayout* page)
{
    // Adds a card to the page and returns the layout for that card's contents.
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
    // All page folders hang off the task root. m_modelDirectory starts at the models root and is
    // replaced by a successful training's result folder.
    const QDir taskRoot(m_config.taskRoot);
    m_modelsRoot = taskRoot.filePath(QStringLiteral("studio/models"));
    m_recordingsDirectory = taskRoot.filePath(QStringLiteral("studio/recordings"));
    m_modelDirectory = m_modelsRoot;
    // The style sheet gives the page the background of a scrolled page.
    setObjectName(QStringLiteral("trainingScrollContent"));
    setAttribute(Qt::WA_StyledBackground);
    // build creates the widgets that connectControls wires. refreshRecordingReviews already needs
    // the high-notes panel, because it ends with updateControls.
    build();
    connectControls();
    refreshRecordingReviews();
    updateControls();
}

TrainingPage::~TrainingPage()
{
    // The take thread is told to stop and then waited for before deletion; its progress callback
    // captures this page and must not run after it is gone.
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
    // Columns are file, duration, format, result and action. setFiles, showResult and
    // updateControls write them by these indexes, and row i always belongs to m_materials[i].
    m_filesTable = new QTableWidget(0, 5);
    m_filesTable->setObjectName(QStringLiteral("filesTable"));
    m_filesTable->setHorizontalHeaderLabels({QStringLiteral("文件"), QStringLiteral("时长"), QStringLiteral("格式"),
                                             QStringLiteral("检查结果"), QStringLiteral("操作")});
    QHeaderView* filesHeader = m_filesTable->horizontalHeader();
    filesHeader->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column <= 3; ++column)
        filesHeader->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    // A fixed 80 px action column holds each row's remove button.
    filesHeader->setSectionResizeMode(4, QHeaderView::Fixed);
    filesHeader->resizeSection(4, 80);
    m_filesTable->verticalHeader()->hide();
    m_filesTable->verticalHeader()->setDefaultSectionSize(36);
    m_filesTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_filesTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_filesTable->setMinimumHeight(160);
    // Right clicks go to showMaterialMenu, connected in connectControls.
    m_filesTable->setContextMenuPolicy(Qt::CustomContextMenu);
    m_filesTable->setItemDelegateForColumn(4, new MaterialActionDelegate(m_filesTable));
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
    // Column 0 of each review row keeps the take's full path under Qt::UserRole; currentReviewPath
    // and showReviewMenu read it there.
    m_reviews = new QTableWidget(0, 2);
    m_reviews->setObjectName(QStringLiteral("recordingReviews"));
    m_reviews->setHorizontalHeaderLabels({QStringLiteral("待确认录音"), QStringLiteral("异常记录（时间为 WAV 内位置）")});
    m_reviews->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_reviews->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    m_reviews->verticalHeader()->hide();
    m_reviews->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_reviews->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Single selection: the review buttons act on the current row only.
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
    // Built without a parent; adding it to the card's layout reparents it. It gets its own copy of
    // the runtime config.
    m_highNotesPanel = new HighNotesPanel(m_config);
    highNotes->addWidget(m_highNotesPanel);

    // Card 5: the inspection task.
    QVBoxLayout* task = cardOf(page);
    m_taskStatus = ui::text(QStringLiteral("准备就绪"), "taskStatus");
    task->addWidget(m_taskStatus);
    // When the inspection bridge is unavailable at build time, the missing-environment text is
    // shown and the flag is set, so refreshComponents can replace that text once components
    // appear.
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
    // Starts disabled; setFiles and updateControls enable it once there are materials.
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
    // The name and epochs start from the saved settings and are written back when editing
    // finishes.
    m_modelName = new QLineEdit(m_settings.data.trainingModelName);
    m_modelName->setObjectName(QStringLiteral("modelName"));
    m_modelName->setMaxLength(kModelNameLimit);
    trainRow->addWidget(m_modelName, 1);
    trainRow->addWidget(ui::text(QStringLiteral("轮次"), nullptr));
    m_epochs = new QSpinBox;
    m_epochs->setObjectName(QStringLiteral("epochs"));
    // Any count from 1 to 2000 can be entered; the suggestion only proposes 100 to 200 and never
    // sets this box.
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
    connect(m_filesTable, &QTableWidget::customContextMenuRequested, this, &TrainingPage::showMaterialMenu);
    connect(m_listenReview, &QPushButton::clicked, this, [this] { listenRecording(currentReviewPath()); });
    connect(m_acceptReview, &QPushButton::clicked, this, [this] { acceptRecording(currentReviewPath()); });
    connect(m_reviews, &QTableWidget::itemSelectionChanged, this, &TrainingPage::updateControls);
    connect(m_reviews, &QTableWidget::customContextMenuRequested, this, &TrainingPage::showReviewMenu);
    // Panel busy changes go through emitBusy, so the page's controls and busy signal follow the
    // panel's tasks too.
    connect(m_highNotesPanel, &HighNotesPanel::busyChanged, this, &TrainingPage::emitBusy);
    // A finished component install lets the page recheck whether its own task environment became
    // available.
    connect(m_highNotesPanel, &HighNotesPanel::componentsChanged, this, &TrainingPage::refreshComponents);
    connect(m_highNotesPanel, &HighNotesPanel::eventRecorded, this, &TrainingPage::eventRecorded);
    // Accepted high-notes samples join the list through addAcceptedSample, which applies the
    // page's own checks.
    connect(m_highNotesPanel, &HighNotesPanel::sampleAccepted, this, &TrainingPage::addAcceptedSample);
    connect(m_openRecordingDirectory, &QPushButton::clicked, this, &TrainingPage::openRecordingsFolder);
    connect(m_openModelDirectory, &QPushButton::clicked, this, &TrainingPage::openModelFolder);
    // Inspection and training each have their own snapshot and completion handlers; both share
    // emitBusy.
    connect(&m_inspectionBridge, &TaskBridge::snapshotChanged, this, &TrainingPage::showSnapshot);
    connect(&m_inspectionBridge, &TaskBridge::completed, this, &TrainingPage::showResult);
    connect(&m_inspectionBridge, &TaskBridge::busyChanged, this, &TrainingPage::emitBusy);
    connect(&m_trainingBridge, &TaskBridge::busyChanged, this, &TrainingPage::emitBusy);
    connect(&m_trainingBridge, &TaskBridge::snapshotChanged, this, &TrainingPage::showTrainingProgress);
    connect(&m_trainingBridge, &TaskBridge::completed, this, &TrainingPage::showTrainingResult);
    connect(m_startTraining, &QPushButton::clicked, this, &TrainingPage::startTraining);
    connect(m_importFolder, &QPushButton::clicked, this, &TrainingPage::chooseMaterialFolder);
    // Settings are saved once when editing finishes, not on each keystroke.
    connect(m_modelName, &QLineEdit::editingFinished, this, [this] {
        m_settings.data.trainingModelName = m_modelName->text();
        m_settings.save();
    });
    connect(m_epochs, &QSpinBox::editingFinished, this, [this] {
        m_settings.data.trainingEpochs = m_epochs->value();
        m_settings.save();
    });
    // Clearing is setFiles with an empty list, which also clears the pass flag and the training
    // texts.
    connect(m_clearFiles, &QPushButton::clicked, this, [this] { setFiles({}); });
    connect(m_startTask, &QPushButton::clicked, this, &TrainingPage::beginInspection);
    connect(m_openRecording, &QPushButton::clicked, this, &TrainingPage::listenLastRecording);
    connect(m_removeRecording, &QPushButton::clicked, this, &TrainingPage::removeLastRecording);
    connect(m_startRecording, &QPushButton::clicked, this, &TrainingPage::toggleRecording);
    connect(m_cancelTask, &QPushButton::clicked, this, &TrainingPage::cancelTasks);
}

bool TrainingPage::busy() const
{
    // True while any of five activities runs; m_recorder is non-null from the start of a take
    // until takeFinished.
    return m_inspectionBridge.busy() || m_trainingBridge.busy() || m_recorder || m_highNotesPanel->generating()
           || m_highNotesPanel->downloading();
}

bool TrainingPage::downloading() const
{
    return m_highNotesPanel && m_highNotesPanel->downloading();
}

void TrainingPage::setRecordingInputFactory(audio::SourceFactory factory)
{
    // Takes effect from the next take; a running recorder keeps the factory it was given.
    m_recordingInput = std::move(factory);
}

void TrainingPage::emitBusy()
{
    // Controls are recomputed before the signal, so listeners see the page already updated.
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

    // The panel tracks its own tasks; it is only told about page work, which locks its controls.
    m_highNotesPanel->setOtherTaskBusy(inspecting || training || recording);

    // While anything is busy, the review and listen buttons are all off.
    if (isBusy) {
        m_acceptReview->setEnabled(false);
        m_listenReview->setEnabled(false);
        m_openRecording->setEnabled(false);
    } else {
        const bool current = m_reviews->currentRow() >= 0;
        // Accepting a review needs a selected row and room below the cap; listening needs only the
        // row.
        m_acceptReview->setEnabled(current && n < kMaterialLimit);
        m_listenReview->setEnabled(current);
        // Listening to the last take also needs its file still on disk.
        m_openRecording->setEnabled(!m_lastRecording.isEmpty() && QFileInfo(m_lastRecording).isFile());
    }

    // While recording, the button stays enabled as the stop control; starting needs no other task
    // running and room below the cap.
    m_startRecording->setEnabled(!generating && !downloading && !inspecting && !training
                                 && (recording || n < kMaterialLimit));
    m_startRecording->setText(recording ? QStringLiteral("结束录音") : QStringLiteral("开始录音"));

    // Offered only when the last take is currently one of the materials.
    m_removeRecording->setEnabled(!isBusy && !m_lastRecording.isEmpty() && m_materials.contains(m_lastRecording));
    m_importFolder->setEnabled(!isBusy);
    m_clearFiles->setEnabled(!isBusy && n > 0);

    // Each row's remove button follows the busy state.
    for (int row = 0; row < m_filesTable->rowCount(); ++row)
        if (QWidget* cell = m_filesTable->cellWidget(row, 4))
            cell->setEnabled(!isBusy);

    // Inspection needs an idle page, at least one material and an available bridge.
    m_startTask->setEnabled(!isBusy && n > 0 && m_inspectionBridge.available());
    // Training also needs the pass flag, which only a successful inspection inside the duration
    // gate sets.
    m_startTraining->setEnabled(!isBusy && m_inspectionPassed && m_trainingBridge.available());

    m_epochs->setEnabled(!isBusy);
    m_modelName->setEnabled(!isBusy);

    // Cancel covers inspection and training; its label names training while training runs.
    m_cancelTask->setEnabled(inspecting || training);
    m_cancelTask->setText(training ? QStringLiteral("取消训练") : QStringLiteral("取消检查"));
}

void TrainingPage::refreshComponents()
{
    // Skipped while busy; a later call after the page is idle applies it.
    if (busy())
        return;
    updateControls();
    // The ready text replaces the missing-environment text only the first time the bridge is found
    // available.
    if (m_environmentMissing && m_inspectionBridge.available()) {
        m_environmentMissing = false;
        m_taskStatus->setText(QStringLiteral("准备就绪"));
        m_taskDetail->setText(QStringLiteral("运行环境已就绪，可导入素材或检查已选择的素材。"));
    }
}

void TrainingPage::stopForClose()
{
    // Does nothing when idle. Otherwise every activity is asked to stop without waiting; their
    // completions still arrive through the usual handlers.
    if (!busy())
        return;
    if (m_recorder) {
        emit eventRecorded(QStringLiteral("training.record.stop_requested"),
                           {{QStringLiteral("task_id"), m_recordingTaskId},
                            {QStringLiteral("reason"), QStringLiteral("window_close")}});
        // Only a request; the take ends and reports through takeFinished like a user stop.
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
    // If the last result folder is gone or was never set, the models root is opened instead.
    if (!QFileInfo(m_modelDirectory).isDir())
        m_modelDirectory = m_modelsRoot;
    platform::openFolder(m_modelDirectory);
}

void TrainingPage::cancelTasks()
{
    // The high-notes panel is cancelled too, although the cancel button's enabling only follows
    // inspection and training.
    m_inspectionBridge.cancel();
    m_trainingBridge.cancel();
    m_highNotesPanel->cancel();
    m_cancelTask->setEnabled(false);
    m_taskStatus->setText(QStringLiteral("正在取消"));
    emit eventRecorded(QStringLiteral("task.cancel_requested"), {});
}

void TrainingPage::setFiles(const QStringList& paths)
{
    if (busy())
        return;
    // A list over the cap is refused whole and the current materials stay. For example,
    // addAcceptedSample at 128 materials ends here.
    if (paths.size() > kMaterialLimit) {
        m_taskStatus->setText(QStringLiteral("一次最多选择 128 个文件"));
        return;
    }
    QStringList kept;
    bool skipped = false;
    for (const QString& path : paths) {
        // Takes that still need review are held back from the materials.
        if (!recordingNeedsReview(path)) {
            kept.append(path);
            continue;
        }
        skipped = true;
        // A held-back take that had been dismissed is put back on the review list, so
        // refreshRecordingReviews shows it again.
        if (recordingReview(path).value(QStringLiteral("dismissed")).toBool(false))
            dismissRecordingReview(path, false);
    }
    if (skipped) {
        // Runs again with the kept paths only, so the steps below apply once to the filtered list.
        setFiles(kept);
        m_recordingStatus->setText(QStringLiteral("已跳过待确认录音：请先回听并认可，再加入训练素材。"));
        refreshRecordingReviews();
        return;
    }

    // The list is replaced whole. The panel gets the same list, but ignores it while one of its
    // tasks runs.
    m_materials = paths;
    m_highNotesPanel->setSources(m_materials);
    // Rows are rebuilt from scratch; earlier durations and results are dropped along with the pass
    // flag below.
    m_filesTable->setRowCount(int(paths.size()));
    for (int row = 0; row < paths.size(); ++row) {
        const QString& path = paths[row];
        const QString name = QFileInfo(path).fileName();
        m_filesTable->setItem(row, 0, new QTableWidgetItem(name));
        m_filesTable->setItem(row, 1, new QTableWidgetItem(QStringLiteral("—")));
        m_filesTable->setItem(row, 2, new QTableWidgetItem(formatOf(path)));
        m_filesTable->setItem(row, 3, new QTableWidgetItem(QStringLiteral("未检查")));
        auto* cell = new QWidget;
        auto* cellLayout = new QHBoxLayout(cell);
        cellLayout->setContentsMargins(0, 0, 0, 0);
        QPushButton* remove = button(QStringLiteral("剔除"), "removeTrainingMaterial");
        remove->setProperty("compactTableAction", true);
        remove->setToolTip(QStringLiteral("仅从当前训练素材列表剔除，保留原文件；剔除后需重新检查。"));
        remove->setAccessibleName(QStringLiteral("剔除素材 %1").arg(name));
        cellLayout->addWidget(remove, 0, Qt::AlignCenter);
        // The button captures the path, not the row, so it still removes the right file after the
        // list changes.
        connect(remove, &QPushButton::clicked, this, [this, path] { removeMaterial(path); });
        m_filesTable->setCellWidget(row, 4, cell);
    }
    m_summary->setText(QStringLiteral("已选择 %1 个文件 · 素材不会上传或被改写").arg(paths.size()));
    const bool available = m_inspectionBridge.available();
    // Set directly here, then recomputed with the busy state and other rules by updateControls at
    // the end.
    m_startTask->setEnabled(!paths.isEmpty() && available);
    m_clearFiles->setEnabled(!paths.isEmpty());
    m_taskStatus->setText(QStringLiteral("准备就绪"));
    // Availability is checked again on every list change, so the detail text matches the current
    // environment.
    m_environmentMissing = !available;
    m_taskDetail->setText(available ? QStringLiteral("当前只检查音频结构、静音、重复和削波，不判断音色质量；MP3／M4A（AAC）为有损格式，"
                                                     "训练效果可能低于 WAV。")
                                    : QStringLiteral("缺少训练环境，请到设置 → 功能组件安装后重试。"));
    // Any change to the list voids the last inspection, so training waits for a new one.
    m_inspectionPassed = false;
    m_startTraining->setEnabled(false);
    resetTrainingTexts();
    updateControls();
}

void TrainingPage::resetTrainingTexts()
{
    m_recommendedEpochs->setText(kEpochsBeforeInspection);
    m_trainStatus->setText(QStringLiteral("素材尚未通过检查，暂不能开始训练。"));
}

void TrainingPage::chooseMaterialFolder()
{
    if (busy())
        return;
    // The dialog starts at the last folder used.
    const QString folder = ui::existingFolder(this, QStringLiteral("选择训练素材文件夹（包含子文件夹）"),
                                              m_settings.data.trainingMaterialsDir);
    if (folder.isEmpty())
        return;
    // The folder is saved even when the import finds nothing.
    importMaterialsFrom(folder);
    m_settings.data.trainingMaterialsDir = folder;
    m_settings.save();
}

void TrainingPage::importMaterialsFrom(const QString& folder)
{
    if (busy())
        return;
    if (!QFileInfo(folder).isDir()) {
        m_taskStatus->setText(QStringLiteral("文件夹不可用"));
        m_taskDetail->setText(QStringLiteral("请选择包含训练素材的文件夹。"));
        return;
    }
    QStringList found;
    bool capped = false;
    int entries = 0;
    // Walks every subfolder. Symbolic links are left out, and so are the "." and ".." entries.
    QDirIterator it(folder, QDir::AllEntries | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // Every visited entry counts, folders included; the 20001st entry stops the scan and sets
        // the capped flag.
        if (++entries > kScanBudget) {
            capped = true;
            break;
        }
        const QFileInfo info = it.fileInfo();
        if (!info.isFile())
            continue;
        const QString suffix = info.suffix();
        // The suffix match ignores case, so "Take.WAV" and "a.M4a" are collected.
        if (suffix.compare(QLatin1String("wav"), Qt::CaseInsensitive) == 0
            || suffix.compare(QLatin1String("mp3"), Qt::CaseInsensitive) == 0
            || suffix.compare(QLatin1String("m4a"), Qt::CaseInsensitive) == 0)
            found.append(info.filePath());
    }
    // Sorting before the cut keeps the first 128 by name, whatever order the scan used.
    found.sort(Qt::CaseInsensitive);
    const qsizetype total = found.size();
    const QStringList kept = found.mid(0, kMaterialLimit);
    // The event reports how many were kept and whether the cap or the scan budget cut the import.
    emit eventRecorded(QStringLiteral("training.materials_imported"),
                       {{QStringLiteral("imported"), int(kept.size())},
                        {QStringLiteral("over_limit"), total > kMaterialLimit},
                        {QStringLiteral("scan_capped"), capped}});
    // With nothing found, the current materials stay untouched.
    if (kept.isEmpty()) {
        m_taskStatus->setText(QStringLiteral("未发现音频素材"));
        m_taskDetail->setText(capped ? QStringLiteral("文件夹条目过多，未完成扫描；请选择只包含干声素材的文件夹。")
                                     : QStringLiteral("所选文件夹及子文件夹中没有 WAV、MP3 或 M4A 文件。"));
        return;
    }
    // setFiles can still hold back takes that need review, so fewer than found may remain.
    setFiles(kept);
    // Replaces the detail text setFiles wrote. The over-cap message wins over the scan-budget one.
    if (total > kMaterialLimit)
        m_taskDetail->setText(QStringLiteral("文件夹内音频超过 128 个上限，已按名称顺序导入前 128 个。"));
    else if (capped)
        m_taskDetail->setText(QStringLiteral("文件夹条目超过扫描上限，已导入扫描到的音频；请选择更小的素材文件夹。"));
}

void TrainingPage::removeMaterial(const QString& path)
{
    if (busy())
        return;
    QStringList remaining = m_materials;
    // removeAll returns 0 when the path is not a material, so nothing changes.
    if (remaining.removeAll(path) == 0)
        return;
    // Worked out before setFiles, which rewrites the status texts.
    const bool lastTake = !m_lastRecording.isEmpty() && path == m_lastRecording;
    setFiles(remaining);
    // Replaces setFiles' detail text with the removal message.
    m_taskDetail->setText(remaining.isEmpty()
                              ? QStringLiteral("已剔除全部素材，原文件保留；请重新导入或录制素材。")
                              : QStringLiteral("已剔除所选素材，原文件保留；请重新检查剩余素材后训练。"));
    if (lastTake)
        m_recordingStatus->setText(QStringLiteral("上次录音已从当前训练素材移除；本地 WAV 文件仍保留，可回听。"));
    emit eventRecorded(QStringLiteral("training.material_removed"),
                       {{QStringLiteral("remaining"), int(m_materials.size())}});
}

void TrainingPage::showMaterialMenu(const QPoint& position)
{
    const QModelIndex index = m_filesTable->indexAt(position);
    if (!index.isValid())
        return;
    const int row = index.row();
    // Rows follow m_materials by index; the path is fixed now, so the action keeps acting on it.
    const QString path = row < m_materials.size() ? m_materials[row] : QString();
    m_filesTable->selectRow(row);
    auto* menu = new QMenu(m_filesTable);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* remove = menu->addAction(QStringLiteral("剔除"));
    // Enabled state is taken when the menu opens; removeMaterial checks busy again when triggered.
    remove->setEnabled(!busy());
    connect(remove, &QAction::triggered, this, [this, path] { removeMaterial(path); });
    menu->popup(m_filesTable->viewport()->mapToGlobal(position));
}

void TrainingPage::addAcceptedSample(const QString& path)
{
    // Ignored while anything runs, or when the path is already a material, so a sample is never
    // listed twice.
    if (m_inspectionBridge.busy() || m_trainingBridge.busy() || m_recorder || m_highNotesPanel->generating()
        || m_highNotesPanel->downloading() || m_materials.contains(path))
        return;
    setFiles(m_materials + QStringList{path});
}

void TrainingPage::beginInspection()
{
    // All rows show waiting first; showResult later writes each row's outcome.
    for (int row = 0; row < m_filesTable->rowCount(); ++row)
        m_filesTable->setItem(row, 3, new QTableWidgetItem(QStringLiteral("等待检查")));
    m_taskStatus->setText(QStringLiteral("准备检查"));
    // The pass flag clears at the start, so training stays locked until this inspection succeeds.
    m_inspectionPassed = false;
    m_startTraining->setEnabled(false);
    m_recommendedEpochs->setText(QStringLiteral("正在检查素材时长。"));
    m_trainStatus->setText(QStringLiteral("正在检查素材，检查通过后可开始训练。"));
    emit eventRecorded(QStringLiteral("task.requested"), {{QStringLiteral("input_count"), int(m_materials.size())}});
    // Inspection gets the current list and no options; the button is enabled only while the page
    // is idle.
    m_inspectionBridge.start(m_materials, {});
}

void TrainingPage::showSnapshot(const QJsonObject& snapshot)
{
    m_taskStatus->setText(stateLabel(stringOf(snapshot, "state")));
    m_taskDetail->setText(stageLabel(stringOf(snapshot, "stage")) + QStringLiteral(" · 素材检查在本机 CPU 运行"));
    // Event fields are null when the host sent no task id or stage.
    emit eventRecorded(QStringLiteral("task.stage"), {{QStringLiteral("task_id"), fieldOf(snapshot, "task_id")},
                                                      {QStringLiteral("stage"), fieldOf(snapshot, "stage")}});
}

void TrainingPage::showResult(const QJsonObject& snapshot, const QJsonObject& report)
{
    const QString state = stringOf(snapshot, "state");
    m_taskStatus->setText(stateLabel(state));
    if (state != QLatin1String("succeeded")) {
        const bool cancelled = state == QLatin1String("cancelled");
        for (int row = 0; row < m_filesTable->rowCount(); ++row)
            m_filesTable->setItem(row, 3, new QTableWidgetItem(cancelled ? QStringLiteral("已取消") : QStringLiteral("未完成")));
        QString message = ui::taskError(snapshot);
        const QJsonValue fileIndex = snapshot.value(QStringLiteral("file_index"));
        // "file_index" names the failing material only if it is a whole number inside the list.
        // For example, 2.0 marks row 2, while 2.5, -1 or 130 are ignored.
        if (fileIndex.isDouble()) {
            const double index = fileIndex.toDouble();
            if (index >= 0 && index < double(m_materials.size()) && index == std::floor(index)) {
                const int row = int(index);
                if (row < m_filesTable->rowCount())
                    m_filesTable->setItem(row, 3, new QTableWidgetItem(QStringLiteral("需要检查")));
                // The failing file's name is put before the task error.
                message = QFileInfo(m_materials[row]).fileName() + QStringLiteral("：") + message;
            }
        }
        m_taskDetail->setText(message + QLatin1Char('\n') + stageLabel(stringOf(snapshot, "stage")));
        m_inspectionPassed = false;
        m_startTraining->setEnabled(false);
        m_recommendedEpochs->setText(kEpochsBeforeInspection);
        m_trainStatus->setText(cancelled ? QStringLiteral("检查已取消，暂不能开始训练。")
                                         : QStringLiteral("素材未通过检查，暂不能开始训练。"));
    } else {
        // Results are matched to rows by position; rows past either length keep their earlier
        // texts.
        const QJsonArray files = report.value(QStringLiteral("files")).toArray();
        for (int i = 0; i < files.size() && i < m_filesTable->rowCount(); ++i) {
            const QJsonObject f = files[i].toObject();
            m_filesTable->setItem(
                i, 1, new QTableWidgetItem(QString::number(f.value(QStringLiteral("duration_seconds")).toDouble(), 'f', 2)
                                           + QStringLiteral(" s")));
            const qint64 rate = whole(f.value(QStringLiteral("sample_rate")));
            const qint64 channels = whole(f.value(QStringLiteral("channels")));
            // Lossy files show their suffix in place of a bit depth. Otherwise "sample_width", in
            // bytes, is multiplied by 8: 2 gives 16 bits.
            const QString format =
                f.value(QStringLiteral("lossy")).toBool(false)
                    ? QStringLiteral("%1 Hz / %2 有损 / %3 声道")
                          .arg(rate)
                          .arg(i < m_materials.size() ? QFileInfo(m_materials[i]).suffix().toUpper() : QString())
                          .arg(channels)
                    : QStringLiteral("%1 Hz / %2 位 / %3 声道")
                          .arg(rate)
                          .arg(whole(f.value(QStringLiteral("sample_width"))) * 8)
                          .arg(channels);
            m_filesTable->setItem(i, 2, new QTableWidgetItem(format));
            QStringList warnings;
            // Any warning other than LOSSY_FORMAT is shown as clipping.
            for (const QJsonValue& warning : f.value(QStringLiteral("warnings")).toArray())
                warnings << (warning.toString() == QLatin1String("LOSSY_FORMAT") ? QStringLiteral("有损格式")
                                                                                 : QStringLiteral("存在削波"));
            m_filesTable->setItem(i, 3, new QTableWidgetItem(warnings.isEmpty() ? QStringLiteral("检查通过")
                                                                                 : warnings.join(QStringLiteral("、"))));
        }
        // The gate uses the report's total, not a sum of the per-file durations.
        const double total = report.value(QStringLiteral("total_duration_seconds")).toDouble();
        m_taskDetail->setText(QStringLiteral("%1 个素材，共 %2 秒。检查完成，不代表已完成音色训练。")
                                  .arg(files.size())
                                  .arg(QString::number(total, 'f', 2)));
        // Only a total inside the gate sets the pass flag and shows a suggestion.
        if (total > kGateMinimumSeconds && total <= kGateMaximumSeconds) {
            m_inspectionPassed = true;
            m_startTraining->setEnabled(m_trainingBridge.available());
            // The suggestion is only text; the epochs box keeps its value.
            const EpochSuggestion suggestion = suggestEpochs(files);
            m_recommendedEpochs->setText(
                QStringLiteral("按约 3 万训练步估算：%1 轮（约 %2 个片段）。仅供估算训练量，可自行调整；音色效果以试听为准。")
                    .arg(suggestion.epochs)
                    .arg(suggestion.segments));
            m_trainStatus->setText(QStringLiteral("素材已通过检查，可设置轮次后开始训练。"));
        } else if (total > kGateMaximumSeconds) {
            m_inspectionPassed = false;
            m_startTraining->setEnabled(false);
            m_recommendedEpochs->setText(QStringLiteral("素材总时长超过 18 分钟，请删减后重新检查。"));
            m_trainStatus->setText(QStringLiteral("素材总时长超限：最多 18 分钟，暂不能开始训练。"));
        } else {
            m_inspectionPassed = false;
            m_startTraining->setEnabled(false);
            m_recommendedEpochs->setText(QStringLiteral("素材总时长须超过 8 分钟，达到门槛后显示建议轮次。"));
            m_trainStatus->setText(QStringLiteral("素材总时长不足：须超过 8 分钟才能开始训练。"));
        }
    }
    // Added after whatever outcome text, whenever the host reports a non-empty diagnostic error.
    const QJsonValue diagnostic = snapshot.value(QStringLiteral("diagnostic_error"));
    if (diagnostic.isString() && !diagnostic.toString().isEmpty())
        m_taskDetail->setText(m_taskDetail->text() + QStringLiteral("\n部分日志未能写入，请检查数据目录权限。"));
    emit eventRecorded(QStringLiteral("task.finished"), {{QStringLiteral("task_id"), fieldOf(snapshot, "task_id")},
                                                         {QStringLiteral("state"), state},
                                                         {QStringLiteral("error_code"), fieldOf(snapshot, "error_code")}});
}

void TrainingPage::startTraining()
{
    // A pass flag is required, so training always uses the list of the last successful inspection.
    if (busy() || !m_inspectionPassed)
        return;
    // Name and epochs come straight from the fields, even if editing has not finished.
    m_trainingBridge.start(m_materials,
                           {{QStringLiteral("name"), m_modelName->text()}, {QStringLiteral("epochs"), m_epochs->value()}});
}

void TrainingPage::showTrainingProgress(const QJsonObject& snapshot)
{
    const QString device = stringOf(snapshot, "actual_backend");
    // The backend is shown upper-cased; before the host reports one, a pending text is shown.
    QString status = (device.isEmpty() ? QStringLiteral("训练设备待确认") : device.toUpper()) + QStringLiteral(" · ")
                     + ui::studioStage(stringOf(snapshot, "stage"));
    const QJsonObject detail = snapshot.value(QStringLiteral("detail")).toObject();
    const qint64 total = whole(detail.value(QStringLiteral("total_steps")));
    // Step counts appear only once "total_steps" is a positive number.
    if (total > 0)
        status += QStringLiteral(" · %1 / %2 步").arg(whole(detail.value(QStringLiteral("step")))).arg(total);
    m_trainStatus->setText(status);
    emit eventRecorded(QStringLiteral("training.stage"), snapshot);
}

void TrainingPage::showTrainingResult(const QJsonObject& snapshot, const QJsonObject& report)
{
    const QString state = stringOf(snapshot, "state");
    if (state == QLatin1String("succeeded")) {
        // If "result_dir" is missing this is empty, and openModelFolder falls back to the models
        // root.
        m_modelDirectory = stringOf(report, "result_dir");
        m_trainStatus->setText(
            QStringLiteral("已训练 %1 步，模型导出与重新加载通过。音色效果待试听；可到人声转换页使用。")
                .arg(whole(report.value(QStringLiteral("steps")))));
    } else if (state == QLatin1String("cancelled")) {
        m_trainStatus->setText(QStringLiteral("已取消训练。"));
    } else {
        m_trainStatus->setText(QStringLiteral("训练失败 · ") + ui::studioStage(stringOf(snapshot, "stage")) + QStringLiteral("： ")
                               + ui::taskError(snapshot));
    }
    emit eventRecorded(QStringLiteral("training.finished"), snapshot);
}

void TrainingPage::toggleRecording()
{
    if (m_recorder) {
        emit eventRecorded(QStringLiteral("training.record.stop_requested"),
                           {{QStringLiteral("task_id"), m_recordingTaskId},
                            {QStringLiteral("reason"), QStringLiteral("user_stop")}});
        // Only a request; the button stays disabled until takeFinished runs updateControls.
        m_recorder->stopRequested.exchange(true);
        m_startRecording->setEnabled(false);
        m_recordingStatus->setText(QStringLiteral("正在结束录音并保存 WAV…"));
        return;
    }
    // The cap check counts only current materials, not takes waiting for review.
    if (busy() || m_materials.size() >= kMaterialLimit) {
        m_recordingStatus->setText(QStringLiteral("当前任务未结束，或素材已达 128 个上限。"));
        return;
    }
    const UserSettings::DeviceChoice device = m_settings.data.input;
    if (device.id.isEmpty()) {
        m_recordingStatus->setText(QStringLiteral("请先到设置页选择麦克风输入设备。"));
        return;
    }
    // Starts at -10, so the first progress report, at second 0, is logged.
    m_lastLoggedSecond = -10;
    // Each take gets a new id. The progress callback captures it, so calls from an earlier take
    // are ignored.
    m_recordingTaskId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    emit eventRecorded(QStringLiteral("training.record.requested"),
                       {{QStringLiteral("stage"), QStringLiteral("open")},
                        {QStringLiteral("task_id"), m_recordingTaskId},
                        {QStringLiteral("device_id_sha256"), detail::hashDevice(device.id)}});
    const QString taskId = m_recordingTaskId;
    const QString deviceName = device.name;
    auto* recorder = new TrainingRecorder(
        m_recordingsDirectory, device.id.toStdWString(), this,
        [this, taskId, deviceName](int seconds, int peakDb, bool clipped) {
            showTakeProgress(taskId, deviceName, seconds, peakDb, clipped);
        },
        m_recordingInput, {});
    m_recorder = recorder;
    // The recorder pointer is captured, so takeFinished can tell whether the finishing thread is
    // still the current take.
    connect(recorder, &QThread::finished, this, [this, recorder] { takeFinished(recorder); });
    recorder->start();
    m_recordingStatus->setText(QStringLiteral("正在打开麦克风…"));
    updateControls();
    // Busy changes here come from the recorder, not a bridge, so the page emits it itself.
    emit busyChanged(busy());
}

void TrainingPage::showTakeProgress(const QString& taskId, const QString& deviceName, int seconds, int peakDb,
                                    bool clipped)
{
    // Progress is ignored with no recorder, for another take, or after a stop request has disabled
    // the button.
    if (!m_recorder || taskId != m_recordingTaskId || !m_startRecording->isEnabled())
        return;
    // Logged at most every 10 s: with reports each second, seconds 0, 10, 20 are logged.
    if (seconds - m_lastLoggedSecond >= 10) {
        m_lastLoggedSecond = seconds;
        emit eventRecorded(QStringLiteral("training.record.progress"),
                           {{QStringLiteral("task_id"), taskId},
                            {QStringLiteral("stage"), QStringLiteral("capture")},
                            {QStringLiteral("seconds"), seconds},
                            {QStringLiteral("clipped"), clipped}});
    }
    m_recordingStatus->setText(QStringLiteral("录音中 %1 / 600 秒 · %2 · 峰值 %3 dBFS%4")
                                   .arg(seconds)
                                   .arg(deviceName)
                                   .arg(peakDb)
                                   .arg(clipped ? QStringLiteral(" · 检测到削波，请降低输入音量") : QString()));
}

void TrainingPage::takeFinished(TrainingRecorder* recorder)
{
    // The result is copied before the recorder is handed to deleteLater.
    const TrainingRecorder::Result result = recorder->result;
    // m_recorder is cleared only when this recorder is still the current one.
    if (m_recorder == recorder)
        m_recorder = nullptr;
    recorder->deleteLater();

    // The recorder's details go into the event with the page's task id added.
    QJsonObject fields = result.details;
    fields.insert(QStringLiteral("task_id"), m_recordingTaskId);
    // A non-empty message means the take failed. Nothing is added, and m_lastRecording keeps the
    // previous take.
    if (!result.message.isEmpty()) {
        m_recordingStatus->setText(QStringLiteral("录音失败 · ") + recordingStageLabel(result.stage) + QStringLiteral(" · ")
                                   + result.message);
        emit eventRecorded(QStringLiteral("training.record.failed"), fields);
    } else if (result.needsReview) {
        m_lastRecording = result.path;
        refreshRecordingReviews();
        m_recordingStatus->setText(
            QStringLiteral("已保留 %1 秒，待确认 · %2。请在下方回听，认可后再加入训练素材。%3")
                .arg(QString::number(result.seconds, 'f', 2), result.warning,
                     result.clipped ? QStringLiteral(" 检测到削波，建议降低输入音量后重录。") : QString()));
        emit eventRecorded(QStringLiteral("training.record.review_required"), fields);
    } else {
        m_lastRecording = result.path;
        // A clean take joins the list; m_recorder is already null, so setFiles' busy check passes
        // unless other work runs.
        setFiles(m_materials + QStringList{result.path});
        const QString clip = result.clipped ? QStringLiteral(" · 检测到削波，建议重录") : QString();
        // A take cut at the duration limit gets its own message; other stops report length and
        // format.
        if (fields.value(QStringLiteral("stop_reason")).toString() == QLatin1String("duration_limit"))
            m_recordingStatus->setText(
                QStringLiteral("达到 600 秒上限，录音已自动结束；保存的 WAV 时长小于 600 秒%1。请回听并检查素材。").arg(clip));
        else
            m_recordingStatus->setText(QStringLiteral("已保存 %1 秒 · %2 Hz / %3 声道 WAV%4。请回听并检查素材。")
                                           .arg(QString::number(result.seconds, 'f', 1))
                                           .arg(result.rate)
                                           .arg(result.channels)
                                           .arg(clip));
        emit eventRecorded(QStringLiteral("training.record.saved"), fields);
    }
    updateControls();
    emit busyChanged(busy());
}

void TrainingPage::listenLastRecording()
{
    // The file may have been removed after recording, so it is checked before opening.
    if (m_lastRecording.isEmpty() || !QFileInfo(m_lastRecording).isFile()) {
        m_recordingStatus->setText(QStringLiteral("录音文件已不存在，请重新录制。"));
        return;
    }
    if (!platform::openPath(m_lastRecording))
        m_recordingStatus->setText(QStringLiteral("无法打开系统播放器；可到本机录音目录手动回听。"));
}

void TrainingPage::openRecordingsFolder()
{
    const bool opened = platform::openFolder(m_recordingsDirectory);
    if (!opened)
        m_recordingStatus->setText(QStringLiteral("无法打开录音目录，请检查目录权限后重试。"));
    emit eventRecorded(QStringLiteral("training.record.open_directory"), {{QStringLiteral("opened"), opened}});
}

void TrainingPage::removeLastRecording()
{
    // Only removes the take from the list; the WAV file stays on disk.
    if (busy() || m_lastRecording.isEmpty())
        return;
    QStringList remaining = m_materials;
    if (remaining.removeAll(m_lastRecording) == 0)
        return;
    setFiles(remaining);
    m_recordingStatus->setText(QStringLiteral("上次录音已从当前训练素材移除；本地 WAV 文件仍保留，可回听。"));
}

QString TrainingPage::currentReviewPath() const
{
    const int row = m_reviews->currentRow();
    const QTableWidgetItem* item = row >= 0 ? m_reviews->item(row, 0) : nullptr;
    // Returns empty with no current row, and listen and accept then return at once.
    return item ? item->data(Qt::UserRole).toString() : QString();
}

void TrainingPage::refreshRecordingReviews()
{
    // Blocks selection signals during the rebuild, so updateControls runs once at the end rather
    // than per row.
    const QSignalBlocker blocker(m_reviews);
    m_reviews->setRowCount(0);
    // Matches the pending-take name pattern; QDir::Time sorts newest first, so the cap keeps the
    // newest takes.
    const QFileInfoList takes = QDir(m_recordingsDirectory)
                                    .entryInfoList({QStringLiteral("待确认-*.wav")}, QDir::Files, QDir::Time);
    for (const QFileInfo& take : takes) {
        if (m_reviews->rowCount() >= kMaterialLimit)
            break;
        const QString path = take.absoluteFilePath();
        // Takes no longer needing review, such as accepted ones, are left out even though the file
        // remains.
        if (!recordingNeedsReview(path))
            continue;
        const QJsonObject review = recordingReview(path);
        // Dismissed takes stay on disk but off this list, until setFiles puts them back.
        if (review.value(QStringLiteral("dismissed")).toBool(false))
            continue;
        QStringList points;
        for (const QJsonValue& value : review.value(QStringLiteral("anomalies")).toArray()) {
            const QJsonObject anomaly = value.toObject();
            points << QStringLiteral("%1 秒（%2）")
                          .arg(QString::number(anomaly.value(QStringLiteral("audio_seconds")).toDouble(), 'f', 2),
                               anomalyLabel(anomaly.value(QStringLiteral("kind")).toString()));
        }
        // An empty review record is shown as missing or damaged; the row still appears so the take
        // can be found.
        QString summary = review.isEmpty()
                              ? QStringLiteral("确认记录缺失或损坏，请重新录制；文件保留")
                              : QStringLiteral("不连续 %1 次%2 · %3")
                                    .arg(whole(review.value(QStringLiteral("discontinuities"))))
                                    .arg(review.value(QStringLiteral("clipped")).toBool(false) ? QStringLiteral("，有削波")
                                                                                                : QString())
                                    .arg(review.value(QStringLiteral("warning")).toString());
        QString tooltip = summary + QLatin1Char('\n') + points.join(QStringLiteral("、"));
        // The truncation note is added when the record flags that its anomaly list was cut.
        if (review.value(QStringLiteral("anomalies_truncated")).toBool(false))
            tooltip += QStringLiteral("\n仅列出前 256 个时间点");
        // The cell shows up to three time points and ends with an ellipsis beyond that; the
        // tooltip lists them all.
        if (!points.isEmpty())
            summary += QStringLiteral(" · ")
                       + (points.size() <= 3 ? points.join(QStringLiteral("、"))
                                             : points.mid(0, 3).join(QStringLiteral("、")) + QStringLiteral("…（悬停查看）"));
        const int row = m_reviews->rowCount();
        m_reviews->insertRow(row);
        auto* when = new QTableWidgetItem(
            take.lastModified().toString(QStringLiteral("MM-dd hh:mm:ss"))
            + QStringLiteral(" · %1 秒").arg(QString::number(review.value(QStringLiteral("seconds")).toDouble(), 'f', 2)));
        when->setData(Qt::UserRole, path);
        when->setToolTip(take.fileName());
        m_reviews->setItem(row, 0, when);
        auto* notes = new QTableWidgetItem(summary);
        notes->setToolTip(tooltip);
        m_reviews->setItem(row, 1, notes);
    }
    // The newest row is selected, and updateControls runs because the blocker suppressed the
    // selection signal.
    if (m_reviews->rowCount() > 0)
        m_reviews->selectRow(0);
    updateControls();
}

void TrainingPage::showReviewMenu(const QPoint& position)
{
    const QModelIndex index = m_reviews->indexAt(position);
    if (!index.isValid())
        return;
    const QTableWidgetItem* item = m_reviews->item(index.row(), 0);
    const QString path = item ? item->data(Qt::UserRole).toString() : QString();
    const bool isBusy = busy();
    auto* menu = new QMenu(m_reviews);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* listen = menu->addAction(QStringLiteral("回听这段录音"));
    listen->setEnabled(!isBusy);
    connect(listen, &QAction::triggered, this, [this, path] { listenRecording(path); });
    QAction* accept = menu->addAction(QStringLiteral("已回听，认可并加入素材"));
    // Listen, accept and dismiss follow busy and the cap when the menu opens; opening the folder
    // is always allowed.
    accept->setEnabled(!isBusy && m_materials.size() < kMaterialLimit);
    connect(accept, &QAction::triggered, this, [this, path] { acceptRecording(path); });
    QAction* folder = menu->addAction(QStringLiteral("打开所在目录"));
    connect(folder, &QAction::triggered, this, [this, path] {
        if (!platform::openPath(QFileInfo(path).absolutePath()))
            m_recordingStatus->setText(QStringLiteral("无法打开录音目录，请检查目录权限。"));
    });
    QAction* dismiss = menu->addAction(QStringLiteral("移出待确认列表（保留文件）"));
    dismiss->setEnabled(!isBusy);
    connect(dismiss, &QAction::triggered, this, [this, path] { dismissRecording(path); });
    menu->popup(m_reviews->viewport()->mapToGlobal(position));
}

void TrainingPage::dismissRecording(const QString& path)
{
    if (busy())
        return;
    // If the dismissal cannot be stored, the list and the take's review state stay as they were.
    if (!dismissRecordingReview(path, true)) {
        m_recordingStatus->setText(QStringLiteral("未能移出列表，录音与待确认状态保留。"));
        return;
    }
    refreshRecordingReviews();
    m_recordingStatus->setText(
        QStringLiteral("已移出待确认列表，WAV 与异常记录仍保留；以后可导入该录音目录重新回听确认。"));
    emit eventRecorded(QStringLiteral("training.record.review_dismissed"),
                       {{QStringLiteral("recording_id"), recordingIdOf(path)}});
}

void TrainingPage::listenRecording(const QString& path)
{
    if (busy() || path.isEmpty())
        return;
    // openPath is called only for an existing file; the event records whether the player opened.
    const bool opened = QFileInfo(path).isFile() && platform::openPath(path);
    if (!opened)
        m_recordingStatus->setText(QStringLiteral("无法打开录音，请检查文件或到录音目录手动回听。"));
    emit eventRecorded(QStringLiteral("training.record.review_listen"),
                       {{QStringLiteral("opened"), opened}, {QStringLiteral("recording_id"), recordingIdOf(path)}});
}

void TrainingPage::acceptRecording(const QString& path)
{
    if (busy() || path.isEmpty() || m_materials.size() >= kMaterialLimit)
        return;
    // Stored before setFiles, which holds back any path for which recordingNeedsReview still
    // holds.
    if (!acceptRecordingReview(path)) {
        m_recordingStatus->setText(QStringLiteral("无法保存认可状态，请检查文件和目录权限；录音仍未加入素材。"));
        return;
    }
    QStringList materials = m_materials;
    // An already listed take is not added twice.
    if (!materials.contains(path))
        materials.append(path);
    setFiles(materials);
    refreshRecordingReviews();
    m_recordingStatus->setText(QStringLiteral("已按你的回听确认加入素材；仍须通过素材检查后才能训练。原始异常记录保留。"));
    // "remaining" is the number of takes left on the rebuilt review list.
    emit eventRecorded(QStringLiteral("training.record.review_accepted"),
                       {{QStringLiteral("remaining"), m_reviews->rowCount()},
                        {QStringLiteral("recording_id"), recordingIdOf(path)}});
}

}  // namespace quillora::desktop
