/*
 * Builds the song editor dialog and wires its parts together. The constructor fills any
 * environment hooks left empty with defaults, creates the playback session and two task bridges,
 * and lays out the widgets. It then creates the engines and connects the signals. Engine callbacks
 * may arrive on other threads, so each one is re-posted as a queued call that runs on the dialog's
 * thread. Every tool button shares one QAction with its keyboard shortcut through bindAction, and
 * an application-wide event filter lets text and spin inputs keep those keys. Events recorded
 * before construction finishes are held back and emitted on the first event-loop turn.
 */
#include "editor/editor_page.h"

#include "audio/wasapi.h"
#include "core/user_settings.h"
#include "editor/waveform_view.h"
#include "library/stems_song_menu.h"
#include "platform/open_path.h"
#include "tasks/task_bridge.h"
#include "uikit/elided_label.h"
#include "uikit/ui_common.h"
#include "uikit/ui_icons.h"
#include "uikit/waiting_label.h"

#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTextEdit>
#include <QVBoxLayout>

namespace quillora::desktop {

namespace {

// Creates a push button owned by `parent`, so the caller keeps only a raw pointer. The object name
// is what tests and the action names built in bindAction derive from.
QPushButton* button(const QString& text, const char* objectName, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(objectName));
    return b;
}

}  // namespace

// Each hook is a blocking Qt dialog. The constructor copies only the hooks the environment left
// empty, so a test can replace any single dialog and keep the rest.
EditorDialogs EditorDialogs::standard()
{
    EditorDialogs dialogs;
    dialogs.openFiles = [](QWidget* parent, const QString& title, const QString& dir, const QString& filter) {
        return QFileDialog::getOpenFileNames(parent, title, dir, filter);
    };
    dialogs.openFile = [](QWidget* parent, const QString& title, const QString& dir, const QString& filter) {
        return QFileDialog::getOpenFileName(parent, title, dir, filter);
    };
    dialogs.saveFile = [](QWidget* parent, const QString& title, const QString& name, const QString& filter) {
        return QFileDialog::getSaveFileName(parent, title, name, filter);
    };
    dialogs.choose = [](QWidget* parent, const QString& title, const QString& text, const QStringList& buttons,
                        const QString& checkText, bool* checked) {
        QMessageBox box(parent);
        box.setWindowTitle(title);
        box.setText(text);
        box.setIcon(QMessageBox::NoIcon);
        QList<QAbstractButton*> added;
        for (int i = 0; i < buttons.size(); ++i) {
            // Role rule: the first button accepts. The second button is destructive only when
            // there are exactly two buttons and no check box; every other button rejects. Example:
            // {"保存", "放弃"} with no check text makes "放弃" destructive, while three buttons give
            // roles accept, reject, reject.
            const QMessageBox::ButtonRole role =
                i == 0 ? QMessageBox::AcceptRole : buttons.size() == 2 && checkText.isEmpty() ? QMessageBox::DestructiveRole
                                                                                               : QMessageBox::RejectRole;
            added << box.addButton(buttons[i], role);
        }
        // addButton's result is stored as QAbstractButton*, so the cast restores the push button
        // type that setDefaultButton takes.
        if (!added.isEmpty())
            box.setDefaultButton(qobject_cast<QPushButton*>(added.front()));
        QCheckBox* check = nullptr;
        if (!checkText.isEmpty()) {
            check = new QCheckBox(checkText, &box);
            box.setCheckBox(check);
        }
        // exec runs a nested event loop, so queued engine callbacks can still be delivered while
        // the box is open.
        box.exec();
        // `checked` is written only when a check box was shown and the caller passed a pointer;
        // otherwise it keeps its value.
        if (check && checked)
            *checked = check->isChecked();
        // indexOf gives -1 when clickedButton is null or is not one of the added buttons, which
        // matches the "closed otherwise" result of the hook.
        return int(added.indexOf(box.clickedButton()));
    };
    dialogs.critical = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::critical(parent, title, text);
    };
    return dialogs;
}

// The controller gets four callbacks: visual change, interaction change and commit are routed to
// this dialog, and the second slot is left empty.
EditorPage::EditorPage(RuntimeConfig config, UserSettings& settings, QWidget* parent, EditorEnvironment environment)
    : QDialog(parent), m_config(std::move(config)), m_settings(settings), m_environment(std::move(environment)),
      m_controller(edit::EditorController::Callbacks{
          [this](const edit::EditProject& project) { onVisualChanged(project); },
          {},
          [this](const edit::InteractionState& state) { syncInteraction(state); },
          [this](const edit::EditProject& project, const edit::CommandResult& result) {
              onCommitted(project, result);
          },
      })
{
    // Missing machine hooks fall back to audio::makeWasapiSink, audio::outputDevices and the live
    // keyboard state.
    if (!m_environment.sinkFactory)
        m_environment.sinkFactory = [] { return audio::makeWasapiSink(); };
    if (!m_environment.outputDevices)
        m_environment.outputDevices = [] { return audio::outputDevices(); };
    if (!m_environment.keyboardModifiers)
        m_environment.keyboardModifiers = [] { return QGuiApplication::queryKeyboardModifiers(); };
    // Dialog hooks are merged one by one from the standard set, so a partially filled provider
    // still works.
    const EditorDialogs standard = EditorDialogs::standard();
    EditorDialogs& dialogs = m_environment.dialogs;
    if (!dialogs.openFiles)
        dialogs.openFiles = standard.openFiles;
    if (!dialogs.openFile)
        dialogs.openFile = standard.openFile;
    if (!dialogs.saveFile)
        dialogs.saveFile = standard.saveFile;
    if (!dialogs.choose)
        dialogs.choose = standard.choose;
    if (!dialogs.critical)
        dialogs.critical = standard.critical;

    // The session and both bridges must exist before buildWindow, because it builds waiting texts
    // from the bridges. refreshDevices and poll below also read the session's idle flag.
    m_session = std::make_unique<audio::Session>(m_environment.sinkFactory, nullptr, false);
    m_separationTask = new TaskBridge(m_config, this, TaskKind::Separate);
    m_analysisTask = new TaskBridge(m_config, this, TaskKind::Analyze);
    // Default mix for editor playback: output at 80 percent, both stems at 100 percent and no
    // microphone following. The control fields take the preset values 1 and 3.
    m_mix.outputPercent = 80;
    m_mix.control.mode = 1;
    m_mix.control.activity = 3;
    m_mix.vocalPercent = 100;
    m_mix.instrumentalPercent = 100;
    m_mix.followMicrophone = false;

    setWindowTitle(QStringLiteral("歌曲编辑 · Quillora"));
    resize(1180, 760);
    setMinimumSize(960, 600);
    // buildWindow must run first: buildEngines only needs the session, but connectAll needs both
    // the widgets and the engines.
    buildWindow();
    buildEngines();

    // 50 ms gives 20 polls per second. The timeout is connected later in connectAll, which is
    // still before the first tick.
    m_pollTimer = new QTimer(this);
    m_pollTimer->start(50);
    // Single shot: each timeout calls saveNow once, and a new start resets the countdown.
    m_autosaveTimer = new QTimer(this);
    m_autosaveTimer->setSingleShot(true);
    connectAll();
    // The filter sees events for every object in the application; eventFilter narrows this to
    // widgets inside this window.
    qApp->installEventFilter(this);

    // The devices and songs are filled and poll runs once, so the controls reflect the state
    // before the first timer tick.
    refreshDevices();
    refreshSongs(QString());
    poll();
    record(QStringLiteral("edit.opened"));
    // Records made while constructing reach the owner, which connects after.
    QTimer::singleShot(0, this, [this] {
        const QList<std::pair<QString, QJsonObject>> early = std::exchange(m_earlyRecords, {});
        m_constructed = true;
        for (const auto& [event, fields] : early)
            emit eventRecorded(event, fields);
    });
}

// Layout: a left column holds the song list, import buttons, folder buttons and status; the right
// column holds the tool row, transport row, two lanes with the scroll bar, the property row and
// the device row. In the right column the vocal lane has stretch 3 and the accompaniment lane
// stretch 2, so the vocal lane gets three fifths of the spare height.
void EditorPage::buildWindow()
{
    auto* top = new QVBoxLayout(this);
    top->setContentsMargins(16, 16, 16, 16);
    top->setSpacing(10);
    auto* row = new QHBoxLayout;
    top->addLayout(row, 1);
    auto* left = new QVBoxLayout;
    auto* right = new QVBoxLayout;
    row->addLayout(left, 0);
    row->addLayout(right, 1);

    left->addWidget(ui::text(QStringLiteral("已分离歌曲"), "sectionTitle", this));
    m_songList = new StemsSongListWidget(this);
    m_songList->setObjectName(QStringLiteral("editorSongs"));
    m_songList->setContextMenuPolicy(Qt::CustomContextMenu);
    m_songList->setMinimumWidth(230);
    // The fixed width overrides the minimum, so the list stays 260 pixels wide.
    m_songList->setFixedWidth(260);
    left->addWidget(m_songList, 1);
    m_import = button(QStringLiteral("导入歌曲"), "editorImport", this);
    left->addWidget(m_import);
    m_importStems = button(QStringLiteral("导入本地分轨"), "editorImportStems", this);
    m_importStems->setToolTip(QStringLiteral("导入本地人声 + 伴奏两个 WAV（引用模式，不复制入库）"));
    left->addWidget(m_importStems);
    auto* folders = new QHBoxLayout;
    m_projectsFolder = button(QStringLiteral("工程目录"), "openEditorProjectsDirectory", this);
    m_projectsFolder->setToolTip(QStringLiteral("打开自动保存的编辑工程目录"));
    m_exportFolder = button(QStringLiteral("导出位置"), "openEditorExportDirectory", this);
    m_exportFolder->setToolTip(QStringLiteral("打开上次成功导出的歌曲所在目录"));
    // This button is enabled only after an export folder has been stored in the settings.
    m_exportFolder->setEnabled(!m_settings.data.editorExportDir.isEmpty());
    folders->addWidget(m_projectsFolder);
    folders->addWidget(m_exportFolder);
    left->addLayout(folders);
    m_status = new ElidedLabel(this);
    m_status->setObjectName(QStringLiteral("editorStatus"));
    // Plain text keeps song names and messages from being read as rich text.
    m_status->setTextFormat(Qt::PlainText);
    m_status->showText(QStringLiteral("选择歌曲后显示波形"));
    left->addWidget(m_status);

    auto* tools = new QHBoxLayout;
    m_undo = button(QStringLiteral("撤销"), "editorUndo", this);
    m_redo = button(QStringLiteral("重做"), "editorRedo", this);
    m_split = button(QStringLiteral("分割"), "editorSplit", this);
    m_remove = button(QStringLiteral("删除"), "editorRemove", this);
    m_closeGap = button(QStringLiteral("闭合间隙"), "editorCloseGap", this);
    m_copy = button(QStringLiteral("复制"), "editorCopy", this);
    m_paste = button(QStringLiteral("粘贴"), "editorPaste", this);
    m_analyze = button(QStringLiteral("分析节拍"), "editorAnalyze", this);
    m_export = button(QStringLiteral("导出"), "editorExport", this);
    for (QPushButton* b : {m_undo, m_redo, m_split, m_remove, m_closeGap, m_copy, m_paste, m_analyze, m_export})
        tools->addWidget(b);
    tools->addStretch();
    right->addLayout(tools);

    auto* transport = new QHBoxLayout;
    m_play = button(QStringLiteral("播放"), "editorPlay", this);
    m_stop = button(QStringLiteral("停止"), "editorStop", this);
    m_loop = button(QStringLiteral("循环试听"), "editorLoop", this);
    m_loop->setCheckable(true);
    m_fit = button(QStringLiteral("适应全曲"), "editorFit", this);
    for (QPushButton* b : {m_play, m_stop, m_loop, m_fit})
        transport->addWidget(b);
    transport->addStretch();
    m_time = ui::text(QStringLiteral("00:00 / 00:00"), "editorTime", this);
    m_time->setWordWrap(false);
    transport->addWidget(m_time);
    right->addLayout(transport);

    m_vocalView = new WaveformView(false, this);
    m_vocalView->setTrackName(QStringLiteral("人声"));
    right->addWidget(m_vocalView, 3);
    m_instrumentalView = new WaveformView(true, this);
    m_instrumentalView->setTrackName(QStringLiteral("伴奏"));
    right->addWidget(m_instrumentalView, 2);
    m_scroll = new QScrollBar(Qt::Horizontal, this);
    m_scroll->setObjectName(QStringLiteral("editorScroll"));
    // The range stays empty until a song sets one; the value is used as the first visible frame.
    m_scroll->setRange(0, 0);
    right->addWidget(m_scroll);

    auto* props = new QHBoxLayout;
    props->addWidget(ui::text(QStringLiteral("片段属性"), "", this));
    props->addWidget(ui::text(QStringLiteral("增益"), "", this));
    m_gain = new QDoubleSpinBox(this);
    m_gain->setObjectName(QStringLiteral("editorGain"));
    // Gain runs from -24 to +12 dB in 0.5 dB steps, shown with one decimal.
    m_gain->setRange(-24.0, 12.0);
    m_gain->setSuffix(QStringLiteral(" dB"));
    m_gain->setSingleStep(0.5);
    m_gain->setDecimals(1);
    m_gain->setValue(0.0);
    props->addWidget(m_gain);
    props->addWidget(ui::text(QStringLiteral("淡入"), "", this));
    m_fadeIn = new QSpinBox(this);
    m_fadeIn->setObjectName(QStringLiteral("editorFadeIn"));
    props->addWidget(m_fadeIn);
    props->addWidget(ui::text(QStringLiteral("淡出"), "", this));
    m_fadeOut = new QSpinBox(this);
    m_fadeOut->setObjectName(QStringLiteral("editorFadeOut"));
    props->addWidget(m_fadeOut);
    // Both fades share the same range, 0 to 500 ms, and start at zero.
    for (QSpinBox* fade : {m_fadeIn, m_fadeOut}) {
        fade->setRange(0, 500);
        fade->setSuffix(QStringLiteral(" ms"));
        fade->setValue(0);
    }
    m_mute = new QCheckBox(QStringLiteral("静音"), this);
    m_mute->setObjectName(QStringLiteral("editorMute"));
    props->addWidget(m_mute);
    props->addStretch();
    m_snap = new QCheckBox(QStringLiteral("吸附"), this);
    m_snap->setObjectName(QStringLiteral("editorSnap"));
    m_snap->setToolTip(QStringLiteral("分割/粘贴吸附到节拍、起振点（按住 Alt 临时跳过）"));
    props->addWidget(m_snap);
    props->addWidget(ui::text(QStringLiteral("容差"), "", this));
    m_tolerance = new QSpinBox(this);
    m_tolerance->setObjectName(QStringLiteral("editorSnapTolerance"));
    // Snap tolerance runs from 5 to 200 ms and starts at 30 ms.
    m_tolerance->setRange(5, 200);
    m_tolerance->setSuffix(QStringLiteral(" ms"));
    m_tolerance->setValue(30);
    props->addWidget(m_tolerance);
    right->addLayout(props);
    // Captions made with an empty object name are kept on one line so the row does not grow
    // taller.
    for (QLabel* label : findChildren<QLabel*>())
        if (label != m_time && label != m_status && label->objectName().isEmpty())
            label->setWordWrap(false);

    auto* devices = new QHBoxLayout;
    devices->addWidget(ui::text(QStringLiteral("输出到"), "", this));
    m_device = new QComboBox(this);
    m_device->setObjectName(QStringLiteral("editorDevice"));
    m_device->setMinimumWidth(280);
    devices->addWidget(m_device, 1);
    m_refreshDevices = new QPushButton(QStringLiteral("刷新设备"), this);
    devices->addWidget(m_refreshDevices);
    right->addLayout(devices);
    // A second pass repeats this for the device-row caption, which is created after the first
    // loop.
    for (QLabel* label : findChildren<QLabel*>())
        if (label->objectName().isEmpty())
            label->setWordWrap(false);

    // One waiting text follows each task bridge; the third one shows whatever waitingSource
    // reports.
    right->addWidget(ui::taskWaitingText(m_separationTask, this));
    right->addWidget(ui::taskWaitingText(m_analysisTask, this));
    right->addWidget(ui::waitingText(this, [this] { return waitingSource(); }));

    m_export->setProperty("primary", true);
    m_play->setProperty("primary", true);
    using icons::Display;
    using icons::Id;
    icons::apply(m_import, Id::FileAdd, Display::IconAndText);
    icons::apply(m_importStems, Id::FolderAdd, Display::IconAndText);
    icons::apply(m_projectsFolder, Id::Folder, Display::IconAndText);
    icons::apply(m_exportFolder, Id::Folder, Display::IconAndText);
    // Icon-only buttons hide their text, so they get tooltips. bindAction later appends the
    // shortcut to these tooltips.
    icons::apply(m_undo, Id::Undo, Display::IconOnly);
    m_undo->setToolTip(QStringLiteral("撤销上一步编辑操作。"));
    icons::apply(m_redo, Id::Redo, Display::IconOnly);
    m_redo->setToolTip(QStringLiteral("恢复刚刚撤销的编辑操作。"));
    icons::apply(m_split, Id::Split, Display::IconAndText);
    icons::apply(m_copy, Id::Copy, Display::IconOnly);
    m_copy->setToolTip(QStringLiteral("复制选中的音频片段。"));
    icons::apply(m_paste, Id::Paste, Display::IconOnly);
    m_paste->setToolTip(QStringLiteral("将复制的片段粘贴到当前编辑位置。"));
    icons::apply(m_analyze, Id::Levels, Display::IconAndText);
    icons::apply(m_export, Id::Download, Display::IconAndText);
    icons::apply(m_play, Id::Play, Display::IconOnly);
    m_play->setToolTip(QStringLiteral("播放或继续播放当前音频。"));
    icons::apply(m_stop, Id::Stop, Display::IconOnly);
    m_stop->setToolTip(QStringLiteral("停止当前播放。"));
    icons::apply(m_loop, Id::Loop, Display::IconAndText);
    icons::apply(m_fit, Id::FitAll, Display::IconAndText);
    icons::apply(m_refreshDevices, Id::Refresh, Display::IconOnly);
}

// Creates the engines. Each engine callback copies its data into a lambda queued on this dialog's
// thread, so the handlers always run on the GUI thread, whichever thread calls back.
void EditorPage::buildEngines()
{
    // Builds one peak store per lane; the `vocal` flag tells onPeaks which view the envelope
    // belongs to.
    const auto peaks = [this](bool vocal) {
        return std::make_unique<edit::PeakStore>(
            edit::PeakStore::Callback([this, vocal](edit::PeakEnvelopePtr envelope, const edit::TaskContext& context) {
                QMetaObject::invokeMethod(
                    this, [this, vocal, envelope, context] { onPeaks(vocal, envelope, context); },
                    Qt::QueuedConnection);
            }));
    };
    m_vocalPeaks = peaks(true);
    m_instrumentalPeaks = peaks(false);
    m_preview = std::make_unique<edit::PreviewRenderer>([this](const edit::PreviewRenderer::Result& result) {
        QMetaObject::invokeMethod(this, [this, result] { onPreviewDone(result); }, Qt::QueuedConnection);
    });
    m_exporter = std::make_unique<edit::ExportRenderer>(
        [this](const edit::ExportRenderer::Result& result) {
            QMetaObject::invokeMethod(this, [this, result] { onExportDone(result); }, Qt::QueuedConnection);
        },
        [this](const std::string& phase) {
            // The phase text is converted to a QString by value before queueing, so the queued
            // call holds no reference to the caller's std::string.
            const QString name = QString::fromStdString(phase);
            QMetaObject::invokeMethod(this, [this, name] { onExportPhase(name); }, Qt::QueuedConnection);
        });

    // The coordinator reaches playback and preview only through these ports. The playing state is
    // read from the session's idle flag, and stop and pause are requests written to the session's
    // atomic flags.
    edit::EditorCoordinator::Ports ports;
    ports.playing = [this] { return !m_session->idle.load(); };
    ports.snapshot = [this] { return m_session->snapshot(); };
    ports.stop = [this] { m_session->stop.exchange(true); };
    ports.pause = [this](bool paused) { m_session->pause.exchange(paused); };
    ports.seek = [this](std::uint64_t frame) { m_session->seek(frame); };
    ports.startPlayback = [this](std::uint64_t frame, bool paused) { return startPlayback(frame, paused); };
    ports.render = [this](const edit::EditorCoordinator::RenderRequest& request) { handOver(request); };
    ports.abortRender = [this] { m_preview->abort(); };
    ports.log = [this](const std::string& event, const edit::TaskContext& context) { recordContext(event, context); };
    m_coordinator = std::make_unique<edit::EditorCoordinator>(std::move(ports));
}

void EditorPage::connectAll()
{
    connect(m_autosaveTimer, &QTimer::timeout, this, &EditorPage::saveNow);
    connect(m_songList, &QListWidget::customContextMenuRequested, this, &EditorPage::showSongMenu);
    connect(m_songList, &QListWidget::currentRowChanged, this, &EditorPage::onCurrentRowChanged);
    connect(m_import, &QPushButton::clicked, this, &EditorPage::chooseSongFiles);
    connect(m_importStems, &QPushButton::clicked, this, &EditorPage::importStems);
    connect(m_projectsFolder, &QPushButton::clicked, this, &EditorPage::openProjectsDirectory);
    connect(m_exportFolder, &QPushButton::clicked, this, &EditorPage::openExportDirectory);
    // Space toggles playback: it pauses only when the session is in the Playing state. Otherwise
    // it calls play, which covers both paused and stopped.
    bindAction(m_play, QKeySequence(Qt::Key_Space), [this] {
        if (m_session->snapshot().state == audio::Session::Playing)
            m_coordinator->pause();
        else
            play();
    });
    connect(m_stop, &QPushButton::clicked, this, [this] { m_coordinator->stop(); });
    connect(m_loop, &QPushButton::toggled, this, [this] { applyLoopFromControls(); });
    connect(m_fit, &QPushButton::clicked, this, &EditorPage::fitWholeSong);
    connect(m_refreshDevices, &QPushButton::clicked, this, &EditorPage::refreshDevices);
    connectView(m_vocalView, edit::Track::Vocal);
    connectView(m_instrumentalView, edit::Track::Instrumental);
    // The scroll value is the first visible frame, and each lane keeps its own span. Changes are
    // ignored while no song is loaded (zero frames) and while a view sync is already marked by
    // m_syncingViews.
    connect(m_scroll, &QScrollBar::valueChanged, this, [this](int value) {
        if (m_syncingViews || m_vocalView->totalFrames() == 0)
            return;
        m_syncingViews = true;
        m_vocalView->applyViewWindow(std::uint64_t(value), m_vocalView->viewSpan());
        m_instrumentalView->applyViewWindow(std::uint64_t(value), m_instrumentalView->viewSpan());
        m_syncingViews = false;
    });
    using Kind = edit::EditCommand::Kind;
    // The platform may bind several sequences to a standard key; only the first is used. With no
    // binding, the empty sequence leaves the button without a shortcut and without a tooltip
    // suffix.
    const auto firstKey = [](QKeySequence::StandardKey key) {
        const QList<QKeySequence> keys = QKeySequence::keyBindings(key);
        return keys.isEmpty() ? QKeySequence() : keys.front();
    };
    bindAction(m_undo, firstKey(QKeySequence::Undo), [this] { runCommand("undo", selectedCommand(Kind::Undo)); });
    bindAction(m_redo, firstKey(QKeySequence::Redo), [this] { runCommand("redo", selectedCommand(Kind::Redo)); });
    bindAction(m_split, QKeySequence(Qt::Key_S), [this] { splitAtPlayhead(); });
    bindAction(m_remove, QKeySequence(Qt::Key_Delete), [this] {
        edit::EditCommand command = selectedCommand(Kind::Remove);
        // Removal asks for a 10 ms fade at the seam left behind.
        command.seam_fade_ms = 10;
        runCommand("remove", command);
    });
    bindAction(m_closeGap, QKeySequence(), [this] { closeSelectedGap(); });
    bindAction(m_copy, firstKey(QKeySequence::Copy), [this] { runCommand("copy", selectedCommand(Kind::Copy)); });
    bindAction(m_paste, firstKey(QKeySequence::Paste), [this] { pasteAtPlayhead(); });
    // Properties are committed when editing finishes (Enter or loss of focus), not on every
    // keystroke; mute commits on each toggle.
    connect(m_gain, &QDoubleSpinBox::editingFinished, this, &EditorPage::commitProps);
    connect(m_fadeIn, &QSpinBox::editingFinished, this, &EditorPage::commitProps);
    connect(m_fadeOut, &QSpinBox::editingFinished, this, &EditorPage::commitProps);
    connect(m_mute, &QCheckBox::toggled, this, &EditorPage::commitProps);
    connect(m_separationTask, &TaskBridge::snapshotChanged, this, &EditorPage::onSeparationProgress);
    connect(m_separationTask, &TaskBridge::completed, this, &EditorPage::separationFinished);
    // Import stays disabled while a separation runs.
    connect(m_separationTask, &TaskBridge::busyChanged, this, [this](bool running) {
        m_import->setEnabled(!running);
        emit busyChanged(running);
    });
    connect(m_analyze, &QPushButton::clicked, this, [this] {
        if (m_songKey.isEmpty())
            return;
        // The key is queued as pending rather than started directly; analysisQueued reports this
        // key, and pumpAnalysis decides when it starts.
        m_pendingAnalysisKey = m_songKey;
        pumpAnalysis();
    });
    connect(m_export, &QPushButton::clicked, this, &EditorPage::requestExport);
    connect(m_analysisTask, &TaskBridge::snapshotChanged, this, &EditorPage::onAnalysisProgress);
    connect(m_analysisTask, &TaskBridge::busyChanged, this, [this](bool running) {
        if (running) {
            emit busyChanged(true);
            return;
        }
        // The completion handler runs first.
        QMetaObject::invokeMethod(this, [this] { emit busyChanged(busy()); }, Qt::QueuedConnection);
    });
    connect(m_pollTimer, &QTimer::timeout, this, &EditorPage::poll);
}

// A button click triggers the action, and the action runs `run` only while the button is enabled.
// This way a shortcut does nothing when its button is disabled. WindowShortcut limits the keys to
// the time this dialog is the active window.
QAction* EditorPage::bindAction(QPushButton* button, const QKeySequence& keys, std::function<void()> run)
{
    auto* action = new QAction(this);
    action->setText(button->accessibleName().isEmpty() ? button->text() : button->accessibleName());
    action->setObjectName(button->objectName() + QStringLiteral("Action"));
    action->setShortcut(keys);
    action->setShortcutContext(Qt::WindowShortcut);
    addAction(action);
    connect(button, &QPushButton::clicked, action, &QAction::trigger);
    connect(action, &QAction::triggered, this, [button, run = std::move(run)] {
        if (button->isEnabled())
            run();
    });
    // The shortcut is appended in native form after the existing tooltip. Example: "撤销上一步编辑操作。"
    // becomes "撤销上一步编辑操作。 (Ctrl+Z)" on a platform whose first undo binding is Ctrl+Z.
    if (!keys.isEmpty())
        button->setToolTip(button->toolTip() + QStringLiteral(" (") + keys.toString(QKeySequence::NativeText)
                           + QStringLiteral(")"));
    m_bindings.append({button, action});
    return action;
}

// Walks from the focused widget up to this dialog and looks for a line edit, spin box, text edit
// or combo box. Accepting ShortcutOverride makes Qt deliver the key to that widget as a normal key
// press instead of firing an action. For example, typing "s" in the tolerance box does not split,
// and Delete in the gain box does not remove a clip. Widgets in other windows are left alone.
bool EditorPage::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        auto* widget = qobject_cast<QWidget*>(object);
        if (widget && widget != this && widget->window() == this) {
            for (QWidget* w = widget; w && w != this; w = w->parentWidget()) {
                if (qobject_cast<QLineEdit*>(w) || qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QTextEdit*>(w)
                    || qobject_cast<QPlainTextEdit*>(w) || qobject_cast<QComboBox*>(w)) {
                    event->accept();
                    return true;
                }
            }
        }
    }
    return QDialog::eventFilter(object, event);
}

// Until the deferred call in the constructor sets m_constructed, events are only buffered.
void EditorPage::record(const QString& event, const QJsonObject& fields)
{
    if (!m_constructed) {
        m_earlyRecords.append({event, fields});
        return;
    }
    emit eventRecorded(event, fields);
}

// JSON numbers are doubles, so the 64-bit epoch, revision and task counters are converted to
// double before being recorded.
void EditorPage::recordContext(const std::string& event, const edit::TaskContext& context)
{
    record(QString::fromStdString(event), QJsonObject{
                                              {QStringLiteral("song_key"), QString::fromStdString(context.songKey)},
                                              {QStringLiteral("epoch"), double(context.epoch)},
                                              {QStringLiteral("revision"), double(context.revision)},
                                              {QStringLiteral("task"), double(context.task)},
                                          });
}

void EditorPage::setStatus(const QString& text)
{
    m_status->showText(text);
}

QString EditorPage::statusText() const
{
    return m_status->fullText();
}

bool EditorPage::playbackRunning() const
{
    return !m_session->idle.load();
}

bool EditorPage::importRunning() const
{
    return m_separationTask->busy();
}

bool EditorPage::analysisRunning() const
{
    return m_analysisTask->busy();
}

// A preview counts as running while one is queued or while one is being rendered.
bool EditorPage::previewRendering() const
{
    return m_coordinator->hasQueued() || m_coordinator->hasInflight();
}

// The export flag is included here, so busy covers five kinds of work.
bool EditorPage::busy() const
{
    return playbackRunning() || importRunning() || analysisRunning() || previewRendering() || m_exporting;
}

void EditorPage::emitBusy()
{
    emit busyChanged(busy());
}

// The list is left unchanged while playback is not idle. Otherwise it is rebuilt, and the previous
// choice is kept by device id, not by its position. Example: the chosen id "B" and a new list [A,
// B] select index 1. If the id is gone, or nothing was chosen, the index is -1 and the placeholder
// asks for a choice.
void EditorPage::refreshDevices()
{
    if (!m_session->idle.load())
        return;
    const QString chosen = m_device->currentIndex() >= 0 ? m_device->currentData().toString() : QString();
    m_device->clear();
    try {
        for (const audio::OutputDevice& device : m_environment.outputDevices())
            m_device->addItem(QString::fromStdWString(device.name), QString::fromStdWString(device.id));
    } catch (const audio::Failure&) {
        // A failed device query leaves the combo box empty, so deviceChosen becomes false.
        m_device->clear();
        m_device->setPlaceholderText(QStringLiteral("未发现可用输出设备"));
        setStatus(QStringLiteral("无法读取输出设备列表。"));
        return;
    }
    int index = -1;
    for (int i = 0; i < m_device->count(); ++i)
        if (m_device->itemData(i).toString() == chosen && !chosen.isEmpty()) {
            index = i;
            break;
        }
    m_device->setCurrentIndex(index);
    m_device->setPlaceholderText(m_device->count() > 0 ? QStringLiteral("请选择输出设备")
                                                       : QStringLiteral("未发现可用输出设备"));
}

bool EditorPage::deviceChosen() const
{
    return m_device->currentIndex() >= 0;
}

void EditorPage::openProjectsDirectory()
{
    // The projects folder is taskRoot/edit/projects; the result is recorded whether or not it
    // opened.
    const QString folder = QDir(m_config.taskRoot).filePath(QStringLiteral("edit/projects"));
    const bool opened = platform::openFolder(folder);
    if (!opened)
        setStatus(QStringLiteral("无法打开编辑工程目录，请检查目录权限。"));
    record(QStringLiteral("edit.open_projects_directory"), {{QStringLiteral("opened"), opened}});
}

void EditorPage::openExportDirectory()
{
    const QString folder = m_settings.data.editorExportDir;
    // Short-circuits: no stored folder, or a stored path that is not an existing directory, counts
    // as not opened, and no open is attempted.
    const bool opened = !folder.isEmpty() && QFileInfo(folder).isDir() && platform::openPath(folder);
    if (!opened)
        setStatus(QStringLiteral("上次导出目录不存在或无法打开，请重新导出后再试。"));
    record(QStringLiteral("edit.open_export_directory"), {{QStringLiteral("opened"), opened}});
}

void EditorPage::chooseSongFiles()
{
    // The file dialog starts in the last import folder.
    const QStringList files = m_environment.dialogs.openFiles(
        this, QStringLiteral("导入歌曲"), m_settings.data.editorImportDir,
        QStringLiteral("音频 (*.wav *.mp3 *.flac *.m4a *.aac *.ogg *.opus *.wma *.aif *.aiff)"));
    // An empty list means the dialog was cancelled, so neither an import nor a settings save
    // happens.
    if (files.isEmpty())
        return;
    importSongs(files);
    // The remembered folder is the folder of the first chosen file, and it is saved only after the
    // import has been requested.
    m_settings.data.editorImportDir = QFileInfo(files.front()).absolutePath();
    m_settings.save();
}

void EditorPage::showSongMenu(const QPoint& point)
{
    StemsSongMenuCallbacks callbacks;
    // Changes are refused while any editor work is busy or the dialog is disabled.
    callbacks.canModify = [this] { return !busy() && isEnabled(); };
    // Without an installed check the menu refuses to delete anything.
    callbacks.resourcesReleasable = [this](const QStringList& paths) {
        // Paths are releasable only when the studio page installed a check and that check reports
        // none of them in use.
        return externalResourceCheck && !externalResourceCheck(paths);
    };
    // While busy, the reload is only marked pending; otherwise the list reloads and keeps the
    // current song key. songCatalogChanged is emitted in both cases.
    callbacks.refresh = [this] {
        if (busy()) {
            m_catalogReloadPending = true;
        } else {
            m_catalogReloadPending = false;
            refreshSongs(m_songKey);
        }
        emit songCatalogChanged();
    };
    callbacks.showMessage = [this](const QString& message) { setStatus(message); };
    callbacks.reportAction = [this](const QString& stage, const QString& key, bool success) {
        record(QStringLiteral("edit.song_list_action"), {{QStringLiteral("stage"), stage},
                                                         {QStringLiteral("song_key"), key},
                                                         {QStringLiteral("success"), success}});
    };
    showStemsSongMenu(m_songList, point, m_config.taskRoot, this, std::move(callbacks));
}

}  // namespace quillora::desktop
