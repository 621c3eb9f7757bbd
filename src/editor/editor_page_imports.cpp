// Importing songs and stems, beat analysis, export and registration.

#include "editor/editor_page.h"

#include "core/storage_locations.h"
#include "core/user_settings.h"
#include "tasks/task_bridge.h"
#include "uikit/error_messages.h"
#include "wavio/sha256.h"
#include "wavio/wav_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPushButton>

#include <cmath>

namespace quillora::desktop {

namespace {

// Runs the editor's background jobs and handles their results: queued song imports through the
// separation task, registration of stem pairs the user picks, beat analysis that fills the snap
// points, and export of the edited mix with optional library registration. Imports and analysis
// are pumped: each finished or refused step calls its pump again, and the pump starts the next
// item only when its task is idle. Analysis and export results are checked against the task
// context captured at start, and a result whose context no longer matches is logged as stale and
// ignored. The constant caps how much of beats.json is accepted.
constexpr qint64 kMaxBeatsFileBytes = 8388607;

QString separationFailure(const QString& code)
{
    if (code == QLatin1String("DURATION_LIMIT"))
        return QStringLiteral("本版支持单首不超过 6 分钟的音频。");
    if (code == QLatin1String("INPUT_LIMIT"))
        return QStringLiteral("文件为空或超过 512 MiB。");
    if (code == QLatin1String("CACHE_LIMIT") || code == QLatin1String("DISK_SPACE"))
        return QStringLiteral("缓存或磁盘空间不足，请到设置 → 用户数据与缓存清理异常缓存后重试。");
    if (code == QLatin1String("DECODE_FAILED"))
        return QStringLiteral("音频无法解码，请检查文件。");
    if (code == QLatin1String("ENVIRONMENT_VERSION") || code == QLatin1String("ENVIRONMENT_OR_INPUT")
        || code == QLatin1String("DECODER_MISSING"))
        return QStringLiteral("本地分离环境未准备好。");
    // Prefix matches let suffixed variants of these codes share one message; any other code gets
    // the log reference text.
    if (code.startsWith(QLatin1String("INPUT_DENIED")) || code.startsWith(QLatin1String("INPUT_IO")))
        return QStringLiteral("歌曲文件读不到，可能被杀毒软件或复制中的程序占用；请复制到本机磁盘后重试。");
    if (code.startsWith(QLatin1String("WORKSPACE_DENIED")) || code.startsWith(QLatin1String("WORKSPACE_IO")))
        return QStringLiteral("本机数据目录不可写，请检查目录权限、磁盘空间，并确认没有第二个Quillora实例在运行。");
    return ui::logReferenceSuffix(code);
}

// The key of imported stems: an already imported pair of the same files
// keeps its key; otherwise the SHA-256 of "vocal\naccompaniment". Paths
// compare case-sensitively: on this system two spellings are two files.
QString importedStemsKey(const QString& vocal, const QString& accompaniment, const QString& root)
{
    const QString cleanVocal = QDir::cleanPath(vocal);
    const QString cleanAccompaniment = QDir::cleanPath(accompaniment);
    for (const StemsEntry& entry : StemsRepository::list(root, false))
        if (entry.imported && QDir::cleanPath(entry.vocal) == cleanVocal
            && QDir::cleanPath(entry.instrumental) == cleanAccompaniment)
            return entry.key;
    // The hash is taken over the cleaned paths, so "a/./b.wav" and "a/b.wav" give the same key.
    return QString::fromStdString(
        edit::Sha256::digestOf((cleanVocal + QLatin1Char('\n') + cleanAccompaniment).toUtf8().toStdString()));
}

ImportedRegistration importedRegistration(const QString& vocal, const QString& accompaniment, const QString& name,
                                          const std::pair<edit::WavInfo, edit::WavInfo>& probes, const QString& root)
{
    ImportedRegistration registration;
    registration.key = importedStemsKey(vocal, accompaniment, root);
    registration.name = name;
    registration.vocal = vocal;
    registration.instrumental = accompaniment;
    registration.vocalFrames = probes.first.frames;
    registration.instrumentalFrames = probes.second.frames;
    // The rate comes from the vocal probe; probeStems has already made sure both rates are equal.
    registration.rate = std::int32_t(probes.first.rate);
    return registration;
}

// Seconds as frames at `rate`: only where rate·s + 0.5 is finite, at least 0
// and below 2^64; a non-number counts as 0 s. False drops the element.
bool secondsToFrame(const QJsonValue& value, std::uint32_t rate, std::uint64_t& frame)
{
    const double seconds = value.isDouble() ? value.toDouble() : 0.0;
    // Adding 0.5 before truncating rounds to the nearest frame; 1.00002 s at 48000 Hz gives
    // 48000.96 + 0.5 = 48001.46, which becomes 48001.
    const double scaled = double(rate) * seconds + 0.5;
    if (!std::isfinite(scaled) || scaled < 0.0 || scaled >= 18446744073709551616.0)
        return false;
    frame = std::uint64_t(scaled);
    return true;
}

std::vector<std::uint64_t> framesOf(const QJsonArray& array, std::uint32_t rate)
{
    // Input order and duplicates are kept; only elements that fail conversion are dropped.
    std::vector<std::uint64_t> frames;
    for (const QJsonValue& value : array) {
        std::uint64_t frame = 0;
        if (secondsToFrame(value, rate, frame))
            frames.push_back(frame);
    }
    return frames;
}

QString phaseLabel(const QString& phase)
{
    if (phase == QLatin1String("RENDER"))
        return QStringLiteral("渲染人声");
    if (phase == QLatin1String("MIX"))
        return QStringLiteral("混音");
    if (phase == QLatin1String("VERIFY"))
        return QStringLiteral("校验");
    if (phase == QLatin1String("PUBLISH"))
        return QStringLiteral("发布");
    // Any unknown phase gets the generic export label.
    return QStringLiteral("导出");
}

}  // namespace

QString exportDoneMessage(const QString& fileName, std::uint64_t frames, std::uint32_t rate, double peak,
                          double elapsedMs)
{
    // Example: 10584000 frames at 44100 Hz is 240 s, shown as 04:00. A rate of 0 shows 00:00. The
    // peak is shown with three decimals and the elapsed time in seconds with one.
    const std::uint64_t seconds = rate == 0 ? 0 : frames / rate;
    return QStringLiteral("导出完成：%1（%2:%3，峰值 %4，用时 %5 秒）")
        .arg(fileName)
        .arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'))
        .arg(peak, 0, 'f', 3)
        .arg(elapsedMs / 1000.0, 0, 'f', 1);
}

QString exportFailureMessage(const QString& stage, const QString& code)
{
    return QStringLiteral("导出失败（") + ui::studioStage(stage) + QStringLiteral("：") + ui::errorReason(code)
           + QStringLiteral("），未发布任何文件。");
}

QString editedSongName(const QString& sourceName, const QString& exportKey)
{
    // An empty source name falls back to the first 12 characters of the export key.
    return sourceName.isEmpty() ? exportKey.left(12) : sourceName + QStringLiteral("（编辑版）");
}

QString suggestedExportName(const QString& sourceName)
{
    QString name = sourceName;
    // A trailing .wav of any case is stripped first, so "Song.WAV" becomes "Song" plus the suffix
    // and one ".wav", not a double extension.
    if (name.endsWith(QLatin1String(".wav"), Qt::CaseInsensitive))
        name.chop(4);
    return name + QStringLiteral("（编辑版）.wav");
}

void EditorPage::importSongs(const QStringList& paths)
{
    // Paths are queued and the pump starts at most one import; the rest wait for
    // separationFinished.
    m_pendingImports += paths;
    pumpImport();
}

void EditorPage::pumpImport()
{
    // A locked bridge refuses to start: the queue waits instead of losing the file.
    if (m_separationTask->busy() || m_separationTask->locked || m_pendingImports.isEmpty())
        return;
    // The logged count includes the path being started.
    const int count = int(m_pendingImports.size());
    const QString path = m_pendingImports.takeFirst();
    setStatus(QStringLiteral("正在准备 ") + QFileInfo(path).fileName());
    record(QStringLiteral("edit.import_requested"), {{QStringLiteral("count"), count}});
    // A refused start puts the path back at the front, so the queue order is kept.
    if (!m_separationTask->start({path}, QJsonObject()))
        m_pendingImports.prepend(path);
}

void EditorPage::onSeparationProgress(const QJsonObject& snapshot)
{
    setStatus(QStringLiteral("分离中 ") + QString::number(snapshot.value(QStringLiteral("progress")).toInt(0))
              + QStringLiteral("%"));
}

void EditorPage::separationFinished(const QJsonObject& snapshot, const QJsonObject& report)
{
    const QString state = snapshot.value(QStringLiteral("state")).toString();
    if (state == QLatin1String("succeeded")) {
        setStatus(QStringLiteral("分离完成：") + QFileInfo(report.value(QStringLiteral("vocal")).toString()).fileName());
        const QString key = report.value(QStringLiteral("cache_key")).toString();
        // Success refreshes the song list and selects the new key only if the repository can
        // reveal its record.
        if (StemsRepository::reveal(m_config.taskRoot, key))
            refreshSongs(key);
        else
            setStatus(QStringLiteral("导入完成，但无法恢复歌曲列表记录；请检查数据目录。"));
    } else if (state == QLatin1String("cancelled")) {
        setStatus(QStringLiteral("已取消导入"));
    } else {
        setStatus(QStringLiteral("导入失败：") + separationFailure(snapshot.value(QStringLiteral("error_code")).toString()));
    }
    record(QStringLiteral("edit.import_finished"), {{QStringLiteral("task_id"), snapshot.value(QStringLiteral("task_id"))},
                                                    {QStringLiteral("state"), state},
                                                    {QStringLiteral("error_code"), snapshot.value(QStringLiteral("error_code"))}});
    // The next queued import is tried whatever the outcome.
    pumpImport();
}

std::optional<std::pair<edit::WavInfo, edit::WavInfo>> EditorPage::probeStems(const QString& vocal,
                                                                                const QString& accompaniment)
{
    const edit::WavInfo first = edit::wavHeader(vocal.toStdWString());
    const edit::WavInfo second = edit::wavHeader(accompaniment.toStdWString());
    if (!first.ok || !second.ok) {
        m_environment.dialogs.critical(this, QStringLiteral("格式错误"),
                                       QStringLiteral("所选文件不是有效的 WAV 文件（16-bit 或 32-bit float 立体声）。"));
        return std::nullopt;
    }
    // Only the rates must match; the two files may differ in length.
    if (first.rate != second.rate) {
        m_environment.dialogs.critical(this, QStringLiteral("采样率不匹配"), QStringLiteral("人声和伴奏的采样率必须一致。"));
        return std::nullopt;
    }
    return std::make_pair(first, second);
}

void EditorPage::importStems()
{
    const QString filter = QStringLiteral("WAV 音频 (*.wav)");
    const QString vocal =
        m_environment.dialogs.openFile(this, QStringLiteral("选择人声 WAV"), m_settings.data.editorImportDir, filter);
    // Cancelling either file dialog returns without a message.
    if (vocal.isEmpty())
        return;
    // The accompaniment dialog opens in the vocal file's folder.
    const QString accompaniment = m_environment.dialogs.openFile(this, QStringLiteral("选择伴奏 WAV"),
                                                                 QFileInfo(vocal).absolutePath(), filter);
    if (accompaniment.isEmpty())
        return;
    const auto probes = probeStems(vocal, accompaniment);
    if (!probes)
        return;
    const ImportedRegistration registration = importedRegistration(
        vocal, accompaniment, QFileInfo(vocal).baseName() + QStringLiteral(" & ") + QFileInfo(accompaniment).baseName(),
        *probes, m_config.taskRoot);
    QString code;
    if (!StemsRepository::registerImported(m_config.taskRoot, registration, &code)) {
        record(QStringLiteral("edit.import_failed"), {{QStringLiteral("error_code"), code}});
        m_environment.dialogs.critical(this, QStringLiteral("导入失败"), QStringLiteral("无法登记分轨：") + ui::errorReason(code));
        return;
    }
    // The folder is remembered only after registration succeeds.
    m_settings.data.editorImportDir = QFileInfo(vocal).absolutePath();
    m_settings.save();
    record(QStringLiteral("edit.import_stems"), {{QStringLiteral("key"), registration.key},
                                                 {QStringLiteral("vocal_frames"), double(registration.vocalFrames)},
                                                 {QStringLiteral("instrumental_frames"), double(registration.instrumentalFrames)},
                                                 {QStringLiteral("rate"), int(registration.rate)}});
    refreshSongs(registration.key);
}

void EditorPage::promptRelinkOrRemove(const StemsEntry& entry)
{
    const int answer = m_environment.dialogs.choose(
        this, QStringLiteral("分轨已失效"), QStringLiteral("所选分轨的源文件已移动或删除，无法加载。是否重新链接或移除？"),
        {QStringLiteral("重新链接"), QStringLiteral("移除")}, QString(), nullptr);
    // The first button relinks; any other answer removes the entry.
    if (answer == 0) {
        relinkImport(entry);
        return;
    }
    StemsRepository::removeImported(m_config.taskRoot, entry.key);
    refreshSongs(QString());
}

void EditorPage::relinkImport(const StemsEntry& entry)
{
    const QString filter = QStringLiteral("WAV 音频 (*.wav)");
    const QString vocal = m_environment.dialogs.openFile(this, QStringLiteral("重新选择人声 WAV"),
                                                         QFileInfo(entry.vocal).absolutePath(), filter);
    if (vocal.isEmpty())
        return;
    const QString accompaniment = m_environment.dialogs.openFile(this, QStringLiteral("重新选择伴奏 WAV"),
                                                                 QFileInfo(vocal).absolutePath(), filter);
    if (accompaniment.isEmpty())
        return;
    const auto probes = probeStems(vocal, accompaniment);
    if (!probes)
        return;
    const ImportedRegistration registration =
        importedRegistration(vocal, accompaniment, entry.name, *probes, m_config.taskRoot);
    QString code;
    if (!StemsRepository::registerImported(m_config.taskRoot, registration, &code)) {
        record(QStringLiteral("edit.relink_failed"), {{QStringLiteral("error_code"), code}});
        m_environment.dialogs.critical(this, QStringLiteral("重新链接失败"),
                                       QStringLiteral("无法登记分轨：") + ui::errorReason(code));
        return;
    }
    // The key changes when the new paths hash differently and match no registered pair. The old
    // entry is then removed, but it is kept when the key is unchanged so the fresh registration is
    // not deleted.
    if (registration.key != entry.key)
        StemsRepository::removeImported(m_config.taskRoot, entry.key);
    m_settings.data.editorImportDir = QFileInfo(vocal).absolutePath();
    m_settings.save();
    record(QStringLiteral("edit.import_relink"), {{QStringLiteral("key"), registration.key}});
    refreshSongs(registration.key);
}

void EditorPage::startAnalysis(const QString& key)
{
    // Only one request is pending; a newer key replaces an older one that has not started.
    m_pendingAnalysisKey = key;
    pumpAnalysis();
}

void EditorPage::pumpAnalysis()
{
    // Requests wait while the task is busy or no vocal source is loaded.
    if (m_analysisTask->busy() || m_pendingAnalysisKey.isEmpty() || m_vocalSource.isEmpty())
        return;
    // A missing analysis environment drops the request instead of keeping it queued.
    if (!m_analysisTask->available()) {
        m_pendingAnalysisKey.clear();
        setStatus(QStringLiteral("分析环境未准备好；轻量包请到设置 → 功能组件安装音频分析环境后重试。"));
        record(QStringLiteral("edit.analysis_unavailable"));
        return;
    }
    const QString key = m_pendingAnalysisKey;
    m_pendingAnalysisKey.clear();
    // A request for a song that is no longer open is dropped without a message.
    if (key != m_songKey)
        return;
    m_analysisContext = m_coordinator->taskContext();
    // The previous connection is dropped so only one handler exists. The lambda keeps its own copy
    // of the context, so the completion is compared with the run that started it.
    disconnect(m_analysisConnection);
    const edit::TaskContext context = *m_analysisContext;
    m_analysisConnection = connect(m_analysisTask, &TaskBridge::completed, this,
                                   [this, context](const QJsonObject& snapshot, const QJsonObject& report) {
                                       analysisFinished(context, snapshot, report);
                                   });
    setStatus(QStringLiteral("节拍分析中…"));
    record(QStringLiteral("edit.analysis_started"), {{QStringLiteral("song_key"), key}});
    // Both sources and the stems key are passed to the task.
    if (!m_analysisTask->start({m_vocalSource, m_instrumentalSource}, {{QStringLiteral("stems_key"), key}})) {
        // A refused start (locked bridge) must not leave the analysis looking busy.
        m_analysisContext.reset();
        setStatus(QStringLiteral("分析失败。") + ui::logReferenceHint());
    }
}

void EditorPage::onAnalysisProgress(const QJsonObject& snapshot)
{
    // Progress is hidden during an export, so export phase messages stay visible, and for stale
    // sessions.
    if (m_exporting || !m_analysisContext || !m_coordinator->sameSession(*m_analysisContext))
        return;
    setStatus(QStringLiteral("分析中 ") + QString::number(snapshot.value(QStringLiteral("progress")).toInt(0))
              + QStringLiteral("%"));
}

void EditorPage::analysisFinished(const edit::TaskContext& context, const QJsonObject& snapshot,
                                  const QJsonObject& report)
{
    // A stale or foreign completion still clears the context and pumps, so a request queued
    // meanwhile can start.
    if (!m_analysisContext || !(*m_analysisContext == context) || !m_coordinator->sameSession(context)) {
        m_analysisContext.reset();
        record(QStringLiteral("edit.analysis_stale"));
        pumpAnalysis();
        return;
    }
    m_analysisContext.reset();
    const QString state = snapshot.value(QStringLiteral("state")).toString();
    if (state == QLatin1String("succeeded")) {
        const QString path = QDir(report.value(QStringLiteral("result_dir")).toString()).filePath(QStringLiteral("beats.json"));
        std::vector<std::uint64_t> beats;
        std::vector<std::uint64_t> onsets;
        qsizetype silenceEdges = 0;
        QFile file(path);
        // An empty result_dir, an unreadable file or an oversized file leaves all lists empty, so
        // the run ends with no snap points.
        if (!report.value(QStringLiteral("result_dir")).toString().isEmpty() && file.open(QIODevice::ReadOnly)
            && file.size() <= kMaxBeatsFileBytes) {
            // Reading is capped one byte past the limit; invalid JSON yields an empty object and
            // therefore empty lists.
            const QJsonObject object = QJsonDocument::fromJson(file.read(kMaxBeatsFileBytes + 1)).object();
            const std::uint32_t rate = m_controller.project().rate;
            beats = framesOf(object.value(QStringLiteral("beats")).toArray(), rate);
            onsets = framesOf(object.value(QStringLiteral("onsets")).toArray(), rate);
            const std::vector<std::uint64_t> edges = framesOf(object.value(QStringLiteral("silence_edges")).toArray(), rate);
            silenceEdges = qsizetype(edges.size());
            // Silence edges are merged into the onsets, which is why the status shows onsets minus
            // edges as the onset count.
            onsets.insert(onsets.end(), edges.begin(), edges.end());
        }
        const std::size_t beatCount = beats.size();
        const std::size_t onsetCount = onsets.size();
        m_snaps.setAll(std::move(beats), {}, std::move(onsets));
        // Snapping counts as ready only when at least one point survived conversion.
        m_snapReady = !m_snaps.points().empty();
        if (m_snapReady)
            setStatus(QStringLiteral("分析完成：节拍 %1 · 起振 %2 · 静音边界 %3。勾选\"吸附\"后生效。")
                          .arg(beatCount)
                          .arg(qsizetype(onsetCount) - silenceEdges)
                          .arg(silenceEdges));
        else
            setStatus(QStringLiteral("分析完成，但未找到可用吸附点。"));
        record(QStringLiteral("edit.analysis_ready"), {{QStringLiteral("song_key"), m_songKey},
                                                       {QStringLiteral("beats"), double(beatCount)},
                                                       {QStringLiteral("onsets"), double(onsetCount)},
                                                       {QStringLiteral("snap_points"), double(m_snaps.points().size())}});
    } else {
        setStatus(state == QLatin1String("cancelled") ? QStringLiteral("已取消分析")
                                                      : QStringLiteral("分析失败。") + ui::logReferenceHint());
        record(QStringLiteral("edit.analysis_failed"),
               {{QStringLiteral("state"), state},
                {QStringLiteral("error_code"), snapshot.value(QStringLiteral("error_code")).toString()}});
    }
    // The pump runs after every outcome, so a queued request for the current song starts next.
    pumpAnalysis();
}

void EditorPage::requestExport()
{
    if (m_songKey.isEmpty() || m_exporting || m_exporter->busy())
        return;
    const QString suggested = suggestedExportName(QString::fromStdString(m_controller.project().source_name));
    QString path = m_environment.dialogs.saveFile(this, QStringLiteral("导出歌曲"), suggested, QStringLiteral("WAV 音频 (*.wav)"));
    if (path.isEmpty())
        return;
    // A name without .wav (checked case-insensitively) gets the extension added.
    if (!path.endsWith(QLatin1String(".wav"), Qt::CaseInsensitive))
        path += QStringLiteral(".wav");
    bool registerSong = false;
    // registerSong receives the checkbox state; only the first button starts the export.
    const int answer = m_environment.dialogs.choose(this, QStringLiteral("导出歌曲"),
                                                    QStringLiteral("导出编辑后的完整歌曲（人声 + 伴奏混音）。"),
                                                    {QStringLiteral("导出"), QStringLiteral("取消")},
                                                    QStringLiteral("加入曲库（伴唱工作台可直接播放，无需重新分离）"), &registerSong);
    if (answer == 0)
        exportTo(path, registerSong);
}

void EditorPage::exportTo(const QString& path, bool registerSong)
{
    // The worker may be done while its result is still queued for this thread.
    if (m_exporting || m_exporter->busy() || m_songKey.isEmpty())
        return;
    // An invalid project is not exported at all.
    if (!m_controller.project().validate()) {
        setStatus(QStringLiteral("工程状态异常，无法导出。"));
        return;
    }
    // The drag is ended first so saveNow really writes, and the saved project matches the one
    // being exported.
    m_controller.endDrag(false);
    saveNow();
    edit::ExportRenderer::Request request;
    request.context = m_coordinator->taskContext();
    request.project = m_controller.project();
    request.vocalSource = m_vocalSource.toStdWString();
    request.instrumentalSource = m_instrumentalSource.toStdWString();
    request.mixPath = path.toStdWString();
    request.exportRoot = QDir(m_config.taskRoot).filePath(QStringLiteral("edit/exports")).toStdWString();
    // The next preview render would overwrite an export inside the preview folder.
    const QString previewFolder = QFileInfo(previewPath()).absolutePath();
    if (!previewPath().isEmpty())
        request.protectedFolders.push_back(previewFolder.toStdWString());
    // The stored context is what onExportDone compares against to reject stale results.
    m_exportContext = request.context;
    m_registerAfterExport = registerSong;
    m_exporting = true;
    emit busyChanged(true);
    record(QStringLiteral("edit.export_started"), {{QStringLiteral("song_key"), m_songKey},
                                                   {QStringLiteral("register"), registerSong},
                                                   {QStringLiteral("clips"), double(request.project.clips.size())}});
    // A refused start undoes the busy flags, so the page does not stay in an exporting state.
    if (!m_exporter->start(request)) {
        m_exportContext.reset();
        m_exporting = false;
        emitBusy();
    }
}

void EditorPage::onExportPhase(const QString& phase)
{
    setStatus(phaseLabel(phase) + QStringLiteral("…"));
    record(QStringLiteral("edit.export_phase"), {{QStringLiteral("phase"), phase}});
}

void EditorPage::onExportDone(const edit::ExportRenderer::Result& result)
{
    // A result from another context is only logged, and the current export state is left alone.
    if (!m_exportContext || !(*m_exportContext == result.context)) {
        record(QStringLiteral("edit.export_stale"));
        return;
    }
    m_exportContext.reset();
    m_exporting = false;
    // The export button is re-enabled only while a song is open.
    m_export->setEnabled(!m_songKey.isEmpty());
    emitBusy();
    const QString code = QString::fromStdString(result.code);
    const QString stage = QString::fromStdString(result.stage);
    if (result.cancelled) {
        setStatus(QStringLiteral("已取消导出。"));
        record(QStringLiteral("edit.export_cancelled"));
        return;
    }
    if (!result.ok) {
        setStatus(exportFailureMessage(stage, code));
        record(QStringLiteral("edit.export_failed"), {{QStringLiteral("phase"), stage}, {QStringLiteral("error"), code}});
        return;
    }
    const QString mixPath = QString::fromStdWString(result.mixPath.wstring());
    m_settings.data.editorExportDir = QFileInfo(mixPath).absolutePath();
    // A failed settings save is only logged; the export itself already succeeded.
    if (!m_settings.save())
        record(QStringLiteral("edit.export_directory_save_failed"));
    m_exportFolder->setEnabled(true);
    QString message =
        exportDoneMessage(QFileInfo(mixPath).fileName(), result.frames, result.rate, result.peak, result.elapsedMs);
    const QString exportKey = QString::fromStdString(result.exportKey);
    if (m_registerAfterExport) {
        // The flag is cleared before registering, so it cannot carry over to a later export.
        m_registerAfterExport = false;
        EditedRegistration registration;
        registration.key = exportKey;
        const QString source = QString::fromStdString(result.sourceName);
        registration.name = editedSongName(source, exportKey);
        // The edited song is linked to the stems key the export context was created for.
        registration.stemsKey = QString::fromStdString(result.context.songKey);
        registration.frames = result.frames;
        registration.rate = std::int32_t(result.rate);
        QString error;
        if (StemsRepository::registerEdited(m_config.taskRoot, registration, &error)) {
            message += QStringLiteral("，已加入曲库。");
            refreshSongs(m_songKey);
            emit editedRegistered(exportKey);
            record(QStringLiteral("edit.export_registered"),
                   {{QStringLiteral("export_key"), exportKey}, {QStringLiteral("name"), registration.name}});
        } else {
            message += QStringLiteral("，曲库注册失败（") + ui::errorReason(error) + QStringLiteral("），导出文件不受影响。");
            record(QStringLiteral("edit.export_register_failed"), {{QStringLiteral("error"), error}});
        }
    }
    setStatus(message);
    record(QStringLiteral("edit.export_done"), {{QStringLiteral("export_key"), exportKey},
                                                {QStringLiteral("frames"), double(result.frames)},
                                                {QStringLiteral("rate"), int(result.rate)},
                                                {QStringLiteral("peak_sample"), result.peak},
                                                {QStringLiteral("elapsed_ms"), result.elapsedMs}});
}

bool EditorPage::referencesAny(const QStringList& paths) const
{
    if (m_songKey.isEmpty())
        return false;
    // Paths are compared by canonical path, or by absolute path when that is empty, cleaned and
    // case-folded, so the comparison ignores case.
    const auto normal = [](const QString& path) {
        const QFileInfo info(path);
        QString form = info.canonicalFilePath();
        if (form.isEmpty())
            form = info.absoluteFilePath();
        return QDir::cleanPath(form).toCaseFolded();
    };
    const QString vocal = m_vocalSource.isEmpty() ? QString() : normal(m_vocalSource);
    const QString accompaniment = m_instrumentalSource.isEmpty() ? QString() : normal(m_instrumentalSource);
    for (const QString& path : paths) {
        const QString form = normal(path);
        // A source that is not loaded never matches.
        if ((!vocal.isEmpty() && form == vocal) || (!accompaniment.isEmpty() && form == accompaniment))
            return true;
    }
    return false;
}

}  // namespace quillora::desktop
