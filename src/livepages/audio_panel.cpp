/*
 * Drives the karaoke playback page. It shows a song list fed by a SongLibrary, a lyric panel with
 * an online lyrics client, transport buttons, and two sliders running from 0 to 200 that set the
 * vocal and instrumental percents of the playback mix. The constructor builds the sections,
 * applies the saved volumes, connects signals, loads the library and starts a timer. On each tick
 * poll finishes any pending deletion, runs the selected-song and lyric-alignment steps, may
 * auto-start playback, and refreshes the buttons, the time and the lyric position from one
 * playback snapshot. Settings are saved on each volume or folder change; state reaches the outside
 * through stateChanged, playingChanged and eventRecorded.
 */
#include "livepages/audio_panel.h"

#include "audio/microphone.h"
#include "audio/wasapi.h"
#include "core/storage_locations.h"
#include "core/user_settings.h"
#include "livepages/song_list_widgets.h"
#include "lyric/lyric_panel.h"
#include "uikit/file_dialogs.h"
#include "uikit/ui_common.h"
#include "uikit/ui_icons.h"
#include "uikit/waiting_label.h"

#include <QButtonGroup>
#include <QElapsedTimer>
#include <QCheckBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>

namespace quillora::desktop {
namespace {

// The file types offered by the chooseSongs dialog.
const QString kSongFilter =
    QStringLiteral("音频 (*.wav *.mp3 *.flac *.m4a *.aac *.ogg *.opus *.wma *.aif *.aiff)");

// An injected sink factory takes precedence; otherwise each call of the factory makes a WASAPI
// song sink.
audio::SinkFactory songSink(const AudioPanelSeams& seams)
{
    if (seams.sinkFactory)
        return seams.sinkFactory;
    return [] { return audio::makeWasapiSongSink(); };
}

QPushButton* iconButton(const QString& text, const char* objectName, icons::Id id, icons::Display display,
                        QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(objectName));
    icons::apply(button, id, display);
    return button;
}

// A missing clock becomes a millisecond clock that starts on its first read, so the first value is
// 0; the timer is held in a shared_ptr, so copies of the function share it.
AudioPanelSeams withDefaults(AudioPanelSeams seams)
{
    if (!seams.clockMs) {
        seams.clockMs = [clock = std::make_shared<QElapsedTimer>()] {
            if (!clock->isValid())
                clock->start();
            return clock->elapsed();
        };
    }
    return seams;
}

// Keeps volumes in the sliders' 0–200 range; e.g. a saved 250 becomes 200 and -5 becomes 0.
int percent(int value)
{
    return std::clamp(value, 0, 200);
}

}  // namespace

// Truncates to whole seconds and pads minutes and seconds to two digits without wrapping into
// hours; e.g. 5,292,000 frames at 44100 Hz are 120 s, shown as "02:00", and 3 hours show as
// "180:00". Rate 0 gives "00:00" instead of dividing by zero.
QString clockText(std::uint64_t frames, std::uint32_t rate)
{
    if (rate == 0)
        return QStringLiteral("00:00");
    const std::uint64_t seconds = frames / rate;
    const std::uint64_t minutes = seconds / 60;
    return QStringLiteral("%1:%2").arg(minutes, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// songSink(m_seams) reads m_seams, so m_seams must be declared before m_playback. The microphone
// feed is passed only when a microphone exists.
AudioPanel::AudioPanel(UserSettings& settings, QWidget* parent, std::shared_ptr<audio::Microphone> microphone,
                       RuntimeConfig config, AudioPanelSeams seams)
    : QWidget(parent)
    , m_seams(withDefaults(std::move(seams)))
    , m_settings(settings)
    , m_microphone(std::move(microphone))
    , m_playback(songSink(m_seams), m_microphone ? &m_microphone->feed : nullptr, true)
    , m_library(this)
    , m_taskRoot(config.taskRoot)
    , m_separation(config, this, TaskKind::Separate)
    , m_alignment(config, this)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    buildSongsSection();
    buildLyricPanel();
    buildTransportSection();
    layout->addWidget(m_songsSection, 1);
    layout->addWidget(m_transportSection, 0);

    // Saved volumes are clamped before use. connectSignals runs later, so these setValue calls do
    // not reach setVolume and do not save settings again.
    m_mixConfig.vocalPercent = std::uint32_t(percent(m_settings.data.karaokeOriginalVolume));
    m_mixConfig.instrumentalPercent = std::uint32_t(percent(m_settings.data.karaokeInstrumentalVolume));
    m_mixConfig.outputPercent = 100;
    m_vocalSlider->setValue(int(m_mixConfig.vocalPercent));
    m_instrumentalSlider->setValue(int(m_mixConfig.instrumentalPercent));
    m_vocalValueLabel->setText(QStringLiteral("%1%").arg(m_mixConfig.vocalPercent));
    m_instrumentalValueLabel->setText(QStringLiteral("%1%").arg(m_mixConfig.instrumentalPercent));
    // The mix is applied once here; after that, only slider changes reapply it.
    configurePlayback();

    connectSignals();

    // A saved "lyrics hidden" flag is turned on and saved again, so the panel always starts with
    // subtitles visible.
    if (!m_settings.data.karaokeLyricsVisible) {
        m_settings.data.karaokeLyricsVisible = true;
        m_settings.save();
    }
    m_lyricPanel->setSubtitleVisible(true);

    // The timer drives every periodic update, every kPollIntervalMs.
    connect(&m_pollTimer, &QTimer::timeout, this, &AudioPanel::poll);
    m_pollTimer.start(kPollIntervalMs);

    m_library.downloadedLyricsFolder = storagePath(m_taskRoot, QStringLiteral("lyrics/downloaded"));
    // The exclusions are set before mergeRegistered and restoreLibrary, so removed songs stay out
    // of the rebuilt list; the poll call that follows sets the buttons without waiting for the
    // first tick.
    m_library.setExcludedPaths(m_settings.data.karaokeRemovedSongs);
    mergeRegistered();
    restoreLibrary();
    poll();
}

// The timer stops and the library and lyric client are disconnected first, so none of their
// signals reaches a half-destroyed panel while members and children are torn down.
AudioPanel::~AudioPanel()
{
    m_pollTimer.stop();
    m_library.disconnect(this);
    m_lyricClient->disconnect(this);
}

void AudioPanel::buildSongsSection()
{
    m_songsSection = new QWidget(this);
    m_songsSection->setObjectName(QStringLiteral("songsSection"));
    auto* layout = new QVBoxLayout(m_songsSection);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("歌曲列表"), m_songsSection);
    title->setObjectName(QStringLiteral("sectionTitle"));
    header->addWidget(title);
    header->addStretch(1);
    m_songCount = new QLabel(QStringLiteral("0 首"), m_songsSection);
    m_songCount->setObjectName(QStringLiteral("songCount"));
    header->addWidget(m_songCount);
    layout->addLayout(header);

    // The hint is never shown; its text only serves as the section's tooltip.
    QLabel* hint = ui::text(
        QStringLiteral("人声、伴奏或完整歌曲都可导入，软件自动分离双轨；双击列表里的歌曲播放。输出设备在设置页选择。"),
        "muted", m_songsSection);
    hint->hide();
    m_songsSection->setToolTip(hint->text());

    m_songList = new SongListWidget(m_songsSection);
    m_songList->setObjectName(QStringLiteral("songList"));
    // Right clicks emit customContextMenuRequested, which connectSignals routes to showSongMenu.
    m_songList->setContextMenuPolicy(Qt::CustomContextMenu);
    m_songList->setWordWrap(true);
    m_songList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_songList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_songList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_songList->setMinimumHeight(180);
    layout->addWidget(m_songList, 1);

    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    // Checking this button switches to batch mode; the batch actions below stay hidden until then.
    m_batchButton = new QPushButton(QStringLiteral("批量处理"), m_songsSection);
    m_batchButton->setObjectName(QStringLiteral("songBatchMode"));
    m_batchButton->setCheckable(true);
    m_batchButton->setToolTip(QStringLiteral("勾选多首歌曲，从列表中批量移除，保留本地文件"));
    icons::apply(m_batchButton, icons::Id::Copy, icons::Display::IconAndText);
    column->addWidget(m_batchButton);

    m_batchActions = new QWidget(m_songsSection);
    m_batchActions->setObjectName(QStringLiteral("songBatchActions"));
    auto* actions = new QHBoxLayout(m_batchActions);
    actions->setContentsMargins(0, 0, 0, 0);
    m_selectAllButton = new QPushButton(QStringLiteral("全选"), m_batchActions);
    m_selectAllButton->setObjectName(QStringLiteral("songSelectAll"));
    actions->addWidget(m_selectAllButton);
    m_removeSelectedButton = new QPushButton(QStringLiteral("移除所选（0）"), m_batchActions);
    m_removeSelectedButton->setObjectName(QStringLiteral("songRemoveSelected"));
    actions->addWidget(m_removeSelectedButton, 1);
    m_batchActions->hide();
    column->addWidget(m_batchActions);

    m_selectSongsButton =
        iconButton(QStringLiteral("选择歌曲"), "selectSongs", icons::Id::FileAdd, icons::Display::IconAndText, m_songsSection);
    column->addWidget(m_selectSongsButton);
    m_selectFolderButton = iconButton(QStringLiteral("选择文件夹"), "selectSongFolder", icons::Id::FolderAdd,
                                      icons::Display::IconAndText, m_songsSection);
    column->addWidget(m_selectFolderButton);
    layout->addLayout(column);
}

void AudioPanel::buildLyricPanel()
{
    m_lyricPanel = new LyricPanel(this);
    m_lyricPanel->setObjectName(QStringLiteral("lyricPanel"));
    m_lyricPanel->setStatus(QStringLiteral("选择歌曲后这里会显示歌词；也可以手动导入 LRC 或联网下载。"));

    m_titleLabel = new SongTitleLabel(QStringLiteral("尚未导入歌曲"));
    m_titleLabel->setObjectName(QStringLiteral("songSelection"));
    m_titleLabel->setAlignment(Qt::AlignCenter);
    // The accessible name is set from fullText once, when the label is created.
    m_titleLabel->setAccessibleName(m_titleLabel->fullText());
    m_titleLabel->setMinimumWidth(0);
    m_titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_lyricPanel->addSongHeading(m_titleLabel);

    m_lyricClient = new LrclibClient(this);
    // An empty seam URL selects the built-in LRCLIB base URL; a negative step delay keeps the
    // client's own delay.
    m_lyricClient->setBaseUrl(m_seams.lyricsServiceUrl.isEmpty() ? QUrl(QString::fromLatin1(kLrclibBaseUrl))
                                                                 : m_seams.lyricsServiceUrl);
    if (m_seams.lyricsStepDelayMs >= 0)
        m_lyricClient->setStepDelayMs(m_seams.lyricsStepDelayMs);
}

void AudioPanel::buildTransportSection()
{
    m_transportSection = new QWidget(this);
    m_transportSection->setObjectName(QStringLiteral("transportSection"));
    auto* layout = new QVBoxLayout(m_transportSection);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto* controls = new QHBoxLayout;
    m_playButton = new QPushButton(QStringLiteral("播放"), m_transportSection);
    m_playButton->setObjectName(QStringLiteral("playStems"));
    m_playButton->setProperty("primary", true);
    m_playButton->setToolTip(QStringLiteral("播放或继续播放当前音频。"));
    icons::apply(m_playButton, icons::Id::Play, icons::Display::IconOnly);
    controls->addWidget(m_playButton);
    m_stopButton = new QPushButton(QStringLiteral("停止"), m_transportSection);
    m_stopButton->setObjectName(QStringLiteral("stopStems"));
    m_stopButton->setToolTip(QStringLiteral("停止当前播放。"));
    icons::apply(m_stopButton, icons::Id::Stop, icons::Display::IconOnly);
    controls->addWidget(m_stopButton);
    m_controlSlots = new QWidget(m_transportSection);
    m_controlSlots->setObjectName(QStringLiteral("controlSlots"));
    auto* slotRow = new QHBoxLayout(m_controlSlots);
    slotRow->setContentsMargins(0, 0, 0, 0);
    slotRow->setSpacing(8);
    m_controlSlots->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    controls->addWidget(m_controlSlots);
    controls->addStretch(1);
    m_timeLabel = new QLabel(QStringLiteral("00:00 / 00:00"), m_transportSection);
    m_timeLabel->setObjectName(QStringLiteral("playbackTime"));
    controls->addWidget(m_timeLabel);
    layout->addLayout(controls);
    layout->addSpacing(8);

    // The lambda hands back the new slider and value label through reference parameters; the 0–200
    // range matches percent().
    const auto volumeColumn = [this](const QString& name, const char* sliderName, QSlider*& slider,
                                     QLabel*& value) {
        auto* column = new QVBoxLayout;
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(name, m_transportSection));
        row->addStretch(1);
        value = new QLabel(m_transportSection);
        value->setObjectName(QStringLiteral("muted"));
        value->setMinimumWidth(40);
        row->addWidget(value);
        column->addLayout(row);
        slider = new QSlider(Qt::Horizontal, m_transportSection);
        slider->setObjectName(QString::fromLatin1(sliderName));
        slider->setRange(0, 200);
        column->addWidget(slider);
        return column;
    };
    auto* volumes = new QHBoxLayout;
    volumes->setSpacing(6);
    volumes->addLayout(volumeColumn(QStringLiteral("原唱"), "originalVolume", m_vocalSlider, m_vocalValueLabel), 1);
    volumes->addSpacing(20);
    volumes->addLayout(
        volumeColumn(QStringLiteral("伴奏"), "instrumentalVolume", m_instrumentalSlider, m_instrumentalValueLabel), 1);
    layout->addLayout(volumes);

    // Notices carry file and host names: plain text only.
    m_statusLabel = ui::text(QStringLiteral("请选择歌曲或文件夹"), "audioStatus", m_transportSection);
    layout->addWidget(m_statusLabel);
    layout->addWidget(ui::taskWaitingText(&m_separation, m_transportSection));
    // The waiting label shows only the time; what is awaited stands before it.
    auto* waiting = new QHBoxLayout;
    waiting->setSpacing(6);
    m_waitingTitle = ui::text(QString(), "muted", m_transportSection);
    m_waitingTitle->setObjectName(QStringLiteral("audioWaitingTitle"));
    m_waitingTitle->setWordWrap(false);
    m_waitingTitle->hide();
    waiting->addWidget(m_waitingTitle);
    // The callback both returns the text and updates the title beside it, hiding the title when
    // nothing is awaited; waitingText's order decides which one task is named.
    waiting->addWidget(ui::waitingText(m_transportSection, [this] {
        const QString text = waitingText();
        m_waitingTitle->setText(text);
        m_waitingTitle->setVisible(!text.isEmpty());
        return text;
    }), 1);
    layout->addLayout(waiting);
}

void AudioPanel::connectSignals()
{
    connect(m_batchButton, &QPushButton::toggled, this, &AudioPanel::setBatchMode);
    connect(m_selectAllButton, &QPushButton::clicked, this, &AudioPanel::toggleSelectAll);
    // m_batchSelection is read at click time, not when the connection is made.
    connect(m_removeSelectedButton, &QPushButton::clicked, this, [this] { removeSongs(m_batchSelection); });
    connect(m_songList, &QWidget::customContextMenuRequested, this, &AudioPanel::showSongMenu);
    connect(m_vocalSlider, &QSlider::valueChanged, this, [this](int value) { setVolume(true, value); });
    connect(m_instrumentalSlider, &QSlider::valueChanged, this, [this](int value) { setVolume(false, value); });

    auto* segments = new QWidget;
    auto* segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    auto* group = new QButtonGroup(segments);
    // Exclusive, so exactly one mode stays checked; the external mode is disabled, so embedded
    // stays the checked one.
    group->setExclusive(true);
    const auto segment = [&](const QString& text, const char* name, icons::Id id, const QString& tip) {
        auto* button = new QPushButton(text, segments);
        button->setObjectName(QString::fromLatin1(name));
        button->setCheckable(true);
        button->setProperty("segment", true);
        button->setToolTip(tip);
        icons::apply(button, id, icons::Display::IconAndText);
        group->addButton(button);
        segmentRow->addWidget(button);
        return button;
    };
    m_embeddedButton = segment(QStringLiteral("软件内"), "subtitleModeEmbedded", icons::Id::Window,
                               QStringLiteral("在软件内显示歌词字幕"));
    m_embeddedButton->setChecked(true);
    m_externalButton = segment(QStringLiteral("外置"), "subtitleModeExternal", icons::Id::External,
                               QStringLiteral("独立字幕窗口尚未实现；该项保留，实现后即可切换"));
    m_externalButton->setEnabled(false);
    m_lyricPanel->addHeaderWidget(segments);

    connect(m_selectSongsButton, &QPushButton::clicked, this, &AudioPanel::chooseSongs);
    connect(m_selectFolderButton, &QPushButton::clicked, this, &AudioPanel::chooseFolder);
    connectLyricSignals();
    connect(&m_library, &SongLibrary::changed, this, &AudioPanel::refreshSongs);
    connect(&m_library, &SongLibrary::notice, this, [this](const QString& message) {
        m_statusLabel->setText(message);
        record(QStringLiteral("library.import"), {{QStringLiteral("count"), int(m_library.songs().size())}});
    });
    connect(&m_library, &SongLibrary::scanFinished, this, [this] {
        scanNextFolder();
        emit stateChanged();
    });
    // Row -1 (cleared) and row changes during batch mode or a deletion never select a song.
    connect(m_songList, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0 && !m_batchMode && !m_deletionActive)
            selectSong(row);
    });
    connect(m_songList, &QListWidget::itemDoubleClicked, this, [this] {
        if (!m_batchMode && !m_deletionActive)
            play();
    });
    connect(&m_separation, &TaskBridge::snapshotChanged, this, &AudioPanel::separationProgress);
    connect(&m_separation, &TaskBridge::completed, this, &AudioPanel::separationFinished);
    // One button for both: while playing it sets the session's pause flag; in any other state it
    // calls play.
    connect(m_playButton, &QPushButton::clicked, this, [this] {
        if (m_playback.snapshot().state == audio::Session::Playing)
            m_playback.pause = true;
        else
            play();
    });
    connect(m_stopButton, &QPushButton::clicked, this, &AudioPanel::stop);
}

// Adds the given widgets in order, skipping nulls, then a stretch; does nothing if the slot layout
// is not a QHBoxLayout. Each call appends another stretch.
void AudioPanel::setControlButtons(QPushButton* first, QPushButton* second, QCheckBox* box, QPushButton* key)
{
    auto* row = qobject_cast<QHBoxLayout*>(m_controlSlots->layout());
    if (!row)
        return;
    for (QWidget* widget : {static_cast<QWidget*>(first), static_cast<QWidget*>(second),
                            static_cast<QWidget*>(box), static_cast<QWidget*>(key)}) {
        if (widget)
            row->addWidget(widget);
    }
    row->addStretch(1);
}

void AudioPanel::setOutputDevice(const QString& id)
{
    // Only stored here; poll enables Play only when an output device id is set.
    m_outputDeviceId = id;
}

bool AudioPanel::playing() const
{
    return m_playback.snapshot().state == audio::Session::Playing;
}

bool AudioPanel::playbackActive() const
{
    return !m_playback.idle;
}

// Counts active playback as busy; updateBlocked below leaves playback out but adds lyric alignment
// and queued folders.
bool AudioPanel::busy() const
{
    return m_deletionActive || !m_playback.idle || m_separation.busy() || m_library.isScanning();
}

bool AudioPanel::updateBlocked() const
{
    return m_deletionActive || m_separation.busy() || m_library.isScanning() || alignmentRunning() ||
           !m_queuedFolders.isEmpty();
}

void AudioPanel::setVolume(bool original, int value)
{
    // The mix takes the clamped value; settings are saved on every slider step.
    const int clamped = percent(value);
    if (original) {
        m_mixConfig.vocalPercent = std::uint32_t(clamped);
        configurePlayback();
        m_vocalValueLabel->setText(QStringLiteral("%1%").arg(value));
        m_settings.data.karaokeOriginalVolume = value;
    } else {
        m_mixConfig.instrumentalPercent = std::uint32_t(clamped);
        configurePlayback();
        m_instrumentalValueLabel->setText(QStringLiteral("%1%").arg(value));
        m_settings.data.karaokeInstrumentalVolume = value;
    }
    m_settings.save();
    record(QStringLiteral("audio.volume_changed"),
           {{QStringLiteral("bus"), original ? QStringLiteral("original") : QStringLiteral("instrumental")},
            {QStringLiteral("percent"), value}});
}

void AudioPanel::configurePlayback()
{
    try {
        // configure may throw audio::Failure; it is caught so a slider move never lets an
        // exception escape into Qt's signal dispatch.
        m_playback.configure(m_mixConfig);
    } catch (const audio::Failure&) {
        // Percents are clamped and the page's control is in range; nothing to report.
    }
}

void AudioPanel::chooseSongs()
{
    const QString caption = QStringLiteral("选择歌曲");
    const QString start = m_settings.data.karaokeSongsDir;
    const QStringList files = ui::openFileNames(this, caption, start, kSongFilter);
    if (files.isEmpty())
        return;
    addSongs(files);
    // The next dialog starts in the folder of the first chosen file; a cancelled dialog leaves
    // settings unchanged.
    m_settings.data.karaokeSongsDir = QFileInfo(files.first()).absolutePath();
    m_settings.save();
}

void AudioPanel::chooseFolder()
{
    const QString caption = QStringLiteral("选择歌曲文件夹（包含子文件夹）");
    const QString start = m_settings.data.karaokeFolderDir;
    const QString folder = ui::existingFolder(this, caption, start);
    if (folder.isEmpty())
        return;
    // The songs are added before the folder is remembered and saved.
    addFolder(folder);
    m_settings.data.karaokeFolderDir = folder;
    m_settings.save();
}

QString AudioPanel::waitingText() const
{
    // Priority order: alignment, lyric lookup, library scan, then a session that is still
    // starting; empty when none applies.
    if (alignmentRunning())
        return QStringLiteral("自动对齐歌词");
    if (lyricClientBusy())
        return QStringLiteral("联网匹配歌词");
    if (m_library.isScanning())
        return QStringLiteral("读取歌曲信息");
    if (m_playback.snapshot().state == audio::Session::Starting)
        return QStringLiteral("准备歌曲播放");
    return {};
}

void AudioPanel::record(const QString& event, const QJsonObject& fields)
{
    emit eventRecorded(event, fields);
}

void AudioPanel::poll()
{
    // While a deletion is pending, the rest of poll is skipped until finishDeletion clears
    // m_deletionActive.
    if (m_deletionActive) {
        finishDeletion();
        if (m_deletionActive)
            return;
    }
    prepareSelected();
    maybeAlignLyrics();
    // Auto-start waits until no preparation is requested, separation is idle, the session is idle
    // and a prepared vocal path exists.
    if (m_autoStartPending && !m_prepareRequested && !m_separation.busy() && m_playback.idle &&
        !m_preparedVocal.isEmpty())
        startPlayback();

    const audio::Snapshot s = m_playback.snapshot();
    const bool isBusy = busy();
    const bool isPlaying = s.state == audio::Session::Playing;
    // playingChanged is optional and fires only on a change, not on every tick.
    if (isPlaying != m_lastPlaying) {
        m_lastPlaying = isPlaying;
        if (playingChanged)
            playingChanged(isPlaying);
    }

    const bool scanning = m_library.isScanning();
    m_selectSongsButton->setEnabled(!scanning);
    m_selectFolderButton->setEnabled(!scanning);
    const bool separating = m_separation.busy();
    icons::setPlaybackAction(m_playButton, isPlaying, s.state == audio::Session::Paused,
                             separating ? QStringLiteral("分离中…") : QStringLiteral("播放"));
    // Play needs a song, an output device and no separation, and the session must be idle, playing
    // or paused, so it stays disabled while the session is starting.
    m_playButton->setEnabled(!m_currentSongId.isEmpty() && !m_outputDeviceId.isEmpty() && !separating &&
                             (m_playback.idle || isPlaying || s.state == audio::Session::Paused));
    // Stop stays usable while anything is busy or a preparation is requested, so waiting work can
    // be cancelled.
    m_stopButton->setEnabled(isBusy || m_prepareRequested);

    m_timeLabel->setText(clockText(s.playedFrames, s.sampleRate) + QStringLiteral(" / ") +
                         clockText(s.totalFrames, s.sampleRate));
    // Position in milliseconds is playedFrames*1000/sampleRate; e.g. 66150 frames at 44100 Hz give
    // 1500 ms. Rate 0 gives 0.
    m_lyricPanel->setPositionMs(s.sampleRate == 0 ? 0 : (long long)(s.playedFrames * 1000 / s.sampleRate));

    if (m_currentSongId.isEmpty()) {
        m_lyricPanel->setImportEnabled(false);
        m_lyricPanel->setDownloadEnabled(false);
    } else {
        const int index = m_library.indexOf(m_currentSongId);
        const bool clientIdle = !lyricClientBusy();
        m_lyricPanel->setImportEnabled(clientIdle);
        // Download needs a known duration above zero, an idle client and no alignment; import
        // needs only an idle client.
        const bool timed = index >= 0 && m_library.songs().at(index).durationSec > 0.0;
        m_lyricPanel->setDownloadEnabled(timed && clientIdle && !alignmentRunning());
    }

    recordFlagEvents(s);
    if (s.state != m_lastState || isBusy != m_lastBusy) {
        // Status text changes only on a state change and not while preparing or separating, so
        // their messages are not overwritten; recording and stateChanged follow any change of
        // state or busy.
        if (s.state != m_lastState && !m_prepareRequested && !separating) {
            const QString text = stateText(s);
            if (!text.isEmpty())
                m_statusLabel->setText(text);
        }
        m_lastState = s.state;
        m_lastBusy = isBusy;
        recordState(s);
        emit stateChanged();
    }

    // Diagnostics are recorded on each state change, and while playing also once 5000 ms have
    // passed since m_diagnosticsStartMs; a negative start means no periodic record.
    if (s.state != m_lastDiagnosticsState)
        recordPlaybackDiagnostics(s, QStringLiteral("state"));
    else if (s.state == audio::Session::Playing && m_diagnosticsStartMs >= 0 &&
             m_seams.clockMs() - m_diagnosticsStartMs >= 5000)
        recordPlaybackDiagnostics(s, QStringLiteral("periodic"));
}

}  // namespace quillora::desktop
