/*
 * Checks the text layer that turns error codes, task result objects and stage names into
 * user-facing messages. Each test slot feeds rows to ui::errorReason, ui::taskError,
 * ui::studioStage or the log-reference helpers and compares exact strings, so any change to a
 * message must be made here as well. The constants at the top are the fallback texts that several
 * rows share. kAllCodes fixes the full key set of the code table. The functions under test run
 * without any QApplication instance.
 */
#include "uikit/error_messages.h"

#include <QTest>

using namespace Qt::StringLiterals;
namespace ui = quillora::desktop::ui;

namespace {

// The fallback for any code nothing else matches. The rows expect it for a lower-case code, a code
// with no known family, an empty code, a code that is only a colon and details, and an object with
// no usable members.
const QString kGeneric = u"处理过程中发生未预期的错误；请重试，反复失败时联系支持。"_s;
// Expected for codes led by PERMISSION, INPUT_DENIED, or INPUT_IO followed by more text, none of
// which is in the table.
const QString kSongFile = u"歌曲文件无法读取；请检查文件权限和占用情况。"_s;
// Expected for WORKSPACE_DENIED and for codes led by WORKSPACE_IO, even with a detail suffix.
const QString kWorkspace = u"本机数据目录不可写；请检查权限、磁盘空间和其他运行实例。"_s;
// Expected for unlisted COMPONENT_ codes. COMPONENT_INDEX_READ also gets it, so the component
// family is checked before the _READ suffix.
const QString kComponent = u"功能组件安装失败；请检查网络与磁盘空间。"_s;
// Expected for DOWNLOAD_CACHE_WRITE. The download family wins over the _WRITE suffix, which alone
// would give kFileIo.
const QString kDownload = u"模型下载失败；请检查网络与本机存储空间。"_s;
// Expected for codes ending in _FRAMES, _READ or _NON_FINITE.
const QString kExportCheck = u"导出文件校验失败；请检查源音频后重试。"_s;
// Expected for codes ending in _PUBLISH, _WRITE or _OPEN.
const QString kFileIo = u"文件读写或保存失败；请检查目录权限和磁盘空间。"_s;

// Every code of the table, in table order.
const char* const kAllCodes[] = {
        "CUDA_MEMORY", "MEMORY_LIMIT", "CUDA_RUNTIME", "FILE_ACCESS", "FILE_MISSING",
        "FILE_IO", "STUDIO_RUNTIME", "STUDIO_INTERNAL", "SEPARATION_STORAGE", "SEPARATION_COUNT_LIMIT",
        "SEPARATION_BYTE_LIMIT", "COVER_COUNT_LIMIT", "COVER_DISK_SPACE", "COVER_FOLDER_NAME", "COVER_OUTPUT_SELECTION",
        "HIGH_NOTES_COMPONENT_MISSING", "HIGH_NOTES_COMPONENT_HASH", "HIGH_NOTES_INPUT", "HIGH_NOTES_NO_PITCH", "HIGH_NOTES_RANGE",
        "HIGH_NOTES_GENERATED_SOURCE", "HIGH_NOTES_PITCH_MISMATCH", "HIGH_NOTES_EMPTY", "TRANSPOSE_RANGE", "TRANSPOSE_INPUT",
        "TRANSPOSE_ENGINE_MISSING", "TRANSPOSE_TIMEOUT", "TRANSPOSE_FAILED", "TRAINING_DURATION_LIMIT", "TRAINING_DURATION_TOO_SHORT",
        "SILENT_AUDIO", "SILENT_INPUT", "DUPLICATE_AUDIO", "DUPLICATE_INPUT", "INVALID_WAV",
        "INVALID_MP3", "INVALID_M4A", "DECODE_TIMEOUT", "DECODE_LIMIT", "UNSUPPORTED_PCM",
        "MALFORMED_PCM", "TRAINING_FORMAT_REQUIRED", "EMPTY_AUDIO", "TRUNCATED_AUDIO", "INPUT_TOO_LARGE",
        "INPUT_SIZE", "INPUT_COUNT", "FILE_COUNT_LIMIT", "INPUT_CHANGED", "SOURCE_CHANGED",
        "INPUT_IO", "STUDIO_ENVIRONMENT_MISSING", "ENVIRONMENT_MISSING", "ENVIRONMENT_VERSION", "ENVIRONMENT_OR_INPUT",
        "MODEL_MISSING_OR_SIZE", "MODEL_HASH", "MODEL_MANIFEST", "MODEL_SIZE", "MODEL_ID",
        "MODEL_MISSING", "INVALID_NAME", "EPOCHS_RANGE", "MODEL_NAME", "STORAGE_LIMIT",
        "TRAIN_ALIGNMENT", "FEATURE_DURATION", "FEATURE_ALIGNMENT", "STEM_ALIGNMENT", "EXPORT_ALIGNMENT",
        "CONVERT_ALIGNMENT", "RESAMPLE_ALIGNMENT", "LOSS_NONFINITE", "GRADIENT_ZERO", "WEIGHTS_UNCHANGED",
        "WEIGHTS_INVALID", "RELOAD_AUDIO_INVALID", "AUDIO_INVALID", "PITCH_INVALID", "DECODER_MISSING",
        "ENCODE_FAILED", "OUTPUT_FORMAT", "SEPARATION_MODEL", "SEPARATION_MODEL_HASH", "MODEL_INTEGRITY",
        "MODEL_CONTRACT", "SEPARATION_MODEL_PENDING", "SEPARATION_UNSUPPORTED", "SEPARATION_CACHE", "CACHE_INVALID",
        "DECODE_FAILED", "INVALID_AUDIO", "DURATION_LIMIT", "INPUT_LIMIT", "CACHE_LIMIT",
        "DISK_SPACE", "OUTPUT_INVALID", "DOWNLOAD_MODEL", "DOWNLOAD_UNSUPPORTED", "DOWNLOAD_PENDING",
        "DOWNLOAD_SIZE", "DOWNLOAD_HASH", "DOWNLOAD_IO", "COMPONENT_MISSING", "COMPONENT_BUSY",
        "COMPONENT_INSTALL_CONFLICT", "COMPONENT_DISK_SPACE", "COMPONENT_HASH", "COMPONENT_IMPORT", "COMPONENT_DEPENDENCY",
        "COMPONENT_HTTP", "COMPONENT_REDIRECT", "COMPONENT_RANGE", "COMPONENT_ENCODING", "COMPONENT_INCOMPLETE",
        "COMPONENT_SIZE", "COMPONENT_ARCHIVE_SIZE", "COMPONENT_ARCHIVE_PATH", "COMPONENT_ARCHIVE_DUPLICATE", "COMPONENT_MODEL_LAYOUT",
        "COMPONENT_CATALOG_SIZE", "COMPONENT_CATALOG_VERSION", "COMPONENT_CATALOG_ENTRY", "COMPONENT_PROTOCOL", "COMPONENT_UNKNOWN",
        "HOST_START_FAILED", "HOST_JOB_FAILED", "HOST_EXIT_INVALID", "HOST_JOB_ASSIGN_FAILED", "HOST_PROTOCOL_INVALID",
        "HOST_PROTOCOL_LIMIT", "HOST_DUPLICATE_TERMINAL", "HOST_TIMEOUT", "TRAINING_NO_PROGRESS", "WORKER_EXIT",
        "WORKER_INTERNAL", "NONZERO_WORKER_EXIT", "WORKER_TIMEOUT", "REQUEST_TOO_LARGE", "INVALID_RESULT",
        "INCOMPLETE_RESULT", "RESULT_TOO_LARGE", "STALE_RESULT", "PROCESS_CLEANUP_FAILED", "TASK_INTERNAL",
        "TASK_STORAGE_LIMIT", "TASK_IO", "LOG_IO", "LOG_LIMIT", "CANCELLED",
        "BAD_RATE", "RATE_MISMATCH", "EMPTY_TRACK", "SOURCE_MISSING", "PROJECT_INVALID",
        "PROJECT_FIELDS", "PROJECT_SCHEMA", "PROJECT_PARSE", "PROJECT_LIMIT", "PROJECT_OPEN",
        "PROJECT_WRITE", "SOURCE_OPEN", "SOURCE_READ", "SOURCE_FORMAT", "SOURCE_TOO_SHORT",
        "INSTRUMENTAL_TOO_SHORT", "SOURCE_RANGE", "PREVIEW_OPEN", "PREVIEW_WRITE", "PREVIEW_TOO_LARGE",
        "PREVIEW_INTERNAL", "EXPORT_INTERNAL", "EXPORT_INVALID_PROJECT", "EXPORT_TOO_LARGE", "EXPORT_PATH_EMPTY",
        "EXPORT_SOURCE_OVERWRITE", "EXPORT_SOURCE_HASH", "EXPORT_METADATA_WRITE", "STREAM_DURATION_LIMIT", "PITCH_DURATION_LIMIT",
        "STREAM_NON_FINITE", "STREAM_DSP_NON_FINITE", "PITCH_NON_FINITE", "IMPORT_FIELDS", "IMPORT_SOURCE_MISSING",
        "IMPORT_MKDIR", "IMPORT_OPEN", "IMPORT_WRITE", "REGISTRY_FIELDS", "REGISTRY_VOCAL_MISSING",
        "REGISTRY_STEMS_MISSING", "REGISTRY_MKDIR", "REGISTRY_OPEN", "REGISTRY_WRITE", "VOCAL_OPEN",
        "VOCAL_WRITE", "MIX_OPEN", "MIX_WRITE", "OUT_OPEN", "PUBLISH_WRITE",
        "STREAM_PROJECT", "UNSUPPORTED_STAGE", "RESOURCE_DELETE_FAILED", "RESOURCE_SHARED", "RESOURCE_CHANGED",
        "LYRIC_CACHE_IO",
};

// Builds a result object in the shape ui::taskError reads, with error_code, user_hint and stage
// members, so each row only states the three values that matter to it.
QJsonObject failure(const QString& code, const QString& hint, const QString& stage)
{
    return {{u"error_code"_s, code}, {u"user_hint"_s, hint}, {u"stage"_s, stage}};
}

}  // namespace

// Each private slot is a test function that QtTest runs in order. A slot ending in _data adds rows
// for the slot of the same name without that suffix, which reads the columns with QFETCH and runs
// once per row.
class TestErrorMessages : public QObject {
    Q_OBJECT

private slots:
    // Checks the size of the code table as well as membership. contains() alone would pass if the
    // table gained keys that are not listed here.
    void tableHoldsEveryCode()
    {
        // The raw table from the detail namespace. It is keyed by QString and is used only for
        // size() and contains().
        const auto& table = ui::detail::errorReasons();
        // Both sizes are compared to the same literal, so the table and this list must grow
        // together.
        QCOMPARE(int(std::size(kAllCodes)), 206);
        QCOMPARE(table.size(), 206);
        for (const char* code : kAllCodes) {
            // The codes are plain ASCII, so fromLatin1 converts them exactly.
            const QString key = QString::fromLatin1(code);
            QVERIFY2(table.contains(key), code);
            // Goes through the public lookup rather than reading the table, so whatever
            // errorReason does on top of the table is checked as well.
            const QString message = ui::errorReason(key);
            QVERIFY2(!message.isEmpty(), code);
            // Every message must end with the full-width ideographic full stop. The '<' check
            // keeps markup out of every table entry.
            QVERIFY2(message.endsWith(u'。'), code);
            QVERIFY2(!message.contains(u'<'), code);
        }
    }

    // The row name is the code itself. fixedMessages reads it back with currentDataTag, so the
    // code is not written twice. Two rows (SEPARATION_MODEL_HASH and MODEL_INTEGRITY) expect the
    // same text, so messages need not be unique.
    void fixedMessages_data()
    {
        QTest::addColumn<QString>("message");
        QTest::newRow("CUDA_MEMORY") << u"显卡显存不足，当前任务已停止；请关闭占用显存的程序后重试。"_s;
        QTest::newRow("MEMORY_LIMIT") << u"系统可用内存不足，当前任务已停止；请关闭占用内存的程序后重试。"_s;
        QTest::newRow("CUDA_RUNTIME") << u"显卡计算发生异常；请检查显卡驱动，重启软件后重试。"_s;
        QTest::newRow("FILE_IO") << u"任务文件读写失败；请检查磁盘状态、可用空间和目录权限。"_s;
        QTest::newRow("STUDIO_RUNTIME") << u"本地计算发生异常，尚不能确定具体原因；请重试并提供本次任务日志。"_s;
        QTest::newRow("STUDIO_INTERNAL") << u"任务发生未预期的内部错误；请保留本次任务日志并联系支持。"_s;
        // Limits such as 64 directories and 4 GiB appear inside the expected text and are compared
        // literally.
        QTest::newRow("SEPARATION_STORAGE") << u"分离缓存达到容量上限（64 个目录或超过 4 GiB）；请整理分离缓存或更换数据目录后重试。"_s;
        QTest::newRow("SEPARATION_COUNT_LIMIT") << u"分离缓存目录数量已达 64 个；请整理分离缓存或更换数据目录后重试。"_s;
        QTest::newRow("SEPARATION_BYTE_LIMIT") << u"分离缓存文件总量超过 4 GiB；请整理分离缓存或更换数据目录后重试。"_s;
        QTest::newRow("COVER_COUNT_LIMIT") << u"翻唱输出目录已达 64 个条目；请从导出目录归档旧结果后重试。"_s;
        QTest::newRow("COVER_DISK_SPACE") << u"翻唱输出所在磁盘可用空间不足 1 GiB；请清理空间后重试。"_s;
        QTest::newRow("HIGH_NOTES_INPUT") << u"请选择 3 秒至 10 分钟的 WAV 或 MP3 原始干声。"_s;
        QTest::newRow("HIGH_NOTES_RANGE") << u"目标音高超出当前补全范围，请改用升 2 半音或较低音区的干声。"_s;
        QTest::newRow("TRANSPOSE_RANGE") << u"升降调只支持 −4～+4 个整数半音，请重新选择。"_s;
        QTest::newRow("TRAINING_DURATION_LIMIT") << u"训练素材总时长超过 18 分钟；请删减素材后重新检查并训练。"_s;
        QTest::newRow("TRAINING_DURATION_TOO_SHORT") << u"训练素材总时长须超过 8 分钟；请补充素材后重新检查并训练。"_s;
        QTest::newRow("INPUT_TOO_LARGE") << u"单个素材超过 2 GiB；请选用较小的文件。"_s;
        QTest::newRow("INPUT_SIZE") << u"训练文件不存在或超过 512 MiB；请检查素材。"_s;
        QTest::newRow("INPUT_COUNT") << u"素材数量不符合要求；一次请选择 1～128 个文件。"_s;
        QTest::newRow("FILE_COUNT_LIMIT") << u"素材数量超过限制；一次最多选择 128 个文件。"_s;
        QTest::newRow("INPUT_CHANGED") << u"文件在处理期间发生变化；请停止修改后重试。"_s;
        QTest::newRow("INPUT_IO") << u"素材无法读取；请检查文件权限或占用情况。"_s;
        QTest::newRow("ENVIRONMENT_VERSION") << u"本地处理环境版本不兼容；请重新安装功能组件。"_s;
        QTest::newRow("ENVIRONMENT_OR_INPUT") << u"处理环境或输入文件不可用；请检查组件与素材。"_s;
        QTest::newRow("EPOCHS_RANGE") << u"训练轮次超出 1～2000 的范围；请调整轮次。"_s;
        QTest::newRow("MODEL_NAME") << u"音色名称无效；请使用 1～64 个可见字符。"_s;
        QTest::newRow("DECODER_MISSING") << u"音频解码组件缺失；请安装所需功能组件。"_s;
        QTest::newRow("SEPARATION_MODEL_HASH") << u"分离模型校验失败；请重新安装模型组件。"_s;
        QTest::newRow("MODEL_INTEGRITY") << u"分离模型校验失败；请重新安装模型组件。"_s;
        QTest::newRow("MODEL_CONTRACT") << u"分离模型内容与当前版本不兼容；请重新安装模型组件。"_s;
        QTest::newRow("DECODE_FAILED") << u"歌曲无法解码；请检查源文件。"_s;
        QTest::newRow("DURATION_LIMIT") << u"歌曲超过 6 分钟处理上限；请选用较短的歌曲。"_s;
        QTest::newRow("INPUT_LIMIT") << u"歌曲为空或超过 512 MiB；请检查源文件。"_s;
        QTest::newRow("CACHE_LIMIT") << u"分离缓存已满；请到设置 → 用户数据与缓存清理异常缓存后重试。"_s;
        QTest::newRow("DISK_SPACE") << u"磁盘空间不足；请清理空间后重试。"_s;
        QTest::newRow("DOWNLOAD_PENDING") << u"模型仍在下载；请等待完成。"_s;
        QTest::newRow("DOWNLOAD_IO") << u"模型下载或保存失败；请检查网络、磁盘空间和目录权限。"_s;
        QTest::newRow("COMPONENT_MISSING") << u"所需功能组件未安装；请到设置页安装。"_s;
        QTest::newRow("COMPONENT_BUSY") << u"组件正被其他安装任务占用；请稍后重试。"_s;
        QTest::newRow("COMPONENT_HTTP") << u"组件下载失败；请检查网络后重试。"_s;
        QTest::newRow("HOST_START_FAILED") << u"本地任务进程无法启动；请检查运行环境。"_s;
        QTest::newRow("HOST_JOB_FAILED") << u"本地任务进程无法建立；请重试。"_s;
        QTest::newRow("HOST_EXIT_INVALID") << u"本地任务进程异常退出；请检查运行环境。"_s;
        QTest::newRow("HOST_JOB_ASSIGN_FAILED") << u"本地任务进程隔离失败；请重试。"_s;
        QTest::newRow("HOST_PROTOCOL_INVALID") << u"本地任务响应格式无效；请重试。"_s;
        QTest::newRow("HOST_PROTOCOL_LIMIT") << u"本地任务响应超出限制；请减少输入后重试。"_s;
        QTest::newRow("HOST_DUPLICATE_TERMINAL") << u"本地任务返回重复结束状态；请重试。"_s;
        QTest::newRow("HOST_TIMEOUT") << u"本地任务超时；请减少输入或重试。"_s;
        // The 30-minute figure is part of the compared text, just like the size and duration
        // figures in the other rows.
        QTest::newRow("TRAINING_NO_PROGRESS") << u"训练连续 30 分钟没有新进度，任务已停止；请检查本机计算环境后重试。"_s;
        QTest::newRow("REQUEST_TOO_LARGE") << u"任务请求过大；请减少本次文件数量。"_s;
        QTest::newRow("TASK_STORAGE_LIMIT") << u"任务目录已满；请归档旧任务。"_s;
        QTest::newRow("LOG_LIMIT") << u"运行日志达到上限；请归档旧日志。"_s;
        QTest::newRow("CANCELLED") << u"任务已取消，可以重新开始。"_s;
        QTest::newRow("RATE_MISMATCH") << u"分轨采样率不一致；请重新准备分轨。"_s;
        QTest::newRow("PROJECT_INVALID") << u"歌曲编辑工程内容无效；请重新打开工程。"_s;
        QTest::newRow("PROJECT_FIELDS") << u"歌曲编辑工程缺少必要信息；请重新打开工程。"_s;
        QTest::newRow("PROJECT_SCHEMA") << u"歌曲编辑工程版本不兼容；请更新软件。"_s;
        QTest::newRow("PROJECT_PARSE") << u"歌曲编辑工程文件损坏；请恢复工程。"_s;
        QTest::newRow("PROJECT_LIMIT") << u"歌曲编辑工程文件过大；请恢复工程。"_s;
        QTest::newRow("PROJECT_OPEN") << u"歌曲编辑工程无法读取或保存；请检查目录权限。"_s;
        QTest::newRow("PROJECT_WRITE") << u"歌曲编辑工程无法保存；请检查目录权限和空间。"_s;
        QTest::newRow("SOURCE_OPEN") << u"源音频无法打开；请检查文件是否移动或被占用。"_s;
        QTest::newRow("SOURCE_READ") << u"源音频无法读取；请检查文件是否损坏。"_s;
        QTest::newRow("SOURCE_FORMAT") << u"源音频格式不符合编辑要求；请重新导出 WAV。"_s;
        QTest::newRow("SOURCE_TOO_SHORT") << u"源音频长度不足；请重新导入分轨。"_s;
        QTest::newRow("INSTRUMENTAL_TOO_SHORT") << u"伴奏长度不足；请重新导入分轨。"_s;
        QTest::newRow("SOURCE_RANGE") << u"编辑区间超出音频范围；请调整区间。"_s;
        QTest::newRow("PREVIEW_OPEN") << u"预览音频无法创建；请检查目录权限。"_s;
        QTest::newRow("PREVIEW_WRITE") << u"预览音频无法写入；请检查磁盘空间。"_s;
        QTest::newRow("PREVIEW_TOO_LARGE") << u"预览音频时长超过当前上限；请缩短内容。"_s;
        QTest::newRow("PREVIEW_INTERNAL") << u"预览渲染发生内部错误；请重试。"_s;
        QTest::newRow("EXPORT_INTERNAL") << u"导出发生内部错误；请重试。"_s;
        QTest::newRow("EXPORT_INVALID_PROJECT") << u"工程内容无效，无法导出；请检查编辑内容。"_s;
        QTest::newRow("EXPORT_TOO_LARGE") << u"导出音频超过当前时长上限；请缩短内容。"_s;
        QTest::newRow("EXPORT_PATH_EMPTY") << u"导出位置无效；请重新选择目录。"_s;
        QTest::newRow("EXPORT_SOURCE_OVERWRITE") << u"导出会覆盖源文件；请更换位置。"_s;
        QTest::newRow("EXPORT_SOURCE_HASH") << u"源文件内容已变化；请重新导入后导出。"_s;
        QTest::newRow("EXPORT_METADATA_WRITE") << u"导出信息无法保存；请检查目录权限和空间。"_s;
        QTest::newRow("STREAM_DURATION_LIMIT") << u"音频时长超过当前处理上限；请缩短内容。"_s;
        QTest::newRow("PITCH_DURATION_LIMIT") << u"音高分析超过当前时长上限；请缩短内容。"_s;
        QTest::newRow("STREAM_NON_FINITE") << u"音频处理数据异常；请检查源素材。"_s;
        QTest::newRow("STREAM_DSP_NON_FINITE") << u"效果处理数据异常；请调整参数。"_s;
        QTest::newRow("PITCH_NON_FINITE") << u"音高分析数据异常；请检查源素材。"_s;
        QTest::newRow("IMPORT_FIELDS") << u"分轨信息不完整；请重新选择人声和伴奏。"_s;
        QTest::newRow("IMPORT_SOURCE_MISSING") << u"分轨源文件已移动或删除；请重新选择文件。"_s;
        QTest::newRow("IMPORT_MKDIR") << u"无法创建分轨登记目录；请检查数据目录权限。"_s;
        QTest::newRow("IMPORT_OPEN") << u"无法创建分轨登记文件；请检查数据目录权限。"_s;
        QTest::newRow("IMPORT_WRITE") << u"无法保存分轨登记信息；请检查磁盘空间。"_s;
        QTest::newRow("REGISTRY_FIELDS") << u"歌曲登记信息不完整；请重新导出。"_s;
        QTest::newRow("REGISTRY_VOCAL_MISSING") << u"导出的人声文件不存在；请重新导出。"_s;
        QTest::newRow("REGISTRY_STEMS_MISSING") << u"伴奏文件不存在；请重新分离歌曲。"_s;
        QTest::newRow("REGISTRY_MKDIR") << u"无法创建歌曲登记目录；请检查权限。"_s;
        QTest::newRow("REGISTRY_OPEN") << u"无法创建歌曲登记文件；请检查权限。"_s;
        QTest::newRow("REGISTRY_WRITE") << u"无法保存歌曲登记信息；请检查磁盘空间。"_s;
        QTest::newRow("VOCAL_OPEN") << u"无法创建人声输出文件；请检查目录权限。"_s;
        QTest::newRow("VOCAL_WRITE") << u"无法写入人声输出文件；请检查磁盘空间。"_s;
        QTest::newRow("MIX_OPEN") << u"无法创建混音输出文件；请检查目录权限。"_s;
        QTest::newRow("MIX_WRITE") << u"无法写入混音输出文件；请检查磁盘空间。"_s;
        QTest::newRow("OUT_OPEN") << u"无法创建输出文件；请检查目录权限。"_s;
        QTest::newRow("PUBLISH_WRITE") << u"无法保存处理结果；请检查目录权限和空间。"_s;
        QTest::newRow("STREAM_PROJECT") << u"混音工程参数无效；请重新检查参数。"_s;
        QTest::newRow("UNSUPPORTED_STAGE") << u"当前音频处理阶段不受支持；请检查参数。"_s;
        QTest::newRow("RESOURCE_DELETE_FAILED") << u"部分本地资源删除失败；请检查文件权限和占用情况。"_s;
        QTest::newRow("RESOURCE_SHARED") << u"该音频仍被其他歌曲使用，不能删除共用文件。"_s;
        QTest::newRow("RESOURCE_CHANGED") << u"文件在删除前发生变化；请刷新歌曲列表后重试。"_s;
        QTest::newRow("LYRIC_CACHE_IO") << u"歌词已找到，但无法写入歌曲所在目录；请检查权限和磁盘空间。"_s;
    }
    // Runs each fixed row twice: once with the bare code and once with a suffix.
    void fixedMessages()
    {
        QFETCH(QString, message);
        // currentDataTag returns the row name as a const char*. Row names are ASCII codes, so
        // fromLatin1 gives the exact key.
        const QString code = QString::fromLatin1(QTest::currentDataTag());
        QCOMPARE(ui::errorReason(code), message);
        // Details after the first colon never change the row.
        QCOMPARE(ui::errorReason(code + u":/home/user/a:b.wav"_s), message);
    }

    // Rows for codes that are not listed or do not match exactly. The expected texts show the
    // lookup order: a listed code wins even with a detail suffix, then prefix families such as
    // component and download, then suffix families, then the generic text. Matching is
    // case-sensitive.
    void families_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        // A Windows path has a colon after the drive letter, but only the first colon, after
        // INPUT_IO, splits the code, so the listed INPUT_IO row is still found.
        QTest::newRow("listed INPUT_IO with path") << u"INPUT_IO:C:\\songs\\a.wav"_s
                                                 << u"素材无法读取；请检查文件权限或占用情况。"_s;
        // The same letters in lower case are not the listed INPUT_IO and match no family, so they
        // get the generic text.
        QTest::newRow("lower-case input_io") << u"input_io"_s << kGeneric;
        // The string has no colon, yet it still reaches the song-file family, so that family is
        // not matched on the whole code.
        QTest::newRow("permission") << u"PERMISSION@/music/a.wav"_s << kSongFile;
        QTest::newRow("input denied") << u"INPUT_DENIED_VOCAL"_s << kSongFile;
        // INPUT_IO_STEM is not the listed INPUT_IO, so it gets the family text rather than the
        // INPUT_IO row.
        QTest::newRow("input io prefix") << u"INPUT_IO_STEM"_s << kSongFile;
        QTest::newRow("workspace denied") << u"WORKSPACE_DENIED"_s << kWorkspace;
        QTest::newRow("workspace io") << u"WORKSPACE_IO_TEMP:x"_s << kWorkspace;
        QTest::newRow("unlisted component") << u"COMPONENT_FOO"_s << kComponent;
        // A listed COMPONENT_ code keeps its own row. The family text applies only to unlisted
        // ones.
        QTest::newRow("listed component") << u"COMPONENT_MISSING"_s
                                          << u"所需功能组件未安装；请到设置页安装。"_s;
        // Ends in _WRITE, yet gets the download text, because the prefix family is checked first.
        QTest::newRow("download before write suffix") << u"DOWNLOAD_CACHE_WRITE"_s << kDownload;
        QTest::newRow("component before read suffix") << u"COMPONENT_INDEX_READ"_s << kComponent;
        QTest::newRow("frames") << u"MIX_FRAMES"_s << kExportCheck;
        QTest::newRow("read") << u"STAGE_READ"_s << kExportCheck;
        QTest::newRow("non finite") << u"VOCAL_NON_FINITE"_s << kExportCheck;
        QTest::newRow("publish") << u"RESULT_PUBLISH"_s << kFileIo;
        QTest::newRow("write") << u"TEMP_WRITE:/tmp/x"_s << kFileIo;
        QTest::newRow("open") << u"CACHE_OPEN"_s << kFileIo;
        // A_READ has no family prefix, so only its _READ suffix decides, giving the export-check
        // text.
        QTest::newRow("read beats write in order") << u"A_READ"_s << kExportCheck;
        QTest::newRow("no family") << u"SOMETHING_ELSE"_s << kGeneric;
        // A null QString is treated like an unknown code.
        QTest::newRow("empty") << QString() << kGeneric;
        // A colon at position 0 leaves an empty code before the details, which also falls to the
        // generic text.
        QTest::newRow("colon only") << u":details"_s << kGeneric;
    }
    void families()
    {
        QFETCH(QString, code);
        QFETCH(QString, message);
        QCOMPARE(ui::errorReason(code), message);
    }

    // Rows for taskError. When the code has details after a colon, a string user_hint is shown as
    // given, markup included. A plain code ignores the hint and uses the table. When there is no
    // usable hint, the table text for the part before the colon is used. RuntimeError and
    // STUDIO_RUNTIME take stage-specific texts for some stages.
    void taskErrors_data()
    {
        QTest::addColumn<QJsonObject>("result");
        QTest::addColumn<QString>("message");
        // The hint carries <b> markup, so the first row shows that a passed-through hint is not
        // escaped or stripped.
        const QString hint = u"<b>主机提示</b>"_s;
        QTest::newRow("detailed code shows hint unchanged")
            << failure(u"DECODE_FAILED:ffmpeg exit 1"_s, hint, u"decode"_s) << hint;
        QTest::newRow("plain code hides hint")
            << failure(u"DECODE_FAILED"_s, hint, u"decode"_s) << u"歌曲无法解码；请检查源文件。"_s;
        // Detailed code with an empty hint: falls back to the DISK_SPACE row for the part before
        // the colon.
        QTest::newRow("detailed code without hint")
            << failure(u"DISK_SPACE:12"_s, QString(), u"publish"_s) << u"磁盘空间不足；请清理空间后重试。"_s;
        // RuntimeError is not in kAllCodes, yet the convert stage gives it its own text. The hint
        // is ignored because the code has no detail.
        QTest::newRow("runtime convert")
            << failure(u"RuntimeError"_s, hint, u"convert"_s)
            << u"换声计算发生异常，尚不能确定具体原因；请重试并提供本次任务日志。"_s;
        QTest::newRow("studio runtime features_load")
            << failure(u"STUDIO_RUNTIME"_s, QString(), u"features_load"_s)
            << u"特征或音高模型加载异常；请检查模型组件，反复失败时提供本次任务日志。"_s;
        QTest::newRow("studio runtime model_validate")
            << failure(u"STUDIO_RUNTIME"_s, QString(), u"model_validate"_s)
            << u"音色模型加载或计算设备初始化异常；请检查音色与运行环境，反复失败时提供本次任务日志。"_s;
        const QString separation =
            u"人声与伴奏分离计算或模型加载异常；请检查分离模型组件，反复失败时提供本次任务日志。"_s;
        // The separate and separation_load stages share one text, whether the code is RuntimeError
        // or STUDIO_RUNTIME.
        QTest::newRow("runtime separate") << failure(u"RuntimeError"_s, QString(), u"separate"_s) << separation;
        QTest::newRow("runtime separation_load")
            << failure(u"STUDIO_RUNTIME"_s, QString(), u"separation_load"_s) << separation;
        // The decode stage has no stage text for RuntimeError, so it gets the generic text.
        // STUDIO_RUNTIME at decode (next row) gets its own table row instead.
        QTest::newRow("runtime decode") << failure(u"RuntimeError"_s, QString(), u"decode"_s) << kGeneric;
        QTest::newRow("studio runtime decode")
            << failure(u"STUDIO_RUNTIME"_s, QString(), u"decode"_s)
            << u"本地计算发生异常，尚不能确定具体原因；请重试并提供本次任务日志。"_s;
        // A detailed STUDIO_RUNTIME code with the convert stage expects the plain STUDIO_RUNTIME
        // row, not the convert text that RuntimeError gets.
        QTest::newRow("detailed runtime with stage") << failure(u"STUDIO_RUNTIME:cuda"_s, QString(), u"convert"_s)
                                                     << u"本地计算发生异常，尚不能确定具体原因；请重试并提供本次任务日志。"_s;
        // No members at all gives the generic text.
        QTest::newRow("empty object") << QJsonObject() << kGeneric;
        // Members that are not strings are treated as absent, so with no code the generic text
        // follows.
        QTest::newRow("non-string members")
            << QJsonObject{{u"error_code"_s, 5}, {u"user_hint"_s, true}, {u"stage"_s, 1}} << kGeneric;
        // A numeric hint is not used even though the code has details, so the CANCELLED row for
        // the part before the colon is shown.
        QTest::newRow("non-string hint with detailed code")
            << QJsonObject{{u"error_code"_s, u"CANCELLED:user"_s}, {u"user_hint"_s, 3}}
            << u"任务已取消，可以重新开始。"_s;
    }
    // Passes the whole object to taskError, so member extraction and type checks are tested along
    // with the message choice.
    void taskErrors()
    {
        QFETCH(QJsonObject, result);
        QFETCH(QString, message);
        QCOMPARE(ui::taskError(result), message);
    }

    // Labels for stage names. Lookup is case-sensitive: publish/PUBLISH, verify/VERIFY and mix/MIX
    // are separate keys with different labels. Lower-case render is not a key and gets the same
    // default label as an unknown stage or an empty one.
    void stages_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("label");
        QTest::newRow("prepare") << u"prepare"_s << u"准备任务"_s;
        QTest::newRow("train") << u"train"_s << u"训练音色"_s;
        QTest::newRow("environment") << u"environment"_s << u"检查环境与模型"_s;
        QTest::newRow("train_metrics") << u"train_metrics"_s << u"记录训练结果"_s;
        QTest::newRow("preprocess") << u"preprocess"_s << u"预处理干声"_s;
        QTest::newRow("export") << u"export"_s << u"导出音色模型"_s;
        QTest::newRow("RENDER") << u"RENDER"_s << u"渲染音频"_s;
        QTest::newRow("reload") << u"reload"_s << u"重新加载并验证模型"_s;
        QTest::newRow("MIX") << u"MIX"_s << u"混合音频"_s;
        QTest::newRow("publish") << u"publish"_s << u"保存完整结果"_s;
        QTest::newRow("VERIFY") << u"VERIFY"_s << u"校验结果"_s;
        QTest::newRow("model_validate") << u"model_validate"_s << u"检查音色模型"_s;
        QTest::newRow("PUBLISH") << u"PUBLISH"_s << u"保存结果"_s;
        QTest::newRow("decode") << u"decode"_s << u"读取歌曲"_s;
        QTest::newRow("high_notes_analyze") << u"high_notes_analyze"_s << u"分析干声音域与片段"_s;
        QTest::newRow("separation_load") << u"separation_load"_s << u"加载分离模型"_s;
        QTest::newRow("high_notes_load") << u"high_notes_load"_s << u"加载高音生成模型"_s;
        QTest::newRow("separate") << u"separate"_s << u"分离人声与伴奏"_s;
        QTest::newRow("high_notes_generate") << u"high_notes_generate"_s << u"生成高音试听样本"_s;
        QTest::newRow("separation_cache") << u"separation_cache"_s << u"检查已有分离结果"_s;
        QTest::newRow("high_notes_verify") << u"high_notes_verify"_s << u"检查生成音高与声音"_s;
        QTest::newRow("separation_publish") << u"separation_publish"_s << u"保存分离结果"_s;
        QTest::newRow("download") << u"download"_s << u"下载模型"_s;
        QTest::newRow("convert") << u"convert"_s << u"转换人声"_s;
        QTest::newRow("verify") << u"verify"_s << u"校验模型"_s;
        QTest::newRow("mix") << u"mix"_s << u"混合翻唱"_s;
        QTest::newRow("ready") << u"ready"_s << u"组件就绪"_s;
        QTest::newRow("transpose") << u"transpose"_s << u"同步歌曲调性"_s;
        QTest::newRow("features_load") << u"features_load"_s << u"加载特征与音高模型"_s;
        QTest::newRow("export_prepare") << u"export_prepare"_s << u"准备导出目录"_s;
        QTest::newRow("features") << u"features"_s << u"提取特征与音高"_s;
        QTest::newRow("encode") << u"encode"_s << u"编码并校验音频"_s;
        QTest::newRow("train_load") << u"train_load"_s << u"加载训练模型"_s;
        QTest::newRow("complete") << u"complete"_s << u"完成"_s;
        QTest::newRow("desktop_bridge") << u"desktop_bridge"_s << u"连接任务进程"_s;
        QTest::newRow("lower-case render") << u"render"_s << u"处理任务"_s;
        QTest::newRow("unknown") << u"warmup"_s << u"处理任务"_s;
        QTest::newRow("empty") << QString() << u"处理任务"_s;
    }
    void stages()
    {
        QFETCH(QString, stage);
        QFETCH(QString, label);
        QCOMPARE(ui::studioStage(stage), label);
    }

    // An empty argument to logReferenceSuffix gives the same text as logReferenceHint. A non-empty
    // code is looked up like errorReason: the detail after the colon is dropped and an unknown
    // code gives the generic text.
    void logReferences()
    {
        const QString hint = u"请重试；若反复失败请联系支持。"_s;
        QCOMPARE(ui::logReferenceHint(), hint);
        QCOMPARE(ui::logReferenceSuffix(QString()), hint);
        QCOMPARE(ui::logReferenceSuffix(u"LOG_LIMIT:9"_s), u"运行日志达到上限；请归档旧日志。"_s);
        QCOMPARE(ui::logReferenceSuffix(u"UNKNOWN"_s), kGeneric);
    }
};

// QTEST_APPLESS_MAIN builds main without creating an application object, which is enough for these
// string-only functions.
QTEST_APPLESS_MAIN(TestErrorMessages)
#include "tst_error_messages.moc"
