/*
 * Lists separated songs (vocal and instrumental stem pairs) from the stems repository, loads one
 * into a mix project, streams a live preview of it through the chosen output device, imports new
 * songs through a separation task, and exports the whole song through a worker exporter. Edits to
 * the pitch and reverb controls go through onParamChanged, a 40 ms single-shot timer and
 * submitParameters, which rebuilds the project from the widgets and hands it to the preview. A 50
 * ms poll timer drives most follow-up work: deferred playback starts, deferred list refreshes, the
 * seek slider, the busy signal, widget enabling and status text. The analysis cache is shared by
 * the preview and the exporter. Flags such as m_exporting, m_playRequested, m_projectReady and
 * m_applyingValues gate which of these paths may act. Every event goes through record, which holds
 * events back until construction has finished.
 */
#include "studio/mixing_page.h"

#include "audio/wasapi.h"
#include "core/message_box.h"
#include "core/storage_locations.h"
#include "core/user_settings.h"
#include "library/stems_song_menu.h"
#include "livepages/audio_panel.h"
#include "livepages/pitch_controls.h"
#include "livepages/preset_panel.h"
#include "mix/file_processor.h"
#include "platform/open_path.h"
#include "uikit/error_messages.h"
#include "uikit/file_dialogs.h"
#include "uikit/ui_common.h"
#include "uikit/ui_icons.h"
#include "uikit/waiting_label.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFrame>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quillora::desktop {

namespace {

// Resolution of the seek slider. Conversions between frames and slider steps split each product
// into quotient and remainder parts so the intermediate values stay small.
constexpr int kSeekSteps = 10000;
const QString kImportTooltip = QStringLiteral("导入本地歌曲，自动分离人声与伴奏；已有缓存会校验后复用。");
const QString kNoSongText = QStringLiteral("请选择歌曲开始混音。");

// The path goes through QFile's own file-name encoding, so the std::filesystem path holds the same
// bytes Qt would pass to the file system.
std::filesystem::path fsPath(const QString& path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// Frames of a registry entry for its list row; absurd stored values are
// clamped instead of overflowing the conversion.
std::uint64_t entryFrames(const StemsEntry& entry)
{
    // This cap is just below 2^53, so the double is still an exact integer and converts to uint64
    // without overflow.
    constexpr double kMaxFrames = 9.0e15;
    const double frames = std::floor(double(entry.rate) * entry.durationSec);
    // The negated comparison also rejects NaN. For example, rate 44100 and 2.5 s give
    // floor(110250) = 110250 frames.
    if (!(frames > 0))
        return 0;
    return std::uint64_t(std::min(frames, kMaxFrames));
}

// Compares every field that buildProject fills. The floats are compared exactly, so any slider
// movement counts as a change.
bool sameStage(const mix::StageParams& a, const mix::StageParams& b)
{
    return a.kind == b.kind && a.enabled == b.enabled && a.strength == b.strength && a.active == b.active
           && a.reverbWet == b.reverbWet && a.reverbDecay == b.reverbDecay && a.reverbPredelay == b.reverbPredelay
           && a.pitch == b.pitch;
}

// The four-iterator std::equal also requires equal stage counts, so adding or removing the reverb
// stage makes the projects differ.
bool sameProject(const mix::MixProject& a, const mix::MixProject& b)
{
    return a.schemaVersion == b.schemaVersion && a.vocal == b.vocal && a.instrumental == b.instrumental
           && a.rate == b.rate && a.separated == b.separated
           && std::equal(a.stages.begin(), a.stages.end(), b.stages.begin(), b.stages.end(), sameStage);
}

// canonicalFilePath is empty for a file that does not exist, so the absolute path is used instead.
// Case folding makes the comparison in referencesAny ignore letter case.
QString normalised(const QString& path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return QDir::cleanPath(canonical.isEmpty() ? info.absoluteFilePath() : canonical).toCaseFolded();
}

// Maps the preview's error code to a user message. Any code not listed here gets the generic
// internal-error text.
QString previewErrorText(int kind)
{
    switch (kind) {
    case 2:
        return QStringLiteral("源音频无法读取或处理；请重新导入歌曲。");
    case 3:
        return QStringLiteral("源音频格式不受支持；请重新准备分轨。");
    case 7:
        return QStringLiteral("无法打开所选输出设备；请到设置页重新选择。");
    case 8:
        return QStringLiteral("输出设备异常；请检查设备连接后重试。");
    case 9:
        return QStringLiteral("输出设备长时间没有响应；请检查设备后重试。");
    default:
        return QStringLiteral("试听发生内部错误；请重试，反复失败时联系支持。");
    }
}

// Labels the exporter's phase names for the status line. An unknown phase falls back to the
// generic export label.
QString phaseLabel(const std::string& phase)
{
    if (phase == "RENDER")
        return QStringLiteral("渲染人声");
    if (phase == "MIX")
        return QStringLiteral("混音");
    if (phase == "VERIFY")
        return QStringLiteral("校验");
    if (phase == "PUBLISH")
        return QStringLiteral("发布");
    return QStringLiteral("导出");
}

// Zero-pads to at least two digits: 5 becomes "05", while 125 keeps all three digits.
QString twoDigits(std::uint64_t value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

// Copies the value found under `key` of `from`; a missing key stays out.
void copyField(QJsonObject& to, const QJsonObject& from, const QString& key)
{
    // Copies only keys that are present, so absent fields never show up as null in the recorded
    // event.
    if (from.contains(key))
        to[key] = from.value(key);
}

// Keeps a scroll area at least as tall as its widget wants to be, following
// style and layout changes of the widget.
class HeightFollower : public QObject {
public:
    // Parented to the scroll area, so it is deleted together with the area.
    explicit HeightFollower(QScrollArea* area) : QObject(area), m_area(area) {}

    // Never consumes the event. It only resizes the area after a layout request, style change or
    // show of the watched widget.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::StyleChange
            || event->type() == QEvent::Show)
            m_area->setMinimumHeight(static_cast<QWidget*>(watched)->sizeHint().height());
        // Returning false lets the watched widget still handle the event.
        return false;
    }

private:
    QScrollArea* m_area;
};

}  // namespace

// When no sink factory is passed, the preview uses the WASAPI sink.
MixingPage::MixingPage(RuntimeConfig config, UserSettings& settings, QWidget* parent, audio::SinkFactory sinkFactory)
    : QWidget(parent)
    , m_config(std::move(config))
    , m_settings(settings)
    , m_importBridge(m_config, this, TaskKind::Separate)
    , m_preview(sinkFactory ? std::move(sinkFactory) : audio::SinkFactory(audio::makeWasapiSink))
{
    // Fixed preview levels: vocal and instrumental stay at 100% and the output at 80%, with no
    // microphone following.
    m_previewMix.followMicrophone = false;
    m_previewMix.control.mode = 1;
    m_previewMix.control.activity = 3;
    m_previewMix.control.key_held = false;
    m_previewMix.vocalPercent = 100;
    m_previewMix.instrumentalPercent = 100;
    m_previewMix.outputPercent = 80;
    // Placeholder project with no key or name at 44100 until loadEntry builds the real one.
    m_project = mix::makeProject(std::string(), std::string(), 44100);
    // One cache shared with the preview and the exporter. loadEntry empties it under its mutex
    // whenever the song changes.
    m_analysisCache = std::make_shared<mix::PitchAnalysisCache>();

    // The exporter's callbacks run on its worker: copy, then continue on the
    // GUI thread; calls queued for a page that is gone are dropped.
    m_exporter = std::make_unique<mix::MixExporter>(
        [this](const mix::MixExporter::Result& result) {
            // The result is captured by value, so the worker's object may go away before the GUI
            // thread runs this.
            QMetaObject::invokeMethod(this, [this, result] { onExportDone(result); }, Qt::QueuedConnection);
        },
        [this](const std::string& phase) {
            QMetaObject::invokeMethod(this, [this, phase] { onExportPhase(phase); }, Qt::QueuedConnection);
        });

    // The debounce timer for parameter edits. onParamChanged starts it only when it is idle, so a
    // burst of edits is submitted 40 ms after its first edit.
    m_paramTimer.setSingleShot(true);
    m_paramTimer.setInterval(40);
    buildLayout();
    m_outputDeviceId = m_settings.data.output.id;
    // An empty key makes refreshSongs select and load the first listed song, if any.
    refreshSongs(QString());
    poll();
    record(QStringLiteral("mix.opened"));

    // Events recorded so far were buffered because no receiver could connect yet. They are emitted
    // on the next event-loop turn, after the creator has had a chance to connect eventRecorded.
    m_constructing = false;
    QTimer::singleShot(0, this, [this] {
        const auto early = std::exchange(m_earlyEvents, {});
        for (const auto& [event, fields] : early)
            emit eventRecorded(event, fields);
    });
}

MixingPage::~MixingPage()
{
    // The export and the preview are cancelled before the exporter is destroyed, so its worker has
    // no long job left to join.
    m_exporter->cancel();
    m_preview.stop();
    // The exporter joins its worker first; a result it still reports is
    // queued to this page and dropped with it.
    m_exporter.reset();
}

// While m_constructing is true, events are queued in order for the constructor's deferred flush.
void MixingPage::record(const QString& event, const QJsonObject& fields)
{
    if (m_constructing) {
        m_earlyEvents.append({event, fields});
        return;
    }
    emit eventRecorded(event, fields);
}

void MixingPage::buildLayout()
{
    QVBoxLayout* page = ui::contents(this);
    page->addWidget(ui::text(QStringLiteral("歌曲混音"), "sectionTitle"));
    page->addWidget(ui::text(QStringLiteral("对已分离歌曲做整曲音质修整：音准、音色与混响可边听边调；变速同步处理人声和伴奏，"
                                            "导出按当前参数渲染整曲。"),
                             "muted"));

    // Song card: the header row with the import and stems-folder buttons, then the list of songs.
    QVBoxLayout* songCard = ui::contents(ui::card(page));
    auto* header = new QHBoxLayout;
    header->addWidget(ui::text(QStringLiteral("选择歌曲"), "sectionTitle"));
    header->addStretch();
    m_import = new QPushButton(QStringLiteral("导入歌曲"));
    m_import->setObjectName(QStringLiteral("mixImport"));
    m_import->setToolTip(kImportTooltip);
    icons::apply(m_import, icons::Id::FileAdd, icons::Display::IconAndText, QString());
    header->addWidget(m_import);
    m_openStems = new QPushButton(QStringLiteral("打开分轨目录"));
    m_openStems->setObjectName(QStringLiteral("openMixStemsDirectory"));
    icons::apply(m_openStems, icons::Id::Folder, icons::Display::IconAndText, QString());
    header->addWidget(m_openStems);
    songCard->addLayout(header);
    m_songs = new StemsSongListWidget;
    m_songs->setObjectName(QStringLiteral("mixSongs"));
    m_songs->setContextMenuPolicy(Qt::CustomContextMenu);
    // The list keeps a fixed 120 px height, and the page scroll area takes over the rest.
    m_songs->setFixedHeight(120);
    songCard->addWidget(m_songs);

    QFrame* processingFrame = ui::card(page);
    auto* processingCard = new QHBoxLayout(processingFrame);
    processingCard->setContentsMargins(26, 22, 26, 22);
    processingCard->setSpacing(16);
    // The controls sit on the card's own surface and keep their full height
    // (the page itself scrolls); the area scrolls only what the advanced
    // rows add beyond it. They are built straight into the area: moving them
    // once built would restyle them all again.
    QScrollArea* controlsArea = ui::scrollArea(processingFrame);
    controlsArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    controlsArea->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    processingCard->addWidget(controlsArea, 1);
    auto* controls = new QWidget(controlsArea->viewport());
    QVBoxLayout* left = ui::contents(controls);
    left->setContentsMargins(0, 0, 0, 0);
    left->addWidget(ui::text(QStringLiteral("音质处理"), "sectionTitle"));
    m_separated = new QCheckBox(QStringLiteral("人声分离（音色作用人声；变速同步两轨）"));
    m_separated->setObjectName(QStringLiteral("mixSeparated"));
    m_separated->setChecked(true);
    m_separated->setToolTip(QStringLiteral("首版仅支持已分离歌曲；100%速度时伴奏原样混回。"));
    // The checkbox is only informational. updateWidgets keeps it disabled, so the project is
    // always built with separation on.
    m_separated->setEnabled(false);
    left->addWidget(m_separated);
    m_pitch = new PitchControls(QStringLiteral("mix"), controls);
    left->addWidget(m_pitch);
    auto* reverbRow = new QHBoxLayout;
    m_reverbEnabled = new QCheckBox(QStringLiteral("混响"));
    m_reverbEnabled->setObjectName(QStringLiteral("mixReverbEnabled"));
    reverbRow->addWidget(m_reverbEnabled);
    m_reverbWet = new QSlider(Qt::Horizontal);
    m_reverbWet->setObjectName(QStringLiteral("mixReverbWet"));
    m_reverbWet->setRange(0, 100);
    m_reverbWet->setValue(20);
    reverbRow->addWidget(m_reverbWet, 1);
    m_reverbWetLabel = ui::text(QStringLiteral("20%"), "paramValue");
    m_reverbWetLabel->setFixedWidth(48);
    reverbRow->addWidget(m_reverbWetLabel);
    left->addLayout(reverbRow);
    auto* timesRow = new QHBoxLayout;
    timesRow->addWidget(ui::text(QStringLiteral("衰减"), nullptr));
    m_reverbDecay = new QDoubleSpinBox;
    m_reverbDecay->setObjectName(QStringLiteral("mixReverbDecay"));
    m_reverbDecay->setRange(0.1, 30);
    m_reverbDecay->setSingleStep(0.1);
    m_reverbDecay->setDecimals(1);
    m_reverbDecay->setSuffix(QStringLiteral(" s"));
    m_reverbDecay->setValue(1.5);
    timesRow->addWidget(m_reverbDecay);
    timesRow->addWidget(ui::text(QStringLiteral("预延迟"), nullptr));
    m_reverbPreDelay = new QDoubleSpinBox;
    m_reverbPreDelay->setObjectName(QStringLiteral("mixReverbPreDelay"));
    m_reverbPreDelay->setRange(0, 500);
    m_reverbPreDelay->setSingleStep(1);
    m_reverbPreDelay->setDecimals(0);
    m_reverbPreDelay->setSuffix(QStringLiteral(" ms"));
    m_reverbPreDelay->setValue(0);
    timesRow->addWidget(m_reverbPreDelay);
    timesRow->addStretch();
    left->addLayout(timesRow);
    controlsArea->setWidget(controls);
    // The follower watches the controls widget itself, so the area grows whenever the advanced
    // rows change the widget's size hint.
    controls->installEventFilter(new HeightFollower(controlsArea));
    // The preset panel reads the current controls through capturePreset and writes a chosen preset
    // back through applyPreset.
    m_presets = new PresetPanel(
        m_settings, true, [this] { return capturePreset(); },
        [this](const VoicePreset& preset) { return applyPreset(preset); }, processingFrame);
    processingCard->addWidget(m_presets);

    auto* transport = new QHBoxLayout;
    m_play = new QPushButton(QStringLiteral("播放"));
    m_play->setObjectName(QStringLiteral("mixPlay"));
    m_play->setProperty("primary", true);
    m_play->setToolTip(QStringLiteral("播放或继续播放当前音频。"));
    icons::apply(m_play, icons::Id::Play, icons::Display::IconOnly, QString());
    transport->addWidget(m_play);
    m_stop = new QPushButton(QStringLiteral("停止"));
    m_stop->setObjectName(QStringLiteral("mixStop"));
    m_stop->setToolTip(QStringLiteral("停止当前播放。"));
    icons::apply(m_stop, icons::Id::Stop, icons::Display::IconOnly, QString());
    transport->addWidget(m_stop);
    m_audition = new QComboBox;
    m_audition->setObjectName(QStringLiteral("mixAudition"));
    m_audition->addItems({QStringLiteral("效果"), QStringLiteral("原声")});
    transport->addWidget(m_audition);
    m_cancelProcessing = new QPushButton(QStringLiteral("取消处理"));
    m_cancelProcessing->setObjectName(QStringLiteral("mixCancelProcessing"));
    transport->addWidget(m_cancelProcessing);
    transport->addStretch();
    m_time = ui::text(QStringLiteral("00:00 / 00:00"), "mixTime");
    transport->addWidget(m_time);
    page->addLayout(transport);
    m_seek = new QSlider(Qt::Horizontal);
    m_seek->setObjectName(QStringLiteral("mixSeek"));
    m_seek->setRange(0, kSeekSteps);
    m_seek->setToolTip(QStringLiteral("定位到歌曲时间；后台重新预热效果，可再次定位或取消。"));
    page->addWidget(m_seek);

    auto* statusRow = new QHBoxLayout;
    m_status = ui::text(QStringLiteral("请选择歌曲开始混音"), "mixStatus");
    statusRow->addWidget(m_status, 1);
    m_openExport = new QPushButton(QStringLiteral("打开上次导出位置"));
    m_openExport->setObjectName(QStringLiteral("openMixExportDirectory"));
    icons::apply(m_openExport, icons::Id::Folder, icons::Display::IconAndText, QString());
    // Enabled only once an earlier export has stored its folder in the settings.
    m_openExport->setEnabled(!m_settings.data.mixingExportDir.isEmpty());
    statusRow->addWidget(m_openExport);
    m_export = new QPushButton(QStringLiteral("导出当前效果"));
    m_export->setObjectName(QStringLiteral("mixExport"));
    m_export->setProperty("primary", true);
    icons::apply(m_export, icons::Id::Download, icons::Display::IconAndText, QString());
    statusRow->addWidget(m_export);
    page->addLayout(statusRow);
    page->addWidget(ui::taskWaitingText(&m_importBridge, nullptr));
    // Shows the status line as waiting text only while an export runs or the preview is buffering;
    // otherwise it shows nothing.
    page->addWidget(ui::waitingText(nullptr, [this] {
        return m_exporting || m_preview.snapshot().state == mix::StreamingPreview::Buffering ? m_status->text()
                                                                                          : QString();
    }));
    page->addStretch();

    // The poll interval. Deferred playback starts and deferred list refreshes wait for this tick.
    m_pollTimer.start(50);
    connect(m_presets, &PresetPanel::eventRecorded, this, &MixingPage::eventRecorded);
    connect(&m_paramTimer, &QTimer::timeout, this, &MixingPage::submitParameters);
    connect(m_pitch, &PitchControls::edited, this, &MixingPage::onParamChanged);
    // Index 1 is the unprocessed original, so the preview plays the dry source.
    connect(m_audition, &QComboBox::currentIndexChanged, this, [this](int index) { m_preview.audition(index == 1); });
    connect(m_cancelProcessing, &QPushButton::clicked, this, &MixingPage::cancelProcessing);
    connect(m_seek, &QSlider::sliderReleased, this, &MixingPage::seekReleased);
    connect(m_songs, &QWidget::customContextMenuRequested, this, &MixingPage::showSongMenu);
    // refreshSongs blocks the list's signals, so this handler runs only for selections the user
    // makes.
    connect(m_songs, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0 && row < m_entries.size())
            loadEntry(m_entries.at(row));
    });
    connect(m_import, &QPushButton::clicked, this, &MixingPage::chooseImport);
    connect(&m_importBridge, &TaskBridge::snapshotChanged, this, &MixingPage::importSnapshot);
    connect(&m_importBridge, &TaskBridge::busyChanged, this, &MixingPage::poll);
    connect(&m_importBridge, &TaskBridge::completed, this, &MixingPage::importFinished);
    connect(m_play, &QPushButton::clicked, this, &MixingPage::playClicked);
    connect(m_stop, &QPushButton::clicked, this, &MixingPage::stop);
    connect(m_openStems, &QPushButton::clicked, this, &MixingPage::openStemsDirectory);
    connect(m_openExport, &QPushButton::clicked, this, &MixingPage::openExportDirectory);
    connect(m_export, &QPushButton::clicked, this, &MixingPage::requestExport);
    connect(&m_pollTimer, &QTimer::timeout, this, &MixingPage::poll);
    connect(m_separated, &QCheckBox::toggled, this, &MixingPage::onParamChanged);
    connect(m_reverbEnabled, &QCheckBox::toggled, this, &MixingPage::onParamChanged);
    // The label is updated on every slider step, while the actual submit still waits for the
    // debounce timer.
    connect(m_reverbWet, &QSlider::valueChanged, this, [this](int value) {
        m_reverbWetLabel->setText(QString::number(value) + QLatin1Char('%'));
        onParamChanged();
    });
    connect(m_reverbWet, &QSlider::sliderReleased, this, &MixingPage::onParamChanged);
    connect(m_reverbDecay, &QDoubleSpinBox::valueChanged, this, &MixingPage::onParamChanged);
    connect(m_reverbPreDelay, &QDoubleSpinBox::valueChanged, this, &MixingPage::onParamChanged);
}

// True while any of the three kinds of work is in progress. Song-list refreshes are deferred while
// this holds.
bool MixingPage::busy() const
{
    return m_preview.busy() || m_exporting || m_importBridge.busy();
}

// ---------------------------------------------------------------- songs

void MixingPage::refreshSongs(const QString& keep)
{
    // Skips entries the repository marks missing and entries with either stem file gone, so every
    // listed row can be played.
    m_entries.clear();
    for (StemsEntry& entry : StemsRepository::list(m_config.taskRoot, false)) {
        if (entry.missing || !QFileInfo::exists(entry.vocal) || !QFileInfo::exists(entry.instrumental))
            continue;
        m_entries.append(std::move(entry));
    }

    // Without blocking, clearing and refilling the rows would fire currentRowChanged and load
    // songs mid-rebuild. The chosen row is loaded explicitly below.
    const bool blocked = m_songs->blockSignals(true);
    m_songs->clear();
    int keptRow = -1;
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        const StemsEntry& entry = m_entries.at(i);
        const QString length =
            entry.durationSec > 0 ? clockText(entryFrames(entry), entry.rate) : QStringLiteral("—");
        auto* item = new QListWidgetItem(entry.name + QStringLiteral("   ") + length, m_songs);
        item->setData(Qt::UserRole, entry.key);
        const QString source = entry.imported ? QStringLiteral("来源：本地导入分轨")
                               : entry.edited ? QStringLiteral("来源：已登记的编辑／混音成品")
                                              : QStringLiteral("来源：本机歌曲分离缓存");
        item->setToolTip(entry.name + QLatin1Char('\n') + source);
        // Remembers the first row whose key equals the one to keep, if any.
        if (keptRow < 0 && !keep.isEmpty() && entry.key == keep)
            keptRow = int(i);
    }
    // An empty key picks the first row. A non-empty key that is no longer listed, such as a
    // deleted song, leaves keptRow at -1 and unloads the song.
    if (keep.isEmpty() && !m_entries.isEmpty())
        keptRow = 0;
    if (keptRow >= 0) {
        m_songs->setCurrentRow(keptRow);
        loadEntry(m_entries.at(keptRow));
    } else {
        clearLoadedSong(!m_entries.isEmpty());
    }
    // Restores the earlier blocked state rather than forcing it back to false.
    m_songs->blockSignals(blocked);
}

// Stops playback and forgets the stem paths and any pending edit. rowsListed only chooses which
// status hint appears.
void MixingPage::clearLoadedSong(bool rowsListed)
{
    m_songs->setCurrentRow(-1);
    m_songs->clearSelection();
    m_playRequested = false;
    m_preview.stop();
    m_loadedKey.clear();
    m_vocalPath.clear();
    m_instrumentalPath.clear();
    m_paramTimer.stop();
    m_projectReady = false;
    m_status->setText(rowsListed ? kNoSongText
                                 : QStringLiteral("暂无已分离歌曲，点击右上角“导入歌曲”开始。"));
}

void MixingPage::loadEntry(const StemsEntry& entry)
{
    // When the same key is loaded again, only the song name stored in the project is refreshed, so
    // the user's settings and playback survive a list refresh or a rename.
    if (entry.key == m_loadedKey) {
        m_project.instrumental = entry.name.toStdString();
        return;
    }
    m_paramTimer.stop();
    // Set while widgets are reset so the edited and toggled handlers do not schedule a submit.
    m_applyingValues = true;
    m_pitch->setValues(dsp::PitchConfig{});
    {
        // Resets to the processed sound without triggering the audition handler on a preview that
        // is stopped next.
        const QSignalBlocker blocker(m_audition);
        m_audition->setCurrentIndex(0);
    }
    {
        // Taken under the cache's mutex because the preview or exporter worker may be reading the
        // cached pitch curve.
        const std::lock_guard lock(m_analysisCache->mutex);
        m_analysisCache->key.clear();
        m_analysisCache->curve.reset();
    }
    m_loadedKey = entry.key;
    m_preview.stop();
    m_vocalPath = entry.vocal;
    m_instrumentalPath = entry.instrumental;
    // The key, name and sample rate of the entry seed the new project. Its stages are filled by
    // buildProject below.
    m_project = mix::makeProject(entry.key.toStdString(), entry.name.toStdString(), entry.rate);
    {
        const QSignalBlocker separated(m_separated);
        const QSignalBlocker pitch(m_pitch->enabledBox());
        const QSignalBlocker reverb(m_reverbEnabled);
        const QSignalBlocker strength(m_pitch->strengthSlider());
        const QSignalBlocker wet(m_reverbWet);
        const QSignalBlocker decay(m_reverbDecay);
        const QSignalBlocker preDelay(m_reverbPreDelay);
        m_separated->setChecked(true);
        m_pitch->enabledBox()->setChecked(false);
        m_reverbEnabled->setChecked(false);
        m_pitch->strengthSlider()->setValue(50);
        // The strength and wet labels are set by hand because the slider signals that normally
        // update them are blocked.
        m_pitch->strengthLabel()->setText(QStringLiteral("50%"));
        m_reverbWet->setValue(20);
        m_reverbWetLabel->setText(QStringLiteral("20%"));
        m_reverbDecay->setValue(1.5);
        m_reverbPreDelay->setValue(0);
    }
    m_applyingValues = false;
    m_presets->sync();
    // Rebuilt from the reset widgets. With m_projectReady set, the first submit compares its
    // result against this project.
    m_project = buildProject();
    // A new song always starts from frame 0, dropping any seek made on the previous song.
    m_pendingStartFrame = 0;
    m_playRequested = false;
    m_projectReady = true;
    m_status->setText(QStringLiteral("已选择 ") + entry.name + QStringLiteral("，可播放并实时调节；首次播放准备音高分析。"));
    record(QStringLiteral("mix.song_selected"), {{QStringLiteral("song_key"), entry.key},
                                                 {QStringLiteral("frames"), double(entry.frames)},
                                                 {QStringLiteral("sample_rate"), double(entry.rate)}});
}

void MixingPage::chooseImport()
{
    // While an import runs, the import button acts as its cancel button.
    if (m_importBridge.busy()) {
        m_importBridge.cancel();
        return;
    }
    const QString path = ui::openFileName(
        this, QStringLiteral("导入歌曲"), m_settings.data.mixingImportDir,
        QStringLiteral("音频文件 (*.wav *.mp3 *.flac *.m4a *.aac *.ogg *.opus *.wma *.aif *.aiff)"));
    if (!path.isEmpty())
        importSong(path);
}

void MixingPage::importSong(const QString& path)
{
    // Refuses to start while an import or export is running, so only one separation task exists at
    // a time.
    if (m_importBridge.busy() || m_exporting || path.isEmpty())
        return;
    m_playRequested = false;
    m_preview.stop();
    m_settings.data.mixingImportDir = QFileInfo(path).absolutePath();
    // A failed save is only recorded. The import goes ahead anyway.
    if (!m_settings.save())
        record(QStringLiteral("mix.settings_save_failed"));
    m_status->setText(QStringLiteral("正在导入歌曲，准备分离人声与伴奏（CPU）…"));
    record(QStringLiteral("mix.import_started"));
    m_importBridge.start({path}, QJsonObject());
    poll();
}

void MixingPage::importSnapshot(const QJsonObject& snapshot)
{
    const QString stage = snapshot.value(QStringLiteral("stage")).toString();
    const QJsonValue progress = snapshot.value(QStringLiteral("progress"));
    // Progress is truncated to a whole percent, so 42.7 shows as 42%.
    m_status->setText(QStringLiteral("导入歌曲 · %1 · %2%（CPU）")
                          .arg(ui::studioStage(stage))
                          .arg(static_cast<qint64>(progress.toDouble())));
    record(QStringLiteral("mix.import_stage"), {{QStringLiteral("task_id"), snapshot.value(QStringLiteral("task_id"))},
                                                {QStringLiteral("stage"), stage},
                                                {QStringLiteral("progress"), progress},
                                                {QStringLiteral("actual_backend"), QStringLiteral("cpu")}});
}

void MixingPage::importFinished(const QJsonObject& snapshot, const QJsonObject& report)
{
    // A success is used only if the repository can reveal the cached key and both stem files
    // exist. Otherwise the user is told to import again.
    const QString state = snapshot.value(QStringLiteral("state")).toString();
    if (state == QLatin1String("succeeded")) {
        const QString key = report.value(QStringLiteral("cache_key")).toString();
        if (!StemsRepository::reveal(m_config.taskRoot, key)) {
            m_status->setText(QStringLiteral("导入完成，但无法恢复歌曲列表记录；请检查数据目录。"));
            return;
        }
        const std::optional<StemsEntry> entry = StemsRepository::find(m_config.taskRoot, key);
        if (entry && QFileInfo::exists(entry->vocal) && QFileInfo::exists(entry->instrumental)) {
            // Passing the key selects and loads the imported song in the rebuilt list.
            refreshSongs(key);
            m_status->setText((report.value(QStringLiteral("cache_hit")).toBool()
                                   ? QStringLiteral("导入完成，已复用校验后的分轨缓存：")
                                   : QStringLiteral("导入完成，人声与伴奏已分离（CPU）："))
                              + entry->name);
        } else {
            m_status->setText(QStringLiteral("导入失败（载入分轨：缓存结果不完整），请重新导入。"));
            record(QStringLiteral("mix.import_load_failed"), {{QStringLiteral("song_key"), key}});
        }
    } else if (state == QLatin1String("cancelled")) {
        m_status->setText(QStringLiteral("已取消导入歌曲，可重新选择歌曲导入。"));
    } else {
        m_status->setText(QStringLiteral("导入失败（") + ui::studioStage(snapshot.value(QStringLiteral("stage")).toString())
                          + QStringLiteral("：") + ui::taskError(snapshot) + QStringLiteral("）"));
    }
    // Collects only the fields that the snapshot and report actually contain.
    QJsonObject fields;
    for (const char* key : {"task_id", "state", "stage", "error_code"})
        copyField(fields, snapshot, QString::fromLatin1(key));
    for (const char* key : {"cache_hit", "actual_backend"})
        copyField(fields, report, QString::fromLatin1(key));
    record(QStringLiteral("mix.import_finished"), fields);
    // Polls at once so the buttons leave their import state without waiting for the timer.
    poll();
}

// Tells whether any given path is one of the loaded stems, comparing the normalised forms. With no
// song loaded it returns false.
bool MixingPage::referencesAny(const QList<QString>& paths) const
{
    if (!songLoaded())
        return false;
    QStringList loaded;
    for (const QString& stem : {m_vocalPath, m_instrumentalPath}) {
        if (!stem.isEmpty())
            loaded << normalised(stem);
    }
    return std::any_of(paths.begin(), paths.end(),
                       [&loaded](const QString& path) { return loaded.contains(normalised(path)); });
}

void MixingPage::setExternalResourceCheck(std::function<bool(const QList<QString>&)> check)
{
    m_externalResourceCheck = std::move(check);
}

void MixingPage::showSongMenu(const QPoint& position)
{
    StemsSongMenuCallbacks callbacks;
    // Menu actions that modify the list are allowed only while nothing is playing, exporting or
    // importing and the page is enabled.
    callbacks.canModify = [this] {
        return !m_preview.busy() && !m_exporting && !m_importBridge.busy() && isEnabled();
    };
    // Without a check from the studio page nothing may be deleted.
    callbacks.resourcesReleasable = [this](const QStringList& paths) {
        // The studio's check returns true for paths still in use, so its negation means the files
        // may be released.
        return m_externalResourceCheck ? !m_externalResourceCheck(paths) : false;
    };
    callbacks.refresh = [this] { listChanged(); };
    callbacks.showMessage = [this](const QString& message) { m_status->setText(message); };
    callbacks.reportAction = [this](const QString& stage, const QString& key, bool success) {
        record(QStringLiteral("mix.song_list_action"), {{QStringLiteral("stage"), stage},
                                                        {QStringLiteral("song_key"), key},
                                                        {QStringLiteral("success"), success}});
    };
    showStemsSongMenu(m_songs, position, m_config.taskRoot, this, std::move(callbacks));
}

// While busy, the refresh is left for poll. songCatalogChanged is emitted in both cases so other
// pages can refresh on their own.
void MixingPage::listChanged()
{
    if (busy()) {
        m_catalogRefreshPending = true;
    } else {
        m_catalogRefreshPending = false;
        refreshSongs(m_loadedKey);
    }
    emit songCatalogChanged();
}

// Same deferral as listChanged, but without emitting songCatalogChanged.
void MixingPage::refreshSongCatalog()
{
    if (busy()) {
        m_catalogRefreshPending = true;
        return;
    }
    m_catalogRefreshPending = false;
    refreshSongs(m_loadedKey);
}

// Picks up stems added or removed elsewhere each time the page is shown, keeping the loaded key
// when it is still listed.
void MixingPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!busy())
        refreshSongs(m_loadedKey);
}

void MixingPage::openStemsDirectory()
{
    // Opens the folder where separated stem pairs are stored. A failure is shown to the user and
    // recorded.
    const bool opened = platform::openFolder(storagePath(m_config.taskRoot, QStringLiteral("separation/pairs")));
    if (!opened)
        m_status->setText(QStringLiteral("无法打开分轨目录，请检查目录权限后重试。"));
    record(QStringLiteral("mix.open_stems_directory"), {{QStringLiteral("opened"), opened}});
}

// ---------------------------------------------------------------- preview

mix::MixProject MixingPage::buildProject() const
{
    // Starts from the current project so the key, name and rate carry over. Only the separation
    // flag and the stages are replaced.
    mix::MixProject project = m_project;
    project.separated = m_separated->isChecked();
    project.stages.clear();
    // The pitch stage is always first. The pitch checkbox's state reaches it only through
    // m_pitch->values(). Its reverb fields hold fixed neutral values so that sameProject compares
    // equal.
    mix::StageParams pitch;
    pitch.kind = mix::kPitchStage;
    pitch.enabled = true;
    // The slider range 0–100 maps to 0–1, so 50 gives 0.5.
    pitch.strength = float(m_pitch->strengthSlider()->value()) / 100.0f;
    pitch.active = true;
    pitch.pitch = m_pitch->values();
    pitch.reverbWet = 0.0f;
    pitch.reverbDecay = 1.5f;
    pitch.reverbPredelay = 0.0f;
    project.stages.push_back(pitch);
    // The reverb stage is added only when reverb is checked. Wet 20 gives 0.2, decay is in seconds
    // and pre-delay in milliseconds.
    if (m_reverbEnabled->isChecked()) {
        mix::StageParams reverb;
        reverb.kind = mix::kReverbStage;
        reverb.enabled = true;
        reverb.strength = 0.0f;
        reverb.active = true;
        reverb.reverbWet = float(m_reverbWet->value()) / 100.0f;
        reverb.reverbDecay = float(m_reverbDecay->value());
        reverb.reverbPredelay = float(m_reverbPreDelay->value());
        project.stages.push_back(reverb);
    }
    return project;
}

void MixingPage::onParamChanged()
{
    // Edits are ignored while widgets are being set programmatically, during an export or import,
    // or with no song loaded.
    if (m_applyingValues || m_exporting || m_importBridge.busy() || !songLoaded())
        return;
    m_presets->sync();
    // The timer is not restarted, so continuous dragging still submits about every 40 ms.
    if (!m_paramTimer.isActive())
        m_paramTimer.start();
}

void MixingPage::submitParameters()
{
    if (!songLoaded())
        return;
    const mix::MixProject built = buildProject();
    // Skips the preview reconfigure when nothing that matters has changed since the last submit.
    if (m_projectReady && sameProject(built, m_project))
        return;
    m_project = built;
    // A running preview picks up the new project while it plays. The shared cache keeps the pitch
    // analysis already done.
    m_preview.configureProject(m_project, m_analysisCache);
    m_projectReady = true;
    record(QStringLiteral("mix.preview_parameters"),
           {{QStringLiteral("tempo_percent"), mix::FileProcessor::pitchOf(m_project).tempoPercent}});
}

void MixingPage::playClicked()
{
    // The play button toggles: while playing, it pauses.
    if (m_preview.snapshot().state == mix::StreamingPreview::Playing) {
        m_preview.pause(true);
        return;
    }
    play();
}

void MixingPage::play()
{
    // Needs an output device and a ready project. A busy preview (paused or buffering) is resumed,
    // while a stopped one is flagged for poll to start on its next tick.
    if (!isEnabled() || m_outputDeviceId.isEmpty() || !songLoaded() || !m_projectReady)
        return;
    if (m_preview.busy())
        m_preview.pause(false);
    else
        m_playRequested = true;
}

void MixingPage::stop()
{
    m_playRequested = false;
    m_preview.stop();
}

void MixingPage::seekReleased()
{
    // frame = total × value / kSeekSteps, split to avoid overflow. For total 123457 and value
    // 5000: 12×5000 + 3457×5000/10000 = 60000 + 1728 = 61728.
    const std::uint64_t total = m_preview.snapshot().totalFrames;
    const std::uint64_t frame = total / kSeekSteps * std::uint64_t(m_seek->value())
                                + total % kSeekSteps * std::uint64_t(m_seek->value()) / kSeekSteps;
    // With no preview running, the frame is stored and used as the start frame of the next
    // playback.
    if (m_preview.busy())
        m_preview.seek(frame);
    else
        m_pendingStartFrame = frame;
}

void MixingPage::cancelProcessing()
{
    // During an export, only the export is cancelled. Preview and pending edits are left as they
    // are.
    if (m_exporting) {
        m_exporter->cancel();
        return;
    }
    // Drops the pending edit and stops preview buffering or playback.
    m_paramTimer.stop();
    m_playRequested = false;
    m_preview.stop();
    m_status->setText(QStringLiteral("已取消处理，可继续调整参数或重新播放。"));
}

void MixingPage::startPlayback(std::uint64_t startFrame)
{
    // The request flag is cleared first, so a failed guard is not retried on every poll.
    m_playRequested = false;
    if (!isEnabled() || !m_projectReady)
        return;
    // The mix levels, the freshly built project and the audition mode are all set before start, so
    // the first audio already uses them.
    m_preview.configure(m_previewMix);
    m_preview.configureProject(buildProject(), m_analysisCache);
    m_preview.audition(m_audition->currentIndex() == 1);
    m_preview.start(fsPath(m_vocalPath), fsPath(m_instrumentalPath), m_outputDeviceId.toStdWString(), startFrame);
    // Lets other pages release the audio device this preview now uses.
    emit audioClaimed();
    record(QStringLiteral("mix.playback_started"),
           {{QStringLiteral("song_key"), m_loadedKey}, {QStringLiteral("start_frame"), double(startFrame)}});
}

void MixingPage::poll()
{
    // Runs a list refresh that was deferred while the page was busy.
    if (m_catalogRefreshPending && !busy()) {
        m_catalogRefreshPending = false;
        refreshSongs(m_loadedKey);
    }
    // Starts a requested playback once the preview is idle, using the pending seek frame and
    // resetting it to 0.
    if (m_playRequested && !m_preview.busy() && m_projectReady && !m_outputDeviceId.isEmpty())
        startPlayback(std::exchange(m_pendingStartFrame, 0));

    const audio::Snapshot snapshot = m_preview.snapshot();
    m_time->setText(clockText(snapshot.playedFrames, snapshot.sampleRate) + QStringLiteral(" / ")
                    + clockText(snapshot.totalFrames, snapshot.sampleRate));
    const std::uint64_t total = snapshot.totalFrames;
    // While the user drags the slider, its position is not overwritten.
    if (m_seek->isSliderDown()) {
        m_seek->setEnabled(total > 0 && !m_exporting);
    } else if (total > 0) {
        // played is clamped to total, so the value never exceeds kSeekSteps.
        const std::uint64_t played = std::min(snapshot.playedFrames, total);
        // The same split as in seekReleased, in reverse. Played 61728 of 123457 gives 0 +
        // 61728×10000/123457 = 4999.
        m_seek->setValue(int(played / total * kSeekSteps + played % total * kSeekSteps / total));
        m_seek->setEnabled(!m_exporting);
    } else {
        m_seek->setValue(0);
        m_seek->setEnabled(false);
    }
    // Buffering during an export keeps the export's phase text instead.
    if (!m_exporting && m_preview.busy() && snapshot.state == mix::StreamingPreview::Buffering)
        m_status->setText(QStringLiteral("正在准备试听…"));

    // busyChanged is emitted only on transitions, not on every tick.
    const bool nowBusy = busy();
    if (nowBusy != m_lastBusy) {
        m_lastBusy = nowBusy;
        emit busyChanged(nowBusy);
    }
    icons::setPlaybackAction(m_play, snapshot.state == mix::StreamingPreview::Playing,
                             snapshot.state == mix::StreamingPreview::Paused, QStringLiteral("播放"));
    updateWidgets(snapshot);
    // Status text and the state event are produced once per state change.
    if (snapshot.state != m_lastState)
        showState(snapshot);
}

void MixingPage::updateWidgets(const audio::Snapshot& snapshot)
{
    const bool running = m_preview.busy();
    const bool importing = m_importBridge.busy();
    const bool playingOrPaused =
        snapshot.state == mix::StreamingPreview::Playing || snapshot.state == mix::StreamingPreview::Paused;
    // While running, the button stays enabled only when playing or paused, where it toggles pause.
    m_play->setEnabled(!importing && songLoaded() && !m_outputDeviceId.isEmpty() && m_projectReady
                       && (!running || playingOrPaused));
    m_stop->setEnabled(running);
    m_songs->setEnabled(!running && !importing && !m_exporting);
    m_import->setEnabled(!m_exporting);
    icons::setActionName(m_import, importing ? QStringLiteral("取消导入") : QStringLiteral("导入歌曲"));
    m_import->setToolTip(importing ? QStringLiteral("取消当前歌曲的导入与分离。") : kImportTooltip);
    // Export waits until a pending edit has been submitted.
    m_export->setEnabled(songLoaded() && !m_exporting && !importing && m_projectReady && !m_paramTimer.isActive());
    // Cancel applies to an export, a pending edit or buffering.
    m_cancelProcessing->setEnabled(m_exporting || m_paramTimer.isActive()
                                   || snapshot.state == mix::StreamingPreview::Buffering);
    m_audition->setEnabled(m_projectReady && !m_exporting);
    // Kept disabled on every update. See its construction.
    m_separated->setEnabled(false);
    const bool processing = songLoaded() && !m_exporting && !importing;
    m_pitch->setEnabled(processing);
    m_presets->setEnabled(processing);
    m_reverbEnabled->setEnabled(processing);
    // Strength applies only while pitch correction is checked.
    m_pitch->strengthSlider()->setEnabled(processing && m_pitch->enabledBox()->isChecked());
    const bool reverb = processing && m_reverbEnabled->isChecked();
    m_reverbWet->setEnabled(reverb);
    m_reverbDecay->setEnabled(reverb);
    m_reverbPreDelay->setEnabled(reverb);
}

void MixingPage::showState(const audio::Snapshot& snapshot)
{
    // Status text changes only when a song is loaded and no export runs, but the state is always
    // remembered and recorded.
    if (!m_exporting && songLoaded()) {
        switch (snapshot.state) {
        case mix::StreamingPreview::Playing:
            m_status->setText(QStringLiteral("流式试听中，可边听边调节参数。"));
            break;
        case mix::StreamingPreview::Paused:
            m_status->setText(QStringLiteral("已暂停，可调整参数后继续试听。"));
            break;
        case mix::StreamingPreview::Finished:
            m_status->setText(QStringLiteral("播放完成"));
            break;
        case mix::StreamingPreview::Stopped:
            m_status->setText(QStringLiteral("已停止，可继续调参或导出。"));
            break;
        case mix::StreamingPreview::Failed:
            m_status->setText(QStringLiteral("播放失败：") + previewErrorText(snapshot.error));
            break;
        default:
            break;
        }
    }
    m_lastState = snapshot.state;
    record(QStringLiteral("mix.state"), {{QStringLiteral("state_code"), snapshot.state},
                                         {QStringLiteral("error_code"), snapshot.error},
                                         {QStringLiteral("played_frames"), double(snapshot.playedFrames)},
                                         {QStringLiteral("stage_code"), snapshot.stage},
                                         {QStringLiteral("starvation"), double(snapshot.starvations)},
                                         {QStringLiteral("clipped"), double(snapshot.limitedSamples)},
                                         {QStringLiteral("sample_rate"), double(snapshot.sampleRate)},
                                         {QStringLiteral("detail"), QString::fromStdString(m_preview.detail())}});
}

void MixingPage::setOutputDevice(const QString& id)
{
    // The same id is a no-op. A new one stops playback, and an empty id keeps play disabled until
    // a device is chosen.
    if (id == m_outputDeviceId)
        return;
    m_playRequested = false;
    m_preview.stop();
    m_outputDeviceId = id;
    m_status->setText(id.isEmpty() ? QStringLiteral("请到设置页选择输出设备。")
                                   : QStringLiteral("输出设备已更新，可以重新播放。"));
    record(QStringLiteral("mix.output_changed"), {{QStringLiteral("selected"), !id.isEmpty()}});
    poll();
}

VoicePreset MixingPage::capturePreset() const
{
    VoicePreset preset;
    preset.pitch = m_pitch->values();
    preset.offlineFx.enabled = m_reverbEnabled->isChecked();
    preset.offlineFx.wet = m_reverbWet->value();
    preset.offlineFx.decayMs = int(std::lround(m_reverbDecay->value() * 1000.0));
    preset.offlineFx.preDelayMs = int(m_reverbPreDelay->value());
    return preset;
}

// Sets all controls in one pass with the edit handlers muted, then schedules a single submit. It
// always reports success.
bool MixingPage::applyPreset(const VoicePreset& preset)
{
    m_applyingValues = true;
    m_pitch->setValues(preset.pitch);
    m_reverbEnabled->setChecked(preset.offlineFx.enabled);
    m_reverbWet->setValue(preset.offlineFx.wet);
    m_reverbDecay->setValue(preset.offlineFx.decayMs / 1000.0);
    m_reverbPreDelay->setValue(preset.offlineFx.preDelayMs);
    m_applyingValues = false;
    // Outside these conditions the values are only shown and are submitted later by the next edit.
    if (!m_exporting && !m_importBridge.busy() && songLoaded()) {
        m_presets->sync();
        if (!m_paramTimer.isActive())
            m_paramTimer.start();
    }
    return true;
}

// ---------------------------------------------------------------- export

void MixingPage::requestExport()
{
    // The same guards as the export button, checked again in case the button state is stale.
    if (!songLoaded() || m_exporter->busy() || !m_projectReady || m_paramTimer.isActive())
        return;
    // The project's instrumental field holds the song name set in loadEntry. "song.wav" becomes
    // "song（混音版）.wav".
    QString suggestion = QString::fromStdString(m_project.instrumental);
    if (suggestion.endsWith(QLatin1String(".wav"), Qt::CaseInsensitive))
        suggestion.chop(4);
    suggestion += QStringLiteral("（混音版）.wav");
    QString path = ui::saveFileName(this, QStringLiteral("导出混音"), suggestion, QStringLiteral("WAV 音频 (*.wav)"));
    if (path.isEmpty())
        return;
    // Makes sure the output always has a .wav extension, even if the dialog returned a name
    // without one.
    if (!path.endsWith(QLatin1String(".wav"), Qt::CaseInsensitive))
        path += QStringLiteral(".wav");

    bool registerSong = false;
    MessageBoxRequest box;
    box.parent = this;
    box.icon = QMessageBox::NoIcon;
    box.title = QStringLiteral("导出混音");
    box.text = QStringLiteral("导出当前效果参数处理后的完整歌曲（人声 + 伴奏），不受原声试听切换影响。");
    box.buttons = QMessageBox::Ok | QMessageBox::Cancel;
    box.defaultButton = QMessageBox::Ok;
    box.escapeButton = QMessageBox::Cancel;
    box.buttonTexts = {{QMessageBox::Ok, QStringLiteral("导出")}, {QMessageBox::Cancel, QStringLiteral("取消")}};
    box.checkBoxText = QStringLiteral("加入曲库（伴唱工作台可直接播放，无需重新分离）");
    // The dialog writes the checkbox state into registerSong.
    box.checkBoxChecked = &registerSong;
    box.plainText = true;
    if (showMessageBox(box) == QMessageBox::Ok)
        exportTo(path, registerSong);
}

void MixingPage::exportTo(const QString& path, bool registerSong)
{
    // The project is built fresh from the widgets, so it matches what the user sees even if no
    // submit has happened.
    if (m_exporter->busy() || !songLoaded())
        return;
    mix::MixProject project = buildProject();
    if (!project.validate(nullptr)) {
        m_status->setText(QStringLiteral("混音参数异常，无法导出。"));
        return;
    }
    mix::MixExporter::Request request;
    request.project = std::move(project);
    request.pitchCache = m_analysisCache;
    request.vocalSource = fsPath(m_vocalPath);
    request.instrumentalSource = fsPath(m_instrumentalPath);
    request.mixOutput = fsPath(path);
    request.exportRoot = fsPath(QDir(m_config.taskRoot).filePath(QStringLiteral("edit/exports")));
    // The registration choice is kept for onExportDone, which reads it after the worker finishes.
    m_registerAfterExport = registerSong;
    m_exporting = true;
    emit busyChanged(true);
    record(QStringLiteral("mix.export_started"),
           {{QStringLiteral("song_key"), m_loadedKey}, {QStringLiteral("register"), registerSong}});
    // If the exporter refuses to start, the busy state is reverted at once, since no completion
    // callback will come.
    if (!m_exporter->start(request)) {
        m_exporting = false;
        emit busyChanged(m_preview.busy() || m_importBridge.busy());
    }
}

void MixingPage::onExportPhase(const std::string& phase)
{
    m_status->setText(phaseLabel(phase) + QStringLiteral("…"));
    record(QStringLiteral("mix.export_phase"), {{QStringLiteral("phase"), QString::fromStdString(phase)}});
}

void MixingPage::onExportDone(const mix::MixExporter::Result& result)
{
    // Cleared before any status text, so showState and the controls are free to update again.
    m_exporting = false;
    emit busyChanged(m_preview.busy() || m_importBridge.busy());
    if (result.cancelled) {
        m_status->setText(QStringLiteral("已取消导出。"));
        record(QStringLiteral("mix.export_cancelled"));
        return;
    }
    const QString code = QString::fromStdString(result.code);
    const QString phase = QString::fromStdString(result.phase);
    // Shows the failing phase and reason and reports that no file was published.
    if (!result.ok) {
        m_status->setText(QStringLiteral("导出失败（") + ui::studioStage(phase) + QStringLiteral("：")
                          + ui::errorReason(code) + QStringLiteral("），未发布任何文件。"));
        record(QStringLiteral("mix.export_failed"), {{QStringLiteral("phase"), phase}, {QStringLiteral("error"), code}});
        return;
    }

    const QString mixFile = QString::fromStdString(result.mixPath.string());
    // Remembers the export folder so the "open last export location" button works in later
    // sessions.
    m_settings.data.mixingExportDir = QFileInfo(mixFile).absolutePath();
    if (!m_settings.save())
        record(QStringLiteral("mix.export_directory_save_failed"));
    m_openExport->setEnabled(true);

    // A zero sample rate gives 0 s. For 10,584,000 frames at 44100 Hz: 240 s, shown as 04:00.
    const std::uint64_t seconds = result.sampleRate == 0 ? 0 : result.frames / result.sampleRate;
    const QString exportKey = QString::fromStdString(result.exportKey);
    QString message = QStringLiteral("导出完成：%1（%2:%3，峰值 %4，用时 %5 秒）")
                          .arg(QFileInfo(mixFile).fileName(), twoDigits(seconds / 60), twoDigits(seconds % 60))
                          .arg(result.peak, 0, 'f', 3)
                          .arg(result.elapsedMs / 1000.0, 0, 'f', 1);
    if (m_registerAfterExport) {
        m_registerAfterExport = false;
        const QString songName = QString::fromStdString(m_project.instrumental);
        EditedRegistration registration;
        registration.key = exportKey;
        // Without a song name, the first 12 characters of the export key name the new entry.
        registration.name = songName.isEmpty() ? exportKey.left(12) : songName + QStringLiteral("（混音版）");
        registration.stemsKey = m_loadedKey;
        registration.frames = result.frames;
        registration.rate = std::int32_t(result.sampleRate);
        QString error;
        if (StemsRepository::registerEdited(m_config.taskRoot, registration, &error)) {
            message += QStringLiteral("，已加入曲库。");
            // Refreshes the list so the new entry appears, keeping the current song loaded.
            refreshSongs(m_loadedKey);
            emit editedRegistered(exportKey);
            record(QStringLiteral("mix.export_registered"),
                   {{QStringLiteral("export_key"), exportKey}, {QStringLiteral("name"), registration.name}});
        } else {
            // A failed registration is appended to the success message. The exported file is still
            // reported.
            message += QStringLiteral("，曲库注册失败（") + ui::errorReason(error) + QStringLiteral("），导出文件不受影响。");
            record(QStringLiteral("mix.export_register_failed"), {{QStringLiteral("error"), error}});
        }
    }
    m_status->setText(message);
    record(QStringLiteral("mix.export_done"), {{QStringLiteral("export_key"), exportKey},
                                               {QStringLiteral("frames"), double(result.frames)},
                                               {QStringLiteral("rate"), double(result.sampleRate)},
                                               {QStringLiteral("peak_sample"), result.peak},
                                               {QStringLiteral("elapsed_ms"), result.elapsedMs}});
}

void MixingPage::openExportDirectory()
{
    const QString folder = m_settings.data.mixingExportDir;
    // The folder must still exist before it is opened. A stale setting shows the same message as a
    // failed open.
    const bool opened = !folder.isEmpty() && QFileInfo(folder).isDir() && platform::openPath(folder);
    if (!opened)
        m_status->setText(QStringLiteral("上次导出目录不存在或无法打开，请重新导出后再试。"));
    record(QStringLiteral("mix.open_export_directory"), {{QStringLiteral("opened"), opened}});
}

// Stops everything the page may be running before the window closes: the pending edit, the export,
// playback and the import.
void MixingPage::stopForClose()
{
    m_paramTimer.stop();
    m_exporter->cancel();
    m_playRequested = false;
    m_preview.stop();
    m_importBridge.cancel();
}

}  // namespace quillora::desktop
