// Song list, opening a song and the two track views of the editor dialog.

#include "editor/editor_page.h"

#include "editor/project_io.h"
#include "editor/waveform_view.h"
#include "tasks/task_bridge.h"
#include "uikit/error_messages.h"

#include <QFileInfo>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>

#include <limits>

namespace quillora::desktop {

namespace {

// Formats whole seconds as zero-padded mm:ss, and a rate of 0 returns 00:00 instead of dividing by
// zero. For example, 5,292,000 frames at 44100 Hz is 120 s, giving "02:00". Minutes are not
// capped: 6000 s gives "100:00".
QString clockText(std::uint64_t frames, std::uint32_t rate)
{
    if (rate == 0)
        return QStringLiteral("00:00");
    const std::uint64_t seconds = frames / rate;
    return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// A selected value of 0 means no selection, so a clip whose id is 0 is never drawn as selected.
std::vector<ClipBox> clipBoxes(const std::vector<edit::Clip>& clips, std::uint64_t selected)
{
    std::vector<ClipBox> boxes;
    boxes.reserve(clips.size());
    for (const edit::Clip& clip : clips) {
        ClipBox box;
        box.id = clip.id;
        box.place = clip.place;
        box.length = clip.length();
        box.selected = selected != 0 && clip.id == selected;
        box.muted = clip.muted;
        box.sourceStart = clip.source_start;
        box.gainDb = clip.gain_db;
        box.fadeInMs = clip.fade_in_ms;
        box.fadeOutMs = clip.fade_out_ms;
        boxes.push_back(box);
    }
    return boxes;
}

// Scroll bars hold int: frame numbers past INT_MAX are clamped, never wrapped.
int scrollValue(std::uint64_t frames)
{
    // For example, 3,000,000,000 frames becomes 2,147,483,647.
    return int(std::min<std::uint64_t>(frames, std::uint64_t(std::numeric_limits<int>::max())));
}

}  // namespace

// Public entry to the file-local clockText. poll uses it for the played/total time label.
QString editorClockText(std::uint64_t frames, std::uint32_t rate)
{
    return clockText(frames, rate);
}

// While the page is busy, the reload is only flagged. poll performs it once everything is idle,
// keeping the current song key.
void EditorPage::refreshSongCatalog()
{
    if (busy()) {
        m_catalogReloadPending = true;
        return;
    }
    m_catalogReloadPending = false;
    refreshSongs(m_songKey);
}

// Rebuilds the list from the repository. The blocker stays alive to the end of the function, so
// clearing, refilling and setCurrentRow never fire onCurrentRowChanged, and loadEntry is called
// explicitly once. Each row shows name, missing mark and duration; 183.5 s at 44100 Hz gives
// 8,092,350 frames, shown as "03:03".
void EditorPage::refreshSongs(const QString& key)
{
    m_entries = StemsRepository::list(m_config.taskRoot, false);
    const QSignalBlocker blocker(m_songList);
    m_songList->clear();
    for (const StemsEntry& entry : m_entries) {
        QString text = entry.name;
        if (entry.missing)
            text += QStringLiteral("（已失效）");
        text += QStringLiteral("   ");
        if (entry.durationSec > 0.0)
            text += clockText(std::uint64_t(double(entry.rate) * entry.durationSec), entry.rate);
        else
            text += QStringLiteral("—");
        auto* item = new QListWidgetItem(text, m_songList);
        item->setData(Qt::UserRole, entry.key);
    }
    int index = -1;
    // A given key selects its own row, or none if it has vanished. An empty key falls back to the
    // first song.
    if (!key.isEmpty()) {
        for (std::size_t i = 0; i < m_entries.size(); ++i)
            if (m_entries[i].key == key) {
                index = int(i);
                break;
            }
    } else if (!m_entries.empty()) {
        index = 0;
    }
    // No matching row, or an empty catalog, closes the editor instead of leaving a stale song
    // open.
    if (index < 0) {
        closeEditor();
        return;
    }
    m_songList->setCurrentRow(index);
    loadEntry(m_entries[std::size_t(index)]);
}

void EditorPage::closeEditor()
{
    m_songList->setCurrentRow(-1);
    m_songList->clearSelection();
    // Unsaved edits are written while m_songKey still names the song, before it is cleared below.
    if (!m_songKey.isEmpty() && m_controller.dirty()) {
        m_autosaveTimer->stop();
        saveNow();
    }
    m_coordinator->stop();
    m_coordinator->shutdown();
    m_songKey.clear();
    m_vocalSource.clear();
    m_instrumentalSource.clear();
    m_vocalPeaks->cancelPending();
    m_instrumentalPeaks->cancelPending();
    // The controller is reset to a blank project at 44100 Hz with clip ids starting at 1, so no
    // clips from the closed song remain.
    edit::EditProject empty;
    empty.rate = 44100;
    empty.next_clip_id = 1;
    m_controller.reset(empty);
    m_snaps.clear();
    m_snapReady = false;
    m_loop->setChecked(false);
    for (WaveformView* view : {m_vocalView, m_instrumentalView}) {
        view->setEnvelope(nullptr);
        view->setTimeline(0, 0);
    }
    updateScroll();
    setStatus(m_entries.empty() ? QStringLiteral("暂无已分离歌曲，请先导入。") : QStringLiteral("请选择歌曲后显示波形。"));
}

// The row -1 that closeEditor sets, and any out-of-range row, is ignored.
void EditorPage::onCurrentRowChanged(int row)
{
    if (row < 0 || std::size_t(row) >= m_entries.size())
        return;
    // The entry is held by value, so it does not depend on m_entries staying unchanged during the
    // calls below.
    const StemsEntry entry = m_entries[std::size_t(row)];
    if (entry.missing)
        promptRelinkOrRemove(entry);
    else
        loadEntry(entry);
}

// Reselecting the open song is a no-op. That also keeps refreshSongs from reloading the current
// song. Any drag in progress is cancelled first.
void EditorPage::loadEntry(const StemsEntry& entry)
{
    if (entry.key == m_songKey)
        return;
    m_controller.endDrag(false);
    // The outgoing song's edits are saved before m_songKey is replaced.
    if (!m_songKey.isEmpty() && m_controller.dirty()) {
        m_autosaveTimer->stop();
        saveNow();
    }
    m_coordinator->shutdown();
    m_songKey = entry.key;
    // Separation and analysis work started for the previous song is cancelled, and its snap data
    // is cleared.
    if (m_separationTask->busy())
        m_separationTask->cancel();
    m_vocalSource = entry.vocal;
    m_instrumentalSource = entry.instrumental;
    m_pendingAnalysisKey.clear();
    if (m_analysisTask->busy())
        m_analysisTask->cancel();
    m_snaps.clear();
    m_snapReady = false;
    m_loop->setChecked(false);
    for (WaveformView* view : {m_vocalView, m_instrumentalView}) {
        view->setEnvelope(nullptr);
        view->setTimeline(entry.rate, entry.frames);
        view->applyViewWindow(0, entry.frames);
    }
    updateScroll();

    const std::string key = entry.key.toStdString();
    // A per-track frame count of 0 falls back to the song's shared frame count.
    edit::EditProject project =
        edit::makeProject(key, entry.name.toStdString(), entry.vocalFrames ? entry.vocalFrames : entry.frames,
                          entry.instrumentalFrames ? entry.instrumentalFrames : entry.frames, entry.rate);
    bool restored = false;
    bool loadFailed = false;
    const QString path = project_io::defaultPath(m_config.taskRoot, m_songKey);
    if (!path.isEmpty() && QFileInfo::exists(path)) {
        edit::EditProject saved;
        saved.rate = 44100;
        saved.next_clip_id = 1;
        const project_io::Outcome outcome = project_io::load(path, saved);
        if (!outcome.ok) {
            loadFailed = true;
            record(QStringLiteral("edit.project_load_failed"), {{QStringLiteral("error_code"), outcome.code}});
            setStatus(QStringLiteral("工程文件无法读取：") + ui::errorReason(outcome.code) + QStringLiteral(" 已重置为原曲。"));
        } else if (saved.stems_key == key && saved.timeline_frames == entry.frames && saved.rate == entry.rate) {
            const int answer = m_environment.dialogs.choose(
                this, QStringLiteral("恢复编辑工程"), QStringLiteral("这首歌存在已保存的编辑工程。恢复上次编辑，还是重置为原曲？"),
                {QStringLiteral("恢复上次编辑"), QStringLiteral("重置为原曲")}, QString(), nullptr);
            // Index 0 is the first button, "恢复上次编辑". Any other answer keeps the fresh project.
            if (answer == 0) {
                project = saved;
                restored = true;
            }
        }
    }
    m_controller.reset(project);
    record(restored ? QStringLiteral("edit.project_restored") : QStringLiteral("edit.project_reset"),
           {{QStringLiteral("song_key"), m_songKey}, {QStringLiteral("clips"), double(project.clips.size())}});
    // The coordinator opens at the controller's revision. Both peak requests carry its task
    // context, so onPeaks can drop envelopes from an earlier session.
    m_coordinator->open(m_controller.project(), m_controller.revision());
    const edit::TaskContext context = m_coordinator->taskContext();
    m_vocalPeaks->request(m_vocalSource.toStdWString(), context);
    m_instrumentalPeaks->request(m_instrumentalSource.toStdWString(), context);
    // The reason an unreadable project was reset stays in view.
    if (!loadFailed)
        setStatus(restored ? QStringLiteral("已恢复编辑：") + entry.name : QStringLiteral("已选择 ") + entry.name);
    record(QStringLiteral("edit.song_selected"), {{QStringLiteral("song_key"), m_songKey},
                                                  {QStringLiteral("frames"), double(entry.frames)},
                                                  {QStringLiteral("sample_rate"), int(entry.rate)},
                                                  {QStringLiteral("restored"), restored}});
}

void EditorPage::connectView(WaveformView* view, edit::Track track)
{
    // A seek in the instrumental view re-emits the vocal view's seekRequested, so both tracks
    // share one seek handler. That handler moves the cursor, seeks the coordinator and turns
    // looping off.
    if (view == m_instrumentalView)
        connect(view, &WaveformView::seekRequested, m_vocalView, &WaveformView::seekRequested);
    else
        connect(view, &WaveformView::seekRequested, this, [this](std::uint64_t frame) {
            m_controller.setCursor(frame);
            m_coordinator->seek(m_controller.interaction().cursor);
            m_loop->setChecked(false);
        });
    connect(view, &WaveformView::regionSelected, this, [this](std::uint64_t start, std::uint64_t end) {
        m_controller.setRegion(start, end);
        // A zero-length selection unchecks the loop, so applyLoopFromControls then clears the loop
        // instead of keeping the old one.
        if (start == end)
            m_loop->setChecked(false);
        applyLoopFromControls();
        record(QStringLiteral("edit.region_selected"),
               {{QStringLiteral("start_frame"), double(start)}, {QStringLiteral("end_frame"), double(end)}});
    });
    connect(view, &WaveformView::viewChanged, this,
            [this, view](std::uint64_t start, std::uint64_t span) { syncViews(view, start, span); });
    // The captured track routes clip clicks and drags to the controller for the right lane.
    connect(view, &WaveformView::clipClicked, this, [this, track](std::uint64_t id) { m_controller.selectClip(track, id); });
    connect(view, &WaveformView::clipDragStarted, this, [this, track](std::uint64_t id) { m_controller.beginDrag(track, id); });
    connect(view, &WaveformView::clipBodyDragged, this,
            [this](std::uint64_t, std::uint64_t place) { m_controller.dragBody(place); });
    connect(view, &WaveformView::clipHandleDragged, this,
            [this](std::uint64_t, bool leftEdge, std::int64_t delta) { m_controller.dragHandle(leftEdge, delta); });
    connect(view, &WaveformView::clipDragFinished, this, [this] { m_controller.endDrag(true); });
    connect(view, &WaveformView::clipDragCancelled, this, [this] { m_controller.endDrag(false); });
}

void EditorPage::syncViews(WaveformView* view, std::uint64_t start, std::uint64_t span)
{
    // The flag stops the other view's own viewChanged from calling back into syncViews and
    // bouncing the window between the two views.
    if (m_syncingViews)
        return;
    m_syncingViews = true;
    (view == m_vocalView ? m_instrumentalView : m_vocalView)->applyViewWindow(start, span);
    updateScroll();
    m_syncingViews = false;
}

void EditorPage::updateScroll()
{
    // Blocking the scroll bar's signals keeps its value handler from moving the views while range
    // and value are rewritten. For example, total 10,000,000 and span 2,000,000 give a range of 0
    // to 8,000,000 and a page step of 2,000,000.
    const QSignalBlocker blocker(m_scroll);
    const std::uint64_t total = m_vocalView->totalFrames();
    const std::uint64_t span = m_vocalView->viewSpan();
    m_scroll->setRange(0, span >= total ? 0 : scrollValue(total - span));
    m_scroll->setPageStep(scrollValue(span));
    m_scroll->setValue(scrollValue(m_vocalView->viewStart()));
}

void EditorPage::fitWholeSong()
{
    m_vocalView->applyViewWindow(0, m_vocalView->totalFrames());
    // If a sync is already in progress, only the vocal view is refitted.
    if (m_syncingViews)
        return;
    m_syncingViews = true;
    // The instrumental view takes the span the vocal view actually ended up with, so both views
    // show the same window.
    m_instrumentalView->applyViewWindow(0, m_vocalView->viewSpan());
    updateScroll();
    m_syncingViews = false;
}

void EditorPage::onVisualChanged(const edit::EditProject& project)
{
    const edit::InteractionState& state = m_controller.interaction();
    // The selected clip id goes only to the track that holds the selection. The other track gets 0
    // and shows no selection.
    m_vocalView->setClips(
        clipBoxes(project.clips, state.selected_track == edit::Track::Vocal ? state.selected_clip : 0));
    m_instrumentalView->setClips(clipBoxes(
        project.instrumental_clips, state.selected_track == edit::Track::Instrumental ? state.selected_clip : 0));
    syncInteraction(state);
    syncPropPanel(project);
    refreshCommandControls();
}

void EditorPage::syncInteraction(const edit::InteractionState& state)
{
    for (WaveformView* view : {m_vocalView, m_instrumentalView}) {
        view->setPlayhead(state.cursor);
        view->setRegion(state.region_start, state.region_end);
    }
}

void EditorPage::onPeaks(bool vocal, edit::PeakEnvelopePtr envelope, const edit::TaskContext& context)
{
    // Envelopes from a previous song or session are dropped, so a late result cannot paint over
    // the current waveform.
    if (!m_coordinator->sameSession(context))
        return;
    (vocal ? m_vocalView : m_instrumentalView)->setEnvelope(std::move(envelope));
}

}  // namespace quillora::desktop
