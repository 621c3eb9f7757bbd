/*
 * Runs the high-notes section with two TaskBridges: one installs the "high-notes" component, the
 * other generates a shifted sample from the selected material. Bridge signals reach showSnapshot
 * and finished, which set the status line and record events; a successful generation stores the
 * report's "result_dir". refresh recomputes every control from the bridges' busy state, the page's
 * lock flag, that directory and the accepted flag. Listening opens result files in the system
 * player, and accepting emits the generated file's path for the page to add as a material.
 * setSources must fill the source list before generation can start.
 */
#include "training/high_notes_panel.h"

#include "platform/open_path.h"
#include "tasks/component_catalog.h"
#include "uikit/error_messages.h"
#include "uikit/ui_common.h"
#include "uikit/waiting_label.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace quillora::desktop {
namespace {

// Names looked up inside the result directory. The generated name is also filtered out of the
// source list, so a sample is never offered as a source.
const QString kGeneratedName = QStringLiteral("generated-high-notes.wav");
const QString kExcerptName = QStringLiteral("source-excerpt.wav");
// Material cap shared with the training page; at or above it, setSources turns accepting off.
constexpr int kMaterialLimit = 128;

// A whole-number percentage, 0 when absent or fractional.
int wholeProgress(const QJsonValue& value)
{
    // Examples: 42.0 gives 42; 42.5, NaN, a string or an absent member give 0.
    if (!value.isDouble())
        return 0;
    const double progress = value.toDouble();
    // The 1e9 bound keeps the conversion to int in range.
    if (!std::isfinite(progress) || progress != std::floor(progress) || std::fabs(progress) > 1e9)
        return 0;
    return int(progress);
}

QPushButton* button(const QString& text, const char* objectName)
{
    auto* b = new QPushButton(text);
    b->setObjectName(QString::fromLatin1(objectName));
    return b;
}

}  // namespace

HighNotesPanel::HighNotesPanel(RuntimeConfig config, QWidget* parent)
    : QWidget(parent)
    , m_config(std::move(config))
    , m_generationBridge(m_config, this, TaskKind::HighNotes)
    , m_installBridge(m_config, this, TaskKind::ComponentInstall)
{
    setObjectName(QStringLiteral("highNotesPanel"));
    // build runs before the connects, because it creates the buttons they use; the pointers are
    // null until then.
    build();

    connect(m_install, &QPushButton::clicked, this, &HighNotesPanel::install);
    connect(m_generate, &QPushButton::clicked, this, &HighNotesPanel::generate);
    connect(m_listenReference, &QPushButton::clicked, this, [this] { listen(kExcerptName); });
    connect(m_listenGenerated, &QPushButton::clicked, this, [this] { listen(kGeneratedName); });
    connect(m_accept, &QPushButton::clicked, this, &HighNotesPanel::accept);
    connect(m_cancel, &QPushButton::clicked, this, &HighNotesPanel::cancel);
    // One loop wires both bridges. The isInstall flag, captured by value, tells the shared
    // handlers which bridge sent the signal.
    for (TaskBridge* bridge : {&m_generationBridge, &m_installBridge}) {
        const bool isInstall = bridge == &m_installBridge;
        connect(bridge, &TaskBridge::busyChanged, this, [this] {
            refresh();
            // The panel reports itself busy while either bridge is busy, whichever one changed.
            emit busyChanged(generating() || downloading());
        });
        connect(bridge, &TaskBridge::snapshotChanged, this,
                [this, isInstall](const QJsonObject& snapshot) { showSnapshot(isInstall, snapshot); });
        connect(bridge, &TaskBridge::completed, this,
                [this, isInstall](const QJsonObject& snapshot, const QJsonObject& report) {
                    finished(isInstall, snapshot, report);
                });
    }
    // Sets the first enabled states before any bridge signal arrives; with no sources yet,
    // generate stays disabled.
    refresh();
}

HighNotesPanel::~HighNotesPanel() = default;

void HighNotesPanel::build()
{
    QVBoxLayout* layout = ui::contents(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(ui::text(QStringLiteral("生成高音补全 · 试验功能"), "sectionTitle"));
    layout->addWidget(ui::text(QStringLiteral("从原始干声中选取一段 3～6 秒的有声片段，模拟较高音区。生成声色可能有偏差，"
                                              "请对照回听，认可后再加入训练。原始录音不会改写。"),
                               "muted"));

    auto* sourceRow = new QHBoxLayout;
    sourceRow->addWidget(ui::text(QStringLiteral("原始干声"), nullptr));
    m_source = new QComboBox;
    m_source->setObjectName(QStringLiteral("highNotesSource"));
    m_source->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_source->setMinimumContentsLength(16);
    sourceRow->addWidget(m_source, 1);
    m_shift = new QComboBox;
    m_shift->setObjectName(QStringLiteral("highNotesShift"));
    // Each item's data is the semitone count that generate sends as the "semitones" option.
    m_shift->addItem(QStringLiteral("升 2 半音"), 2);
    m_shift->addItem(QStringLiteral("升 4 半音"), 4);
    sourceRow->addWidget(m_shift);
    m_generate = button(QStringLiteral("生成试听样本"), "generateHighNotes");
    sourceRow->addWidget(m_generate);
    layout->addLayout(sourceRow);

    auto* actionRow = new QHBoxLayout;
    m_install = button(QStringLiteral("下载高音补全组件"), "installHighNotes");
    m_install->setToolTip(QStringLiteral("额外模型约 3.09 GB，支持续传。未安装训练环境时会一并安装所需环境。"
                                         "下载完成后离线处理音频。"));
    actionRow->addWidget(m_install);
    m_listenReference = button(QStringLiteral("回听原始片段"), "listenHighNotesReference");
    actionRow->addWidget(m_listenReference);
    m_listenGenerated = button(QStringLiteral("试听生成高音"), "listenHighNotes");
    actionRow->addWidget(m_listenGenerated);
    m_accept = button(QStringLiteral("试听认可并加入素材"), "acceptHighNotes");
    actionRow->addWidget(m_accept);
    actionRow->addStretch(1);
    m_cancel = button(QStringLiteral("取消"), "cancelHighNotes");
    actionRow->addWidget(m_cancel);
    layout->addLayout(actionRow);

    m_status = ui::text(QStringLiteral("需要独立下载约 3.09 GB 模型；生成耗时随设备变化。补全效果及训练改善需试听验证。"),
                        "highNotesStatus");
    layout->addWidget(m_status);
    layout->addWidget(ui::taskWaitingText(&m_generationBridge, this));
    layout->addWidget(ui::taskWaitingText(&m_installBridge, this));
}

bool HighNotesPanel::locked() const
{
    // Unlike the panel's own busy state, the page's flag also blocks starting anything, but not
    // cancelling.
    return generating() || downloading() || m_otherTaskBusy;
}

void HighNotesPanel::refresh()
{
    const bool isLocked = locked();
    m_source->setEnabled(!isLocked);
    m_shift->setEnabled(!isLocked);
    // The label depends on highNotesReady for the current config, so it switches after a
    // successful install once refresh runs.
    m_install->setText(highNotesReady(m_config) ? QStringLiteral("修复高音补全组件") : QStringLiteral("下载高音补全组件"));
    const bool result = !m_resultDirectory.isEmpty();
    m_install->setEnabled(!isLocked && m_installBridge.available());
    // Generating needs an idle panel, at least one listed source and an available generation
    // bridge.
    m_generate->setEnabled(!isLocked && m_source->count() > 0 && m_generationBridge.available());
    m_listenGenerated->setEnabled(!isLocked && result);
    m_listenReference->setEnabled(!isLocked && result);
    // Accepting needs a generated result that has not been taken yet, and room for another
    // material.
    m_accept->setEnabled(!isLocked && result && !m_sampleTaken && m_canAddMaterial);
    m_accept->setToolTip(m_canAddMaterial ? QStringLiteral("加入后须重新检查素材；不自动开始训练。")
                                          : QStringLiteral("素材已达 128 个上限，请先移除部分素材。"));
    // Cancel ignores m_otherTaskBusy, so the panel's own runs can always be stopped.
    m_cancel->setEnabled(generating() || downloading());
}

void HighNotesPanel::setSources(const QList<QString>& files)
{
    // While a panel task runs, the list, the selection and m_canAddMaterial keep their values from
    // before the run.
    if (generating() || downloading())
        return;
    // Example: 127 materials still allow accepting, 128 do not.
    m_canAddMaterial = files.size() < kMaterialLimit;
    // The selection is remembered by full path (item data), not by row, so it survives a reordered
    // list.
    const QString current = m_source->currentData().toString();
    m_source->clear();
    for (const QString& path : files) {
        const QString name = QFileInfo(path).fileName();
        if (name == kGeneratedName)
            continue;
        // Only WAV and MP3 are offered as sources; other materials the page holds, such as M4A,
        // are left out.
        const QString suffix = QFileInfo(path).suffix().toLower();
        if (suffix != QLatin1String("wav") && suffix != QLatin1String("mp3"))
            continue;
        m_source->addItem(name, path);
    }
    // The old path is restored only on an exact, case-sensitive match; otherwise the first item is
    // chosen. An empty list leaves no current item.
    const int index = current.isEmpty() ? -1 : m_source->findData(current, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0)
        m_source->setCurrentIndex(index);
    else if (m_source->count() > 0)
        m_source->setCurrentIndex(0);
    refresh();
}

void HighNotesPanel::cancel()
{
    // Both bridges get a cancel, whichever of them is running.
    m_generationBridge.cancel();
    m_installBridge.cancel();
}

void HighNotesPanel::setOtherTaskBusy(bool busy)
{
    m_otherTaskBusy = busy;
    refresh();
}

void HighNotesPanel::install()
{
    if (locked())
        return;
    // The install gets no input files, only the component id, the catalog path and the store path
    // taken from the config.
    const QJsonObject options{{QStringLiteral("component_id"), QStringLiteral("high-notes")},
                              {QStringLiteral("catalog"), m_config.componentsCatalog},
                              {QStringLiteral("store"), highNotesStore(m_config)}};
    m_installBridge.start({}, options);
}

void HighNotesPanel::generate()
{
    const QString source = m_source->currentData().toString();
    if (locked() || source.isEmpty())
        return;
    // Clearing the previous result first disables listening and accepting until this run succeeds.
    m_resultDirectory.clear();
    m_sampleTaken = false;
    m_generationBridge.start({source}, {{QStringLiteral("semitones"), m_shift->currentData().toInt()}});
}

void HighNotesPanel::listen(const QString& fileName)
{
    // The path is built before the emptiness check but is used only after it passes.
    const QString path = QDir(m_resultDirectory).filePath(fileName);
    // Evaluation stops early, so the player is opened only for an existing file. A missing
    // directory, a missing file and a player failure all show the same message.
    if (m_resultDirectory.isEmpty() || !QFileInfo(path).isFile() || !platform::openPath(path))
        m_status->setText(QStringLiteral("无法打开播放器，请检查生成文件或系统播放器设置。"));
}

void HighNotesPanel::accept()
{
    // m_sampleTaken lets each generated sample be accepted only once.
    if (locked() || m_sampleTaken || m_resultDirectory.isEmpty())
        return;
    const QString path = QDir(m_resultDirectory).filePath(kGeneratedName);
    // The file can disappear after generation, so it is checked again at acceptance.
    if (!QFileInfo(path).isFile()) {
        m_status->setText(QStringLiteral("生成文件已不存在，请重新生成。"));
        return;
    }
    // Set before emitting: the page's handler reaches setSources, whose refresh then already keeps
    // accept disabled.
    m_sampleTaken = true;
    emit sampleAccepted(path);
    refresh();
    m_status->setText(QStringLiteral("已提交加入素材，请重新检查后训练；建议保留原始干声作为主要训练素材。"));
    emit eventRecorded(QStringLiteral("high_notes.accepted"), {{QStringLiteral("source"), QStringLiteral("generated")}});
}

void HighNotesPanel::showSnapshot(bool install, const QJsonObject& snapshot)
{
    // Both kinds show the translated stage. The install also shows the host's whole-number
    // progress percentage.
    const QString stage = ui::studioStage(snapshot.value(QStringLiteral("stage")).toString());
    if (install)
        m_status->setText(QStringLiteral("下载高音补全组件 · %1% · %2")
                              .arg(wholeProgress(snapshot.value(QStringLiteral("progress"))))
                              .arg(stage));
    else
        m_status->setText(stage);
    // The whole snapshot is forwarded as the event fields; only the event name differs by bridge.
    emit eventRecorded(install ? QStringLiteral("high_notes.download.stage") : QStringLiteral("high_notes.stage"),
                       snapshot);
}

void HighNotesPanel::finished(bool install, const QJsonObject& snapshot, const QJsonObject& report)
{
    const QString state = snapshot.value(QStringLiteral("state")).toString();
    bool installed = false;
    if (state == QLatin1String("succeeded")) {
        if (install) {
            m_status->setText(QStringLiteral("组件已下载并校验，可选择原始干声生成试听样本。"));
            installed = true;
        } else {
            // The report's "result_dir" becomes the folder that listen and accept read. If the
            // member is absent it stays empty, so those controls stay disabled.
            m_resultDirectory = report.value(QStringLiteral("result_dir")).toString();
            m_sampleTaken = false;
            m_status->setText(QStringLiteral("高音样本已生成并通过数值检查；请对照试听声色与咬字，认可后再加入素材。"));
        }
    } else if (state == QLatin1String("cancelled")) {
        // A cancelled install or generation keeps the previous result directory and accepted flag.
        m_status->setText(QStringLiteral("已取消，原始干声保留。下载可再次继续。"));
    } else {
        // Any other final state, including failure, appends the snapshot's task error to the
        // prefix.
        m_status->setText(QStringLiteral("高音补全失败：") + ui::taskError(snapshot));
    }
    // componentsChanged is emitted only after a successful install, so the page can recheck its
    // own environment.
    if (installed)
        emit componentsChanged();
    // Refreshes after the state changes above, so the install label and the listen and accept
    // buttons match them.
    refresh();
    emit eventRecorded(install ? QStringLiteral("high_notes.download.finished") : QStringLiteral("high_notes.finished"),
                       snapshot);
}

}  // namespace quillora::desktop
