/*
 * Builds the experiment form (song, target vocal, clip timing, the "cfg" level and a postprocess
 * letter), hands it to the experiment bridge and shows each stage the bridge reports. A second
 * bridge installs the kComponents list one at a time; m_installQueue holds the ids not yet
 * started. active() joins both bridges and that queue, and refresh() derives every control's
 * enabled state from it and from the chosen paths. A succeeded run stores its "result_dir", which
 * the listen and open buttons then use.
 */
#include "studio/experiment_page.h"

#include "platform/open_path.h"
#include "tasks/component_catalog.h"
#include "uikit/file_dialogs.h"
#include "uikit/ui_common.h"
#include "uikit/waiting_label.h"

#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace quillora::desktop {

namespace {

// The ids startInstalls queues, in this order; installNext takes them from the front, so each
// install starts only after the one before it reports success.
const QStringList kComponents{QStringLiteral("separation"), QStringLiteral("studio"), QStringLiteral("high-notes")};

// The maximum comes before the minimum in the argument list; for example
// seconds("experimentSeconds", 30, 1, 30) gives a 1.0 to 30.0 range with one decimal, starting at
// 30.0.
QDoubleSpinBox* seconds(const char* objectName, double maximum, double minimum, double value)
{
    auto* box = new QDoubleSpinBox;
    box->setObjectName(QString::fromLatin1(objectName));
    box->setRange(minimum, maximum);
    box->setDecimals(1);
    box->setSuffix(QStringLiteral(" 秒"));
    box->setValue(value);
    return box;
}

QPushButton* button(const QString& text, const char* objectName)
{
    auto* result = new QPushButton(text);
    result->setObjectName(QString::fromLatin1(objectName));
    return result;
}

// Matches a snapshot stage by prefix, in this order; any stage with none of the three prefixes,
// including an empty one, gets the preparing label.
QString stageLabel(const QString& stage)
{
    if (stage.startsWith(QLatin1String("separation")))
        return QStringLiteral("第一步 · 人声分离");
    if (stage.startsWith(QLatin1String("flow")))
        return QStringLiteral("第二／三步 · RMVPE 与 SoulX 换声");
    if (stage.startsWith(QLatin1String("postprocess")))
        return QStringLiteral("第四步 · 后处理与响度校验");
    return QStringLiteral("准备转换");
}

// Missing keys and non-numbers read as 0, and doubles are cut toward zero, so 2.9 shows as 2.
int integerOf(const QJsonValue& value)
{
    return value.isDouble() ? static_cast<int>(value.toDouble()) : 0;
}

}  // namespace

ExperimentPage::ExperimentPage(RuntimeConfig config, QWidget* parent)
    : QWidget(parent)
    , m_config(std::move(config))
    , m_experimentBridge(m_config, this, TaskKind::Experiment)
    , m_installBridge(m_config, this, TaskKind::ComponentInstall)
{
    // The layout is built before refresh() because refresh dereferences every widget pointer it
    // creates.
    setObjectName(QStringLiteral("experimentPage"));
    buildLayout();
    refresh();
}

ExperimentPage::~ExperimentPage() = default;

void ExperimentPage::buildLayout()
{
    QVBoxLayout* page = ui::contents(this);
    page->addWidget(ui::text(QStringLiteral("新版转换 · 受邀研究测试"), "sectionTitle"));
    page->addWidget(ui::text(QStringLiteral("选择同一目标人的真实干声；先测试 1～30 秒片段，30 秒可能需要约 10 分钟。"),
                             "muted"));

    // A file row: the chosen file's name, then the button that picks it.
    const auto fileRow = [page](QLabel*& label, QPushButton*& choose, const QString& text, const char* objectName) {
        auto* row = new QHBoxLayout;
        label = ui::text(QStringLiteral("未选择"), "muted");
        row->addWidget(label, 1);
        choose = button(text, objectName);
        row->addWidget(choose);
        page->addLayout(row);
    };
    fileRow(m_songLabel, m_songButton, QStringLiteral("选择歌曲"), "experimentSong");
    fileRow(m_referenceLabel, m_referenceButton, QStringLiteral("选择目标干声"), "experimentReference");

    auto* timeRow = new QHBoxLayout;
    // Song start is 0 to 360 s, clip length 1 to 30 s (default 30), and reference start 0 to 594
    // s; startRun sends these values as doubles, unrounded.
    m_start = seconds("experimentStart", 360, 0, 0);
    m_seconds = seconds("experimentSeconds", 30, 1, 30);
    m_referenceStart = seconds("experimentReferenceStart", 594, 0, 0);
    timeRow->addWidget(ui::text(QStringLiteral("歌曲起点"), nullptr));
    timeRow->addWidget(m_start);
    timeRow->addWidget(ui::text(QStringLiteral("片段时长"), nullptr));
    timeRow->addWidget(m_seconds);
    timeRow->addWidget(ui::text(QStringLiteral("干声起点（取 6 秒）"), nullptr));
    timeRow->addWidget(m_referenceStart);
    timeRow->addStretch();
    page->addLayout(timeRow);

    auto* guidanceRow = new QHBoxLayout;
    guidanceRow->addWidget(ui::text(QStringLiteral("音色引导强度"), nullptr));
    // Each item's data is the integer that startRun sends as "cfg".
    m_cfg = new QComboBox;
    m_cfg->setObjectName(QStringLiteral("experimentCfg"));
    m_cfg->addItem(QStringLiteral("1 · 本轮舒适度候选"), 1);
    m_cfg->addItem(QStringLiteral("2 · 中间档"), 2);
    m_cfg->addItem(QStringLiteral("3 · 强音色引导"), 3);
    guidanceRow->addWidget(m_cfg, 1);
    page->addLayout(guidanceRow);
    page->addWidget(ui::text(
        QStringLiteral("默认 1 供本轮复测，真人感提升尚未确认。对照时只改此项，保持歌曲、干声起点与后处理一致。"), "muted"));

    // Each item's data is the letter sent as "postprocess"; index 2 makes C the default.
    m_postprocess = new QComboBox;
    m_postprocess->setObjectName(QStringLiteral("experimentPostprocess"));
    m_postprocess->addItem(QStringLiteral("A · 原版（同响度）"), QStringLiteral("A"));
    m_postprocess->addItem(QStringLiteral("B · 去齿音（同响度）"), QStringLiteral("B"));
    m_postprocess->addItem(QStringLiteral("C · 去齿音＋动态频段衰减（同响度）"), QStringLiteral("C"));
    m_postprocess->setCurrentIndex(2);
    page->addWidget(m_postprocess);
    page->addWidget(ui::text(
        QStringLiteral("需歌曲分离环境、CPU 训练与翻唱环境、基础模型（约 3.09 GB）。加载前至少 8 GiB 可用内存、2 GiB 输出空间。"),
        "muted"));

    auto* buttons = new QHBoxLayout;
    m_install = button(QStringLiteral("安装／检查转换组件"), "experimentInstall");
    m_run = button(QStringLiteral("生成转换片段"), "experimentRun");
    m_cancel = button(QStringLiteral("取消"), "experimentCancel");
    buttons->addWidget(m_install);
    buttons->addWidget(m_run);
    buttons->addWidget(m_cancel);
    buttons->addStretch();
    page->addLayout(buttons);

    m_status = ui::text(QStringLiteral("选择歌曲和目标干声后生成。每次保留 A／B／C 对照及中间分轨。"), "experimentStatus");
    page->addWidget(m_status);
    page->addWidget(ui::taskWaitingText(&m_experimentBridge, nullptr));
    page->addWidget(ui::taskWaitingText(&m_installBridge, nullptr));

    auto* results = new QHBoxLayout;
    m_listen = button(QStringLiteral("试听所选版本"), "experimentListen");
    m_open = button(QStringLiteral("打开转换目录"), "experimentOpen");
    results->addWidget(m_listen);
    results->addWidget(m_open);
    results->addStretch();
    page->addLayout(results);
    page->addStretch();

    // chooseFile writes the chosen path through a reference straight into m_songPath or
    // m_referencePath.
    connect(m_songButton, &QPushButton::clicked, this, [this] {
        chooseFile(QStringLiteral("选择歌曲"), QStringLiteral("音频 (*.wav *.mp3 *.flac *.m4a *.ogg)"), m_songPath,
                   m_songLabel);
    });
    connect(m_referenceButton, &QPushButton::clicked, this, [this] {
        chooseFile(QStringLiteral("选择目标人的真实干声"), QStringLiteral("干声 (*.wav *.flac)"), m_referencePath,
                   m_referenceLabel);
    });
    connect(m_run, &QPushButton::clicked, this, &ExperimentPage::startRun);
    connect(m_cancel, &QPushButton::clicked, this, &ExperimentPage::stopForClose);
    connect(m_install, &QPushButton::clicked, this, &ExperimentPage::startInstalls);
    // Both bridges share one busy handler and one snapshot display; the captured bridge pointer
    // tells install snapshots apart from conversion ones.
    for (TaskBridge* bridge : {&m_experimentBridge, &m_installBridge}) {
        connect(bridge, &TaskBridge::busyChanged, this, &ExperimentPage::tasksBusyChanged);
        connect(bridge, &TaskBridge::snapshotChanged, this, [this, bridge](const QJsonObject& snapshot) {
            showSnapshot(snapshot, bridge == &m_installBridge);
        });
    }
    connect(&m_experimentBridge, &TaskBridge::completed, this, &ExperimentPage::experimentFinished);
    connect(&m_installBridge, &TaskBridge::completed, this, &ExperimentPage::installFinished);
    connect(m_open, &QPushButton::clicked, this, [this] { platform::openPath(m_resultDirectory); });
    connect(m_listen, &QPushButton::clicked, this, &ExperimentPage::listen);
}

// The queue counts as well: between two installs neither bridge may be busy, yet the page must
// stay locked until the queue is empty.
bool ExperimentPage::active() const
{
    return m_experimentBridge.busy() || m_installBridge.busy() || !m_installQueue.isEmpty();
}

// While active, every input and action is disabled and only cancel works. When idle, run needs
// both files and an available experiment bridge, install needs a catalog and an available install
// bridge, and listen needs cover.wav to exist as a regular file in the result directory.
void ExperimentPage::refresh()
{
    const bool busy = active();
    for (QWidget* input : {static_cast<QWidget*>(m_songButton), static_cast<QWidget*>(m_referenceButton),
                           static_cast<QWidget*>(m_start), static_cast<QWidget*>(m_seconds),
                           static_cast<QWidget*>(m_referenceStart), static_cast<QWidget*>(m_postprocess),
                           static_cast<QWidget*>(m_cfg)})
        input->setEnabled(!busy);
    const bool available = m_experimentBridge.available();
    m_cancel->setEnabled(busy);
    if (busy) {
        for (QPushButton* action : {m_run, m_install, m_listen, m_open})
            action->setEnabled(false);
    } else {
        m_run->setEnabled(!m_songPath.isEmpty() && !m_referencePath.isEmpty() && available);
        m_install->setEnabled(!m_config.componentsCatalog.isEmpty() && m_installBridge.available());
        m_listen->setEnabled(!m_resultDirectory.isEmpty()
                             && QFileInfo(QDir(m_resultDirectory).filePath(QStringLiteral("cover.wav"))).isFile());
        m_open->setEnabled(!m_resultDirectory.isEmpty());
    }
    m_run->setToolTip(available ? QStringLiteral("生成所选片段，保留 A／B／C 同响度对照")
                                : QStringLiteral("请先安装所需转换组件"));
}

void ExperimentPage::tasksBusyChanged()
{
    // Refresh comes first so the controls match the state before listeners learn of it.
    refresh();
    emit busyChanged(active());
}

// A dismissed dialog returns an empty string, which keeps the earlier choice and its label.
void ExperimentPage::chooseFile(const QString& title, const QString& filter, QString& path, QLabel* label)
{
    const QString chosen = ui::openFileName(this, title, QString(), filter);
    if (chosen.isEmpty())
        return;
    path = chosen;
    label->setText(QFileInfo(chosen).fileName());
    refresh();
}

void ExperimentPage::startRun()
{
    if (active())
        return;
    // Clearing the old result first keeps listen and open disabled until this run succeeds; a
    // failed or cancelled run leaves the directory empty.
    m_resultDirectory.clear();
    refresh();
    m_experimentBridge.start({m_songPath, m_referencePath},
                             {{QStringLiteral("start"), m_start->value()},
                              {QStringLiteral("seconds"), m_seconds->value()},
                              {QStringLiteral("reference_start"), m_referenceStart->value()},
                              {QStringLiteral("cfg"), m_cfg->currentData().toInt()},
                              {QStringLiteral("postprocess"), m_postprocess->currentData().toString()}});
}

void ExperimentPage::startInstalls()
{
    if (active())
        return;
    // Each call queues the full list again, starting from the first id.
    m_installQueue = kComponents;
    installNext();
    // A refused start (the window locked for a hand-off) leaves the queue
    // pending with no task to report it: show that state, so "取消" can end it.
    if (!m_installBridge.busy()) {
        refresh();
        emit busyChanged(active());
    }
}

void ExperimentPage::installNext()
{
    // Returns while either bridge is busy, so an install never overlaps a run or another install;
    // a queue held back this way stays non-empty and keeps active() true.
    if (m_installQueue.isEmpty() || m_experimentBridge.busy() || m_installBridge.busy())
        return;
    const QString id = m_installQueue.takeFirst();
    // An install sends no input files, only the component id, the catalog and the store path from
    // highNotesStore.
    m_installBridge.start({}, {{QStringLiteral("component_id"), id},
                               {QStringLiteral("catalog"), m_config.componentsCatalog},
                               {QStringLiteral("store"), highNotesStore(m_config)}});
}

void ExperimentPage::installFinished(const QJsonObject& snapshot, const QJsonObject&)
{
    // Only a "succeeded" state advances the queue; any other state stops the whole sequence.
    const bool succeeded = snapshot.value(QStringLiteral("state")).toString() == QLatin1String("succeeded");
    if (succeeded && !m_installQueue.isEmpty()) {
        // installNext runs after this handler returns instead of from inside the bridge's
        // completion signal; it still checks that neither bridge is busy.
        QTimer::singleShot(0, this, &ExperimentPage::installNext);
        return;
    }
    // Reached on failure, cancellation or after the last id: the queue is emptied so active()
    // depends on the bridges alone, and busyChanged goes out before the status text and controls
    // are updated.
    m_installQueue.clear();
    emit busyChanged(active());
    m_status->setText(succeeded ? QStringLiteral("转换组件已就绪。")
                                : QStringLiteral("组件安装未完成，请检查网络与可用空间后重试。"));
    refresh();
}

void ExperimentPage::showSnapshot(const QJsonObject& snapshot, bool install)
{
    const QString stage = snapshot.value(QStringLiteral("stage")).toString();
    QString text = install ? QStringLiteral("安装转换组件") : stageLabel(stage);
    const QJsonObject detail = snapshot.value(QStringLiteral("detail")).toObject();
    // Each counter adds a "current/total" part only when its key is present; a missing total reads
    // 0, so a chunk of 3 without "chunks" shows as 3/0.
    if (detail.contains(QStringLiteral("chunk"))) {
        text += QStringLiteral(" · 第 %1/%2 段")
                    .arg(integerOf(detail.value(QStringLiteral("chunk"))))
                    .arg(integerOf(detail.value(QStringLiteral("chunks"))));
    }
    if (detail.contains(QStringLiteral("step"))) {
        text += QStringLiteral(" · 第 %1/%2 步")
                    .arg(integerOf(detail.value(QStringLiteral("step"))))
                    .arg(integerOf(detail.value(QStringLiteral("steps"))));
    }
    m_status->setText(text);
    // Every snapshot, install ones included, is recorded under the same event name with the
    // backend fixed to "cpu".
    emit eventRecorded(QStringLiteral("experiment.stage"),
                       {{QStringLiteral("stage"), snapshot.value(QStringLiteral("stage"))},
                        {QStringLiteral("actual_backend"), QStringLiteral("cpu")}});
}

void ExperimentPage::experimentFinished(const QJsonObject& snapshot, const QJsonObject& report)
{
    const QString state = snapshot.value(QStringLiteral("state")).toString();
    // Only success stores the result directory; any state other than "succeeded" or "cancelled" is
    // shown as a failure with its stage, hint and error code.
    if (state == QLatin1String("succeeded")) {
        m_resultDirectory = report.value(QStringLiteral("result_dir")).toString();
        m_status->setText(
            QStringLiteral("转换完成 · CPU · 请对比咬字、音色和接缝。其他版本位于转换目录的 postprocess 子目录。"));
    } else if (state == QLatin1String("cancelled")) {
        m_status->setText(QStringLiteral("转换已取消，中间文件保留。"));
    } else {
        m_status->setText(QStringLiteral("转换失败 · %1 · %2（%3）")
                              .arg(snapshot.value(QStringLiteral("stage")).toString(),
                                   snapshot.value(QStringLiteral("user_hint")).toString(),
                                   snapshot.value(QStringLiteral("error_code")).toString()));
    }
    refresh();
    // The event passes on the raw JSON values, so keys the snapshot lacks are recorded as
    // undefined values instead of empty strings.
    emit eventRecorded(QStringLiteral("experiment.finished"),
                       {{QStringLiteral("state"), snapshot.value(QStringLiteral("state"))},
                        {QStringLiteral("stage"), snapshot.value(QStringLiteral("stage"))},
                        {QStringLiteral("error_code"), snapshot.value(QStringLiteral("error_code"))}});
}

void ExperimentPage::listen()
{
    // Opens cover.wav with the platform handler; a false return leaves a hint to open the folder
    // instead.
    if (!platform::openPath(QDir(m_resultDirectory).filePath(QStringLiteral("cover.wav"))))
        m_status->setText(QStringLiteral("无法启动播放器，请打开转换目录试听。"));
}

void ExperimentPage::stopForClose()
{
    const bool wasActive = active();
    // The queue is cleared before either cancel, so no later installNext can start another
    // component.
    m_installQueue.clear();
    m_experimentBridge.cancel();
    m_installBridge.cancel();
    // Only dropping queued installs ends the active state here; a running
    // task ends through its own busy change.
    if (active() != wasActive) {
        refresh();
        emit busyChanged(active());
    }
}

}  // namespace quillora::desktop
