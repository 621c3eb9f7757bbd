// Playback and separation of the song panel: play requests, the playback run
// and its events and diagnostics, and the separation host's results.
#include "livepages/audio_panel.h"

#include "livepages/device_hash.h"
#include "uikit/error_messages.h"

#include <QFileInfo>
#include <QJsonValue>
#include <QLabel>
#include <QUuid>

namespace quillora::desktop {
namespace {

// Builds a fresh random UUID without braces for each call; startPlayback takes a new one per run,
// so every event of a single run shares one task_id and events of earlier runs never do.
QString newTaskId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Returns the control_source tag for events: "microphone_level" when the mix follows the
// microphone, otherwise "manual".
QString controlSource(const audio::MixConfig& config)
{
    return config.followMicrophone ? QStringLiteral("microphone_level") : QStringLiteral("manual");
}

// Maps a stage name from a separation progress snapshot to status text. Any stage not in the
// table, including an empty or missing one, falls back to the generic "preparing" text. "publish"
// shows the same text as "validate".
QString progressText(const QString& stage)
{
    static const QHash<QString, QString> texts{
        {QStringLiteral("identify"), QStringLiteral("检查歌曲")},
        {QStringLiteral("decode"), QStringLiteral("解码中")},
        {QStringLiteral("separate"), QStringLiteral("分离中")},
        {QStringLiteral("validate"), QStringLiteral("校验双轨")},
        {QStringLiteral("publish"), QStringLiteral("校验双轨")},
        {QStringLiteral("cache_invalid"), QStringLiteral("缓存失效，重新分离")},
        {QStringLiteral("cache_hit"), QStringLiteral("缓存就绪")},
    };
    return texts.value(stage, QStringLiteral("准备分离"));
}

// Turns a separation error code into user-facing text. Exact rows match only the identical code.
// Prefix rows match any code that starts with the name, so a code such as "INPUT_IO_READ" gets the
// INPUT_IO text. Codes that match no row, including an empty code, get
// ui::logReferenceSuffix(code) instead.
QString separationFailureText(const QString& code)
{
    struct Row {
        const char* code;
        bool prefix;
        const char* text;
    };
    // The rows are kept static so the table is built once. Rows that share a message repeat the
    // same text, so that message can be changed per code later.
    static const Row rows[] = {
        {"INPUT_CHANGED", false, "歌曲文件在处理期间发生变化，请重试。"},
        {"DECODE_FAILED", false, "音频无法解码，请检查文件。"},
        {"DURATION_LIMIT", false, "本版支持单首不超过 6 分钟的音频。"},
        {"INPUT_LIMIT", false, "文件为空或超过 512 MiB。"},
        {"CACHE_LIMIT", false, "缓存或磁盘空间不足，请到设置 → 用户数据与缓存清理异常缓存后重试。"},
        {"DISK_SPACE", false, "缓存或磁盘空间不足，请到设置 → 用户数据与缓存清理异常缓存后重试。"},
        {"MODEL_INTEGRITY", false, "分离模型校验失败，请检查本地组件。"},
        {"MODEL_CONTRACT", false, "分离模型校验失败，请检查本地组件。"},
        {"COMPONENT_MISSING", false, "请到设置 → 功能组件安装歌曲分离环境后重试。"},
        {"ENVIRONMENT_VERSION", false, "本地分离环境未准备好。"},
        {"ENVIRONMENT_OR_INPUT", false, "本地分离环境未准备好。"},
        {"DECODER_MISSING", false, "本地分离环境未准备好。"},
        {"INPUT_DENIED", true, "歌曲文件读不到，可能被杀毒软件或复制中的程序占用；请复制到本机磁盘后重试。"},
        {"INPUT_IO", true, "歌曲文件读不到，可能被杀毒软件或复制中的程序占用；请复制到本机磁盘后重试。"},
        {"WORKSPACE_DENIED", true,
         "本机数据目录不可写，请检查目录权限、磁盘空间，并确认没有第二个Quillora实例在运行。"},
        {"WORKSPACE_IO", true, "本机数据目录不可写，请检查目录权限、磁盘空间，并确认没有第二个Quillora实例在运行。"},
    };
    // The scan is linear and the first matching row wins, so a new prefix row placed above a
    // longer exact code would take over that code.
    for (const Row& row : rows) {
        const QString rowCode = QString::fromLatin1(row.code);
        if (row.prefix ? code.startsWith(rowCode) : code == rowCode)
            return QString::fromUtf8(row.text);
    }
    return ui::logReferenceSuffix(code);
}

// A succeeded report names both stems and both exist; anything less can
// never play.
bool stemsUsable(const QJsonObject& report)
{
    // Both paths must be non-empty and must be regular files at the moment of the check.
    // separationFinished uses this to turn a "succeeded" report that fails the check into
    // "failed".
    const QString vocal = report.value(QStringLiteral("vocal")).toString();
    const QString instrumental = report.value(QStringLiteral("instrumental")).toString();
    return !vocal.isEmpty() && !instrumental.isEmpty() && QFileInfo(vocal).isFile() &&
           QFileInfo(instrumental).isFile();
}

}  // namespace

// Handles a play request. It ignores the request when the panel is disabled or no song is
// selected, and shows a hint when no output device is chosen. An active run is only resumed. In
// every other case it asks for the current song's stems to be prepared and marks that playback
// should start once they are ready.
void AudioPanel::play()
{
    if (!isEnabled() || m_currentSongId.isEmpty())
        return;
    if (m_outputDeviceId.isEmpty()) {
        m_statusLabel->setText(QStringLiteral("请先到设置页选择输出设备，再播放。"));
        return;
    }
    // idle is false while a run exists, whether it is playing or paused, so clearing pause resumes
    // that run instead of starting a second one.
    if (!m_playback.idle) {
        m_playback.pause = false;
        return;
    }
    // The request stays pending until startPlayback runs, which clears it on every path. Cancelled
    // or failed separations also clear it.
    m_autoStartPending = true;
    // A separation already running for this song will fill the prepared paths through
    // separationFinished, so no second preparation is requested.
    if (m_separation.busy() && m_separatingSongId == m_currentSongId)
        return;
    // The paths are cleared so that this request gets them fresh, from the library entry or from
    // the separation result. prepareSelected consumes m_prepareRequested.
    m_preparedVocal.clear();
    m_preparedInstrumental.clear();
    m_prepareRequested = true;
}

// Starts a playback run with the prepared stem paths on the chosen output device. Both guards
// clear the pending auto-start flag, so a start that is refused is not tried again by itself.
void AudioPanel::startPlayback()
{
    if (!isEnabled()) {
        m_autoStartPending = false;
        return;
    }
    if (m_outputDeviceId.isEmpty()) {
        m_autoStartPending = false;
        m_statusLabel->setText(QStringLiteral("请先到设置页选择输出设备，再播放。"));
        return;
    }
    // Writes the final diagnostics of the previous run while its task id is still current. The
    // call does nothing when there was no previous run or its final record was already written.
    recordPlaybackDiagnostics(m_playback.snapshot(), QStringLiteral("final"));
    m_autoStartPending = false;
    // Per-run tracking is reset here. Flags start at 0 so that recordFlagEvents logs loaded and
    // device_opened once for this run. Diagnostics are no longer final, and the diagnostics clock
    // restarts.
    m_playbackTaskId = newTaskId();
    m_lastFlags = 0;
    m_lastDiagnosticsState = 0;
    m_diagnosticsFinal = false;
    m_diagnosticsStartMs = m_seams.clockMs();
    emit playbackClaimed();
    // The stem paths are passed as std::string and the device id as a wide string.
    m_playback.start(m_preparedVocal.toStdString(), m_preparedInstrumental.toStdString(),
                     m_outputDeviceId.toStdWString(), 0);
    record(QStringLiteral("audio.requested"),
           {{QStringLiteral("task_id"), m_playbackTaskId},
            {QStringLiteral("song_id"), m_currentSongId},
            {QStringLiteral("stage"), QStringLiteral("load")},
            {QStringLiteral("backend"), QStringLiteral("wasapi_shared")},
            {QStringLiteral("control_source"), controlSource(m_mixConfig)},
            {QStringLiteral("microphone_task_id"), m_microphoneTaskId},
            {QStringLiteral("original_percent"), int(m_mixConfig.vocalPercent)},
            {QStringLiteral("instrumental_percent"), int(m_mixConfig.instrumentalPercent)},
            {QStringLiteral("master_percent"), int(m_mixConfig.outputPercent)},
            {QStringLiteral("output_id_sha256"), detail::hashDevice(m_outputDeviceId)},
            {QStringLiteral("playback_policy"), QStringLiteral("song_mmcss_v1")}});
}

// Stops everything the panel may have running: the playback run, separation, queued folder
// imports, the library scan, alignment and lyric downloads. It also drops pending prepare and
// auto-start requests.
void AudioPanel::stop()
{
    m_prepareRequested = false;
    m_autoStartPending = false;
    // The stop flag is atomic. The run is expected to notice it on its own, so idle can still be
    // false right after this call.
    m_playback.stop.exchange(true);
    m_separation.cancel();
    m_queuedFolders.clear();
    m_library.cancelScan();
    cancelAlignment();
    cancelLyricDownload();
    // playingChanged(false) is reported only on a real change from playing, and only when a
    // callback is set, so repeated stops do not notify again.
    if (m_lastPlaying) {
        m_lastPlaying = false;
        if (playingChanged)
            playingChanged(false);
    }
    record(QStringLiteral("audio.stop_requested"),
           {{QStringLiteral("task_id"), m_playbackTaskId}, {QStringLiteral("song_id"), m_currentSongId}});
}

// Stores the new control and its source, then reapplies the mix through configurePlayback even
// when no run is active. The change is logged only while a run exists.
void AudioPanel::setControl(const live::Control& control, bool fromMicrophoneLevel, const QString& microphoneTaskId)
{
    m_microphoneTaskId = microphoneTaskId;
    m_mixConfig.followMicrophone = fromMicrophoneLevel;
    m_mixConfig.control = control;
    configurePlayback();
    if (m_playback.idle)
        return;
    record(QStringLiteral("audio.control_changed"),
           {{QStringLiteral("task_id"), m_playbackTaskId},
            {QStringLiteral("mode"), int(control.mode)},
            {QStringLiteral("activity"), int(control.activity)},
            {QStringLiteral("key_held"), control.key_held},
            {QStringLiteral("control_source"), controlSource(m_mixConfig)},
            {QStringLiteral("microphone_task_id"), m_microphoneTaskId}});
}

// Writes one diagnostics event for the current run. It skips the write when there is no run id,
// after the final record, and for states outside the range Playing..Failed, which relies on the
// order of the Session enum. Stage index 0 is logged as load, 1 as device, and anything else as
// playback.
void AudioPanel::recordPlaybackDiagnostics(const audio::Snapshot& s, const QString& reason)
{
    if (m_playbackTaskId.isEmpty() || m_diagnosticsFinal || s.state < audio::Session::Playing ||
        s.state > audio::Session::Failed)
        return;
    const audio::PlaybackDiagnostics d = m_playback.diagnostics();
    const QString stage = s.stage == 0 ? QStringLiteral("load")
                          : s.stage == 1 ? QStringLiteral("device")
                                         : QStringLiteral("playback");
    record(QStringLiteral("audio.diagnostics"),
           {{QStringLiteral("task_id"), m_playbackTaskId},
            {QStringLiteral("diagnostic_schema"), 1},
            {QStringLiteral("reason"), reason},
            {QStringLiteral("state_code"), int(s.state)},
            {QStringLiteral("stage"), stage},
            {QStringLiteral("error_code"), int(s.error)},
            {QStringLiteral("native_error"), int(s.nativeError)},
            {QStringLiteral("failure_operation"), QString::fromLatin1(d.failureOperation)},
            {QStringLiteral("sample_rate"), qint64(s.sampleRate)},
            {QStringLiteral("played_frames"), double(s.playedFrames)},
            {QStringLiteral("buffer_frames"), double(d.bufferFrames)},
            {QStringLiteral("buffer_ms"), s.sampleRate == 0 ? 0.0 : d.bufferFrames * 1000.0 / s.sampleRate},
            {QStringLiteral("padding_observations"), double(d.paddingObservations)},
            {QStringLiteral("minimum_padding_frames"),
             d.paddingObservations == 0 ? QJsonValue() : QJsonValue(double(d.minimumPaddingFrames))},
            {QStringLiteral("max_service_gap_us"), double(d.maxServiceGapUs)},
            {QStringLiteral("max_render_us"), double(d.maxRenderUs)},
            {QStringLiteral("max_submit_us"), double(d.maxSubmitUs)},
            {QStringLiteral("starvation_observations"), double(s.starvations)},
            {QStringLiteral("last_starvation_frame"),
             s.starvations == 0 ? QJsonValue() : QJsonValue(double(d.lastStarvationFrame))},
            {QStringLiteral("limited_samples"), double(s.limitedSamples)},
            {QStringLiteral("mmcss_requested"), d.mmcssRequested},
            {QStringLiteral("mmcss_registered"), d.mmcssRegistered},
            {QStringLiteral("mmcss_error"), qint64(d.mmcssError)},
            {QStringLiteral("device_mix_rate"), qint64(d.deviceMixRate)},
            {QStringLiteral("device_mix_channels"), qint64(d.deviceMixChannels)},
            {QStringLiteral("mix_format_error"), int(d.mixFormatError)}});
    // Once the state is Finished or later, further calls write nothing until startPlayback resets
    // the flag. The time is reset so that the next interval is measured from this record.
    m_diagnosticsFinal = s.state >= audio::Session::Finished;
    m_lastDiagnosticsState = s.state;
    m_diagnosticsStartMs = m_seams.clockMs();
}

// Logs flag bits only on a rising edge against the previous snapshot. Flags going 0→1 log loaded;
// going 1→3 then logs only device_opened. A bit that clears and sets again is logged again.
void AudioPanel::recordFlagEvents(const audio::Snapshot& s)
{
    if ((s.flags & 1u) && !(m_lastFlags & 1u)) {
        record(QStringLiteral("audio.loaded"), {{QStringLiteral("task_id"), m_playbackTaskId},
                                                {QStringLiteral("stage"), QStringLiteral("load")},
                                                {QStringLiteral("frames"), double(s.totalFrames)}});
    }
    if ((s.flags & 2u) && !(m_lastFlags & 2u)) {
        record(QStringLiteral("audio.device_opened"), {{QStringLiteral("task_id"), m_playbackTaskId},
                                                       {QStringLiteral("stage"), QStringLiteral("device")},
                                                       {QStringLiteral("sample_rate"), qint64(s.sampleRate)},
                                                       {QStringLiteral("channels"), 2}});
    }
    m_lastFlags = s.flags;
}

// Writes one state event per call with the run's counters. Any repetition control is up to the
// caller.
void AudioPanel::recordState(const audio::Snapshot& s)
{
    record(QStringLiteral("audio.state"), {{QStringLiteral("task_id"), m_playbackTaskId},
                                           {QStringLiteral("state_code"), int(s.state)},
                                           {QStringLiteral("stage"), QStringLiteral("playback")},
                                           {QStringLiteral("error_code"), int(s.error)},
                                           {QStringLiteral("native_error"), int(s.nativeError)},
                                           {QStringLiteral("played_frames"), double(s.playedFrames)},
                                           {QStringLiteral("limited_samples"), double(s.limitedSamples)},
                                           {QStringLiteral("starvation_observations"), double(s.starvations)}});
}

// Status text for a snapshot. A Failed state picks its text by error code, and unknown error codes
// get a generic text with the log hint. Any state that is not listed, such as idle or loading,
// gives an empty string.
QString AudioPanel::stateText(const audio::Snapshot& s)
{
    switch (s.state) {
    case audio::Session::Playing:
        return QStringLiteral("正在播放所选歌曲");
    case audio::Session::Paused:
        return QStringLiteral("已暂停");
    case audio::Session::Finished:
        return QStringLiteral("播放完成");
    case audio::Session::Failed:
        switch (audio::Error(s.error)) {
        case audio::Error::OpenFailed:
            return QStringLiteral("分轨文件不可读，请重新准备所选歌曲。");
        case audio::Error::StemsMismatch:
            return QStringLiteral("双轨校验失败，请重新分离。");
        case audio::Error::DeviceSetup:
            return QStringLiteral("无法打开所选输出设备，请刷新并重新选择。");
        case audio::Error::DeviceCall:
            return QStringLiteral("输出设备失效，播放已停止。");
        case audio::Error::Stalled:
            return QStringLiteral("输出设备长时间未推进，播放已停止。");
        default:
            return QStringLiteral("播放失败。") + ui::logReferenceHint();
        }
    default:
        return {};
    }
}

// Consumes a pending prepare request only when the panel is quiet: a song is selected, no run
// exists, no separation is busy or assigned, and the panel is enabled. Otherwise the request stays
// pending for a later call.
void AudioPanel::prepareSelected()
{
    if (!m_prepareRequested || m_currentSongId.isEmpty() || !m_playback.idle || m_separation.busy() ||
        !m_separatingSongId.isEmpty() || !isEnabled())
        return;
    const int index = m_library.indexOf(m_currentSongId);
    // A song that is no longer in the library also leaves the request set.
    if (index < 0)
        return;
    const SongEntry& song = m_library.songs().at(index);
    // Registered songs that already have both stems play them directly, without separation.
    if (song.registered && !song.vocal.isEmpty() && !song.instrumental.isEmpty()) {
        m_prepareRequested = false;
        m_preparedVocal = song.vocal;
        m_preparedInstrumental = song.instrumental;
        m_statusLabel->setText(QStringLiteral("双轨已就绪 · 编辑版无需重新分离"));
        return;
    }
    m_prepareRequested = false;
    m_separatingSongId = m_currentSongId;
    // The id is copied because m_separatingSongId can be cleared while start runs.
    const QString id = m_currentSongId;
    // Separation gets the song's source path and empty options. If start refuses, the song is no
    // longer marked as separating and the request is restored so that it can be retried.
    if (!m_separation.start({song.path}, QJsonObject())) {
        m_separatingSongId.clear();
        m_prepareRequested = true;
        return;
    }
    // If m_separatingSongId was cleared during start, the row keeps whatever state it got then,
    // instead of being overwritten by the preparing text.
    if (!m_separatingSongId.isEmpty())
        m_library.setState(id, QStringLiteral("准备分离"), QString());
}

// Shows separation progress on the separating song's row, and also in the status label when that
// song is the current one. For example, stage "decode" with progress 42 gives "解码中 42%". A missing
// progress value reads as 0.
void AudioPanel::separationProgress(const QJsonObject& snapshot)
{
    if (m_separatingSongId.isEmpty())
        return;
    const QString stage = snapshot.value(QStringLiteral("stage")).toString();
    const QString text =
        progressText(stage) + QStringLiteral(" %1%").arg(snapshot.value(QStringLiteral("progress")).toInt());
    m_library.setState(m_separatingSongId, text, QString());
    if (m_separatingSongId == m_currentSongId) {
        QString status = text + QStringLiteral(" · 本机 CPU");
        if (snapshot.contains(QStringLiteral("diagnostic_error")))
            status += QStringLiteral(" · 分离日志不可写或已达上限");
        m_statusLabel->setText(status);
    }
    record(QStringLiteral("separation.stage"), {{QStringLiteral("song_id"), m_separatingSongId},
                                                {QStringLiteral("task_id"), snapshot.value(QStringLiteral("task_id"))},
                                                {QStringLiteral("stage"), snapshot.value(QStringLiteral("stage"))},
                                                {QStringLiteral("progress"), snapshot.value(QStringLiteral("progress"))},
                                                {QStringLiteral("actual_backend"), QStringLiteral("cpu")}});
}

// Handles the end of a separation. The separating id is taken and cleared first, so
// prepareSelected can start another separation. A success is accepted only when both stems are
// usable. Any state other than succeeded or cancelled is treated as a failure.
void AudioPanel::separationFinished(const QJsonObject& snapshot, const QJsonObject& report)
{
    const QString id = m_separatingSongId;
    m_separatingSongId.clear();
    QString state = snapshot.value(QStringLiteral("state")).toString();
    const bool current = !id.isEmpty() && id == m_currentSongId;
    if (state == QLatin1String("succeeded") && !stemsUsable(report))
        state = QStringLiteral("failed");

    if (state == QLatin1String("succeeded")) {
        const QString vocal = report.value(QStringLiteral("vocal")).toString();
        const QString instrumental = report.value(QStringLiteral("instrumental")).toString();
        // A missing duration reads as 0.
        m_library.setReady(id, vocal, instrumental, report.value(QStringLiteral("duration_seconds")).toDouble());
        if (current) {
            // Filling the prepared paths is what a pending auto start then uses.
            m_preparedVocal = vocal;
            m_preparedInstrumental = instrumental;
            m_statusLabel->setText(report.value(QStringLiteral("cache_hit")).toBool()
                                       ? QStringLiteral("双轨已就绪 · 使用已校验缓存")
                                       : QStringLiteral("双轨分离完成，可以播放"));
        }
    } else if (state == QLatin1String("cancelled")) {
        m_library.setState(id, QStringLiteral("已取消"), QString());
        if (current) {
            m_statusLabel->setText(QStringLiteral("已取消分离"));
            // A cancelled or failed separation also drops the pending auto start, so play has to
            // be pressed again.
            m_autoStartPending = false;
        }
    } else {
        const QString code = snapshot.value(QStringLiteral("error_code")).toString();
        m_library.setState(id, QStringLiteral("分离失败"), ui::taskError(snapshot));
        if (current) {
            m_statusLabel->setText(QStringLiteral("分离失败：") + separationFailureText(code));
            m_autoStartPending = false;
        }
    }
    // The event records the state after the usability check, so a report downgraded to failed is
    // logged as failed.
    record(QStringLiteral("separation.finished"),
           {{QStringLiteral("song_id"), id},
            {QStringLiteral("task_id"), snapshot.value(QStringLiteral("task_id"))},
            {QStringLiteral("state"), state},
            {QStringLiteral("stage"), snapshot.value(QStringLiteral("stage"))},
            {QStringLiteral("error_code"), snapshot.value(QStringLiteral("error_code"))},
            {QStringLiteral("diagnostic_error"), snapshot.value(QStringLiteral("diagnostic_error"))}});
}

}  // namespace quillora::desktop
