/*
 * Turns machine error codes and stage names reported by hosts into user-facing text. errorReason
 * strips any ':' detail from a code and looks the rest up in a fixed table. When that fails it
 * tries prefix families, then suffix families, then a generic sentence, so it never returns an
 * empty string. taskError reads error_code, user_hint and stage from a task's JSON result and
 * prefers a host hint or a stage-specific sentence before handing over to errorReason. studioStage
 * labels stage names, and the log-reference helpers build the closing line of a failure message.
 */
#include "uikit/error_messages.h"

#include <QMap>

using namespace Qt::StringLiterals;

namespace quillora::desktop::ui {

namespace {

// What went wrong, a full-width semicolon, and what the user should do.
const QHash<QString, QString>& reasons()
{
    // The table is built once on first use and shared by every later call; C++ runs the
    // initialisation of a function-local static once, even with concurrent first callers. Keys are
    // the part of a code before any ':' and must match exactly. A key added here takes precedence
    // over every prefix or suffix family in errorReason.
    static const QHash<QString, QString> table{
        {u"CUDA_MEMORY"_s, u"显卡显存不足，当前任务已停止；请关闭占用显存的程序后重试。"_s},
        {u"MEMORY_LIMIT"_s, u"系统可用内存不足，当前任务已停止；请关闭占用内存的程序后重试。"_s},
        {u"CUDA_RUNTIME"_s, u"显卡计算发生异常；请检查显卡驱动，重启软件后重试。"_s},
        {u"FILE_ACCESS"_s, u"任务文件无法访问；请检查文件权限或占用情况。"_s},
        {u"FILE_MISSING"_s, u"任务所需文件不存在；请确认文件未被移动或删除后重试。"_s},
        {u"FILE_IO"_s, u"任务文件读写失败；请检查磁盘状态、可用空间和目录权限。"_s},
        {u"STUDIO_RUNTIME"_s, u"本地计算发生异常，尚不能确定具体原因；请重试并提供本次任务日志。"_s},
        {u"STUDIO_INTERNAL"_s, u"任务发生未预期的内部错误；请保留本次任务日志并联系支持。"_s},
        {u"SEPARATION_STORAGE"_s, u"分离缓存达到容量上限（64 个目录或超过 4 GiB）；请整理分离缓存或更换数据目录后重试。"_s},
        {u"SEPARATION_COUNT_LIMIT"_s, u"分离缓存目录数量已达 64 个；请整理分离缓存或更换数据目录后重试。"_s},
        {u"SEPARATION_BYTE_LIMIT"_s, u"分离缓存文件总量超过 4 GiB；请整理分离缓存或更换数据目录后重试。"_s},
        {u"COVER_COUNT_LIMIT"_s, u"翻唱输出目录已达 64 个条目；请从导出目录归档旧结果后重试。"_s},
        {u"COVER_DISK_SPACE"_s, u"翻唱输出所在磁盘可用空间不足 1 GiB；请清理空间后重试。"_s},
        {u"COVER_FOLDER_NAME"_s, u"翻唱输出目录名称无效；请更换歌曲名称或输出目录后重试。"_s},
        {u"COVER_OUTPUT_SELECTION"_s, u"翻唱输出选项无效；请至少选择一种输出后重试。"_s},
        {u"HIGH_NOTES_COMPONENT_MISSING"_s, u"高音补全组件未安装；请到设置页安装后重试。"_s},
        {u"HIGH_NOTES_COMPONENT_HASH"_s, u"高音补全组件校验失败；请重新安装该组件。"_s},
        {u"HIGH_NOTES_INPUT"_s, u"请选择 3 秒至 10 分钟的 WAV 或 MP3 原始干声。"_s},
        {u"HIGH_NOTES_NO_PITCH"_s, u"干声中未检测到清晰音高；请选用发声清楚的干声。"_s},
        {u"HIGH_NOTES_RANGE"_s, u"目标音高超出当前补全范围，请改用升 2 半音或较低音区的干声。"_s},
        {u"HIGH_NOTES_GENERATED_SOURCE"_s, u"所选干声是已生成的试听样本；请改用原始干声。"_s},
        {u"HIGH_NOTES_PITCH_MISMATCH"_s, u"生成的高音与目标音高不一致；请调整目标或改用其他干声后重试。"_s},
        {u"HIGH_NOTES_EMPTY"_s, u"未生成可用的高音片段；请改用其他干声后重试。"_s},
        {u"TRANSPOSE_RANGE"_s, u"升降调只支持 −4～+4 个整数半音，请重新选择。"_s},
        {u"TRANSPOSE_INPUT"_s, u"升降调输入音频无效；请检查源文件。"_s},
        {u"TRANSPOSE_ENGINE_MISSING"_s, u"升降调组件缺失；请安装所需功能组件。"_s},
        {u"TRANSPOSE_TIMEOUT"_s, u"升降调处理超时；请缩短歌曲后重试。"_s},
        {u"TRANSPOSE_FAILED"_s, u"升降调处理失败；请重试，反复失败时提供本次任务日志。"_s},
        {u"TRAINING_DURATION_LIMIT"_s, u"训练素材总时长超过 18 分钟；请删减素材后重新检查并训练。"_s},
        {u"TRAINING_DURATION_TOO_SHORT"_s, u"训练素材总时长须超过 8 分钟；请补充素材后重新检查并训练。"_s},
        {u"SILENT_AUDIO"_s, u"音频几乎没有声音；请检查素材音量。"_s},
        {u"SILENT_INPUT"_s, u"输入素材为静音；请更换有声音的素材。"_s},
        {u"DUPLICATE_AUDIO"_s, u"存在内容重复的音频；请移除重复素材。"_s},
        {u"DUPLICATE_INPUT"_s, u"同一素材被重复选择；请移除重复文件。"_s},
        {u"INVALID_WAV"_s, u"WAV 文件无法解析；请重新导出 WAV。"_s},
        {u"INVALID_MP3"_s, u"MP3 文件无法解析；请检查文件是否完整。"_s},
        {u"INVALID_M4A"_s, u"M4A 文件无法解析；请检查文件是否完整。"_s},
        {u"DECODE_TIMEOUT"_s, u"音频解码超时；请选用较短或格式更常见的文件。"_s},
        {u"DECODE_LIMIT"_s, u"音频解码结果超过处理上限；请选用较短的文件。"_s},
        {u"UNSUPPORTED_PCM"_s, u"不支持该 PCM 编码格式；请转换为 16 位整数或 32 位浮点 WAV。"_s},
        {u"MALFORMED_PCM"_s, u"PCM 音频数据损坏；请重新导出素材。"_s},
        {u"TRAINING_FORMAT_REQUIRED"_s, u"训练素材格式不受支持；请使用 WAV、MP3 或 M4A 文件。"_s},
        {u"EMPTY_AUDIO"_s, u"音频内容为空；请检查素材。"_s},
        {u"TRUNCATED_AUDIO"_s, u"音频文件不完整；请重新导出素材。"_s},
        {u"INPUT_TOO_LARGE"_s, u"单个素材超过 2 GiB；请选用较小的文件。"_s},
        {u"INPUT_SIZE"_s, u"训练文件不存在或超过 512 MiB；请检查素材。"_s},
        {u"INPUT_COUNT"_s, u"素材数量不符合要求；一次请选择 1～128 个文件。"_s},
        {u"FILE_COUNT_LIMIT"_s, u"素材数量超过限制；一次最多选择 128 个文件。"_s},
        {u"INPUT_CHANGED"_s, u"文件在处理期间发生变化；请停止修改后重试。"_s},
        {u"SOURCE_CHANGED"_s, u"源文件在处理期间发生变化；请停止修改后重试。"_s},
        {u"INPUT_IO"_s, u"素材无法读取；请检查文件权限或占用情况。"_s},
        {u"STUDIO_ENVIRONMENT_MISSING"_s, u"制作环境未安装；请到设置页安装功能组件。"_s},
        {u"ENVIRONMENT_MISSING"_s, u"本地处理环境缺失；请重新安装功能组件。"_s},
        {u"ENVIRONMENT_VERSION"_s, u"本地处理环境版本不兼容；请重新安装功能组件。"_s},
        {u"ENVIRONMENT_OR_INPUT"_s, u"处理环境或输入文件不可用；请检查组件与素材。"_s},
        {u"MODEL_MISSING_OR_SIZE"_s, u"模型文件缺失或大小不符；请重新安装模型组件。"_s},
        {u"MODEL_HASH"_s, u"模型文件校验失败；请重新安装模型组件。"_s},
        {u"MODEL_MANIFEST"_s, u"模型清单无效；请重新安装模型组件。"_s},
        {u"MODEL_SIZE"_s, u"模型文件大小不符；请重新安装模型组件。"_s},
        {u"MODEL_ID"_s, u"音色模型标识无效；请重新选择音色。"_s},
        {u"MODEL_MISSING"_s, u"音色模型不存在；请重新选择或重新训练音色。"_s},
        {u"INVALID_NAME"_s, u"名称无效；请使用不含特殊字符的名称。"_s},
        {u"EPOCHS_RANGE"_s, u"训练轮次超出 1～2000 的范围；请调整轮次。"_s},
        {u"MODEL_NAME"_s, u"音色名称无效；请使用 1～64 个可见字符。"_s},
        {u"STORAGE_LIMIT"_s, u"音色存储已达上限；请删除不用的音色后重试。"_s},
        {u"TRAIN_ALIGNMENT"_s, u"训练数据对齐失败；请重新检查素材后训练。"_s},
        {u"FEATURE_DURATION"_s, u"特征时长与音频不一致；请重新检查素材后训练。"_s},
        {u"FEATURE_ALIGNMENT"_s, u"特征与音高对齐失败；请重新检查素材后训练。"_s},
        {u"STEM_ALIGNMENT"_s, u"人声与伴奏长度不一致；请重新分离歌曲。"_s},
        {u"EXPORT_ALIGNMENT"_s, u"导出音频长度校验失败；请重试。"_s},
        {u"CONVERT_ALIGNMENT"_s, u"换声结果长度校验失败；请重试。"_s},
        {u"RESAMPLE_ALIGNMENT"_s, u"重采样结果长度校验失败；请重试。"_s},
        {u"LOSS_NONFINITE"_s, u"训练数值异常，训练已停止；请检查素材后重新训练。"_s},
        {u"GRADIENT_ZERO"_s, u"训练没有产生有效更新；请检查素材后重新训练。"_s},
        {u"WEIGHTS_UNCHANGED"_s, u"训练后模型没有变化；请检查素材或增加轮次后重新训练。"_s},
        {u"WEIGHTS_INVALID"_s, u"训练得到的模型数据无效；请重新训练。"_s},
        {u"RELOAD_AUDIO_INVALID"_s, u"模型重新加载后的试听结果无效；请重新训练。"_s},
        {u"AUDIO_INVALID"_s, u"生成的音频无效；请重试。"_s},
        {u"PITCH_INVALID"_s, u"音高数据无效；请检查素材后重试。"_s},
        {u"DECODER_MISSING"_s, u"音频解码组件缺失；请安装所需功能组件。"_s},
        {u"ENCODE_FAILED"_s, u"音频编码失败；请检查磁盘空间后重试。"_s},
        {u"OUTPUT_FORMAT"_s, u"输出格式不受支持；请重新选择输出格式。"_s},
        {u"SEPARATION_MODEL"_s, u"分离模型不可用；请到设置页安装模型组件。"_s},
        {u"SEPARATION_MODEL_HASH"_s, u"分离模型校验失败；请重新安装模型组件。"_s},
        {u"MODEL_INTEGRITY"_s, u"分离模型校验失败；请重新安装模型组件。"_s},
        {u"MODEL_CONTRACT"_s, u"分离模型内容与当前版本不兼容；请重新安装模型组件。"_s},
        {u"SEPARATION_MODEL_PENDING"_s, u"分离模型仍在准备；请等待完成后重试。"_s},
        {u"SEPARATION_UNSUPPORTED"_s, u"当前环境不支持人声分离；请检查功能组件。"_s},
        {u"SEPARATION_CACHE"_s, u"分离缓存无法读写；请检查数据目录权限和磁盘空间。"_s},
        {u"CACHE_INVALID"_s, u"分离缓存内容无效；请清理异常缓存后重试。"_s},
        {u"DECODE_FAILED"_s, u"歌曲无法解码；请检查源文件。"_s},
        {u"INVALID_AUDIO"_s, u"歌曲音频无效；请检查源文件。"_s},
        {u"DURATION_LIMIT"_s, u"歌曲超过 6 分钟处理上限；请选用较短的歌曲。"_s},
        {u"INPUT_LIMIT"_s, u"歌曲为空或超过 512 MiB；请检查源文件。"_s},
        {u"CACHE_LIMIT"_s, u"分离缓存已满；请到设置 → 用户数据与缓存清理异常缓存后重试。"_s},
        {u"DISK_SPACE"_s, u"磁盘空间不足；请清理空间后重试。"_s},
        {u"OUTPUT_INVALID"_s, u"分离结果校验失败；请重试。"_s},
        {u"DOWNLOAD_MODEL"_s, u"模型名称无效，无法下载；请重新选择模型。"_s},
        {u"DOWNLOAD_UNSUPPORTED"_s, u"该模型不支持下载；请选择其他模型。"_s},
        {u"DOWNLOAD_PENDING"_s, u"模型仍在下载；请等待完成。"_s},
        {u"DOWNLOAD_SIZE"_s, u"下载的模型大小不符；请重新下载。"_s},
        {u"DOWNLOAD_HASH"_s, u"下载的模型校验失败；请重新下载。"_s},
        {u"DOWNLOAD_IO"_s, u"模型下载或保存失败；请检查网络、磁盘空间和目录权限。"_s},
        {u"COMPONENT_MISSING"_s, u"所需功能组件未安装；请到设置页安装。"_s},
        {u"COMPONENT_BUSY"_s, u"组件正被其他安装任务占用；请稍后重试。"_s},
        {u"COMPONENT_INSTALL_CONFLICT"_s, u"组件安装与现有文件冲突；请关闭占用组件的程序后重试。"_s},
        {u"COMPONENT_DISK_SPACE"_s, u"组件安装所需磁盘空间不足；请清理空间后重试。"_s},
        {u"COMPONENT_HASH"_s, u"组件文件校验失败；请重新安装。"_s},
        {u"COMPONENT_IMPORT"_s, u"组件安装后无法加载；请重新安装。"_s},
        {u"COMPONENT_DEPENDENCY"_s, u"组件依赖缺失；请先安装所需组件。"_s},
        {u"COMPONENT_HTTP"_s, u"组件下载失败；请检查网络后重试。"_s},
        {u"COMPONENT_REDIRECT"_s, u"组件下载地址跳转异常；请检查网络后重试。"_s},
        {u"COMPONENT_RANGE"_s, u"组件断点续传失败；请重新下载。"_s},
        {u"COMPONENT_ENCODING"_s, u"组件下载内容编码异常；请检查网络后重试。"_s},
        {u"COMPONENT_INCOMPLETE"_s, u"组件下载不完整；请检查网络后重试。"_s},
        {u"COMPONENT_SIZE"_s, u"组件大小不符；请重新下载。"_s},
        {u"COMPONENT_ARCHIVE_SIZE"_s, u"组件压缩包超过允许大小；请重新下载。"_s},
        {u"COMPONENT_ARCHIVE_PATH"_s, u"组件压缩包含有无效路径，已拒绝安装；请重新下载。"_s},
        {u"COMPONENT_ARCHIVE_DUPLICATE"_s, u"组件压缩包含有重复文件，已拒绝安装；请重新下载。"_s},
        {u"COMPONENT_MODEL_LAYOUT"_s, u"组件模型目录结构无效；请重新安装。"_s},
        {u"COMPONENT_CATALOG_SIZE"_s, u"组件目录文件过大；请更新软件。"_s},
        {u"COMPONENT_CATALOG_VERSION"_s, u"组件目录版本不兼容；请更新软件。"_s},
        {u"COMPONENT_CATALOG_ENTRY"_s, u"组件目录条目无效；请更新软件。"_s},
        {u"COMPONENT_PROTOCOL"_s, u"组件安装进程响应无效；请重试。"_s},
        {u"COMPONENT_UNKNOWN"_s, u"未知的功能组件；请更新软件。"_s},
        {u"HOST_START_FAILED"_s, u"本地任务进程无法启动；请检查运行环境。"_s},
        {u"HOST_JOB_FAILED"_s, u"本地任务进程无法建立；请重试。"_s},
        {u"HOST_EXIT_INVALID"_s, u"本地任务进程异常退出；请检查运行环境。"_s},
        {u"HOST_JOB_ASSIGN_FAILED"_s, u"本地任务进程隔离失败；请重试。"_s},
        {u"HOST_PROTOCOL_INVALID"_s, u"本地任务响应格式无效；请重试。"_s},
        {u"HOST_PROTOCOL_LIMIT"_s, u"本地任务响应超出限制；请减少输入后重试。"_s},
        {u"HOST_DUPLICATE_TERMINAL"_s, u"本地任务返回重复结束状态；请重试。"_s},
        {u"HOST_TIMEOUT"_s, u"本地任务超时；请减少输入或重试。"_s},
        {u"TRAINING_NO_PROGRESS"_s, u"训练连续 30 分钟没有新进度，任务已停止；请检查本机计算环境后重试。"_s},
        {u"WORKER_EXIT"_s, u"处理进程意外退出；请重试，反复失败时提供本次任务日志。"_s},
        {u"WORKER_INTERNAL"_s, u"处理进程发生内部错误；请保留本次任务日志并联系支持。"_s},
        {u"NONZERO_WORKER_EXIT"_s, u"处理进程异常结束；请重试，反复失败时提供本次任务日志。"_s},
        {u"WORKER_TIMEOUT"_s, u"处理进程超时；请减少输入或重试。"_s},
        {u"REQUEST_TOO_LARGE"_s, u"任务请求过大；请减少本次文件数量。"_s},
        {u"INVALID_RESULT"_s, u"任务结果格式无效；请重试。"_s},
        {u"INCOMPLETE_RESULT"_s, u"任务结果不完整；请重试。"_s},
        {u"RESULT_TOO_LARGE"_s, u"任务结果超出限制；请减少输入后重试。"_s},
        {u"STALE_RESULT"_s, u"任务结果已过期；请重新开始任务。"_s},
        {u"PROCESS_CLEANUP_FAILED"_s, u"本地任务进程未能完全结束；请重启软件后重试。"_s},
        {u"TASK_INTERNAL"_s, u"任务发生内部错误；请重试，反复失败时联系支持。"_s},
        {u"TASK_STORAGE_LIMIT"_s, u"任务目录已满；请归档旧任务。"_s},
        {u"TASK_IO"_s, u"任务目录读写失败；请检查数据目录权限和磁盘空间。"_s},
        {u"LOG_IO"_s, u"任务日志无法写入；请检查数据目录权限和磁盘空间。"_s},
        {u"LOG_LIMIT"_s, u"运行日志达到上限；请归档旧日志。"_s},
        {u"CANCELLED"_s, u"任务已取消，可以重新开始。"_s},
        {u"BAD_RATE"_s, u"音频采样率不受支持；请使用 8000～192000 Hz 的音频。"_s},
        {u"RATE_MISMATCH"_s, u"分轨采样率不一致；请重新准备分轨。"_s},
        {u"EMPTY_TRACK"_s, u"音轨为空；请重新导入分轨。"_s},
        {u"SOURCE_MISSING"_s, u"源音频不存在；请确认文件未被移动或删除。"_s},
        {u"PROJECT_INVALID"_s, u"歌曲编辑工程内容无效；请重新打开工程。"_s},
        {u"PROJECT_FIELDS"_s, u"歌曲编辑工程缺少必要信息；请重新打开工程。"_s},
        {u"PROJECT_SCHEMA"_s, u"歌曲编辑工程版本不兼容；请更新软件。"_s},
        {u"PROJECT_PARSE"_s, u"歌曲编辑工程文件损坏；请恢复工程。"_s},
        {u"PROJECT_LIMIT"_s, u"歌曲编辑工程文件过大；请恢复工程。"_s},
        {u"PROJECT_OPEN"_s, u"歌曲编辑工程无法读取或保存；请检查目录权限。"_s},
        {u"PROJECT_WRITE"_s, u"歌曲编辑工程无法保存；请检查目录权限和空间。"_s},
        {u"SOURCE_OPEN"_s, u"源音频无法打开；请检查文件是否移动或被占用。"_s},
        {u"SOURCE_READ"_s, u"源音频无法读取；请检查文件是否损坏。"_s},
        {u"SOURCE_FORMAT"_s, u"源音频格式不符合编辑要求；请重新导出 WAV。"_s},
        {u"SOURCE_TOO_SHORT"_s, u"源音频长度不足；请重新导入分轨。"_s},
        {u"INSTRUMENTAL_TOO_SHORT"_s, u"伴奏长度不足；请重新导入分轨。"_s},
        {u"SOURCE_RANGE"_s, u"编辑区间超出音频范围；请调整区间。"_s},
        {u"PREVIEW_OPEN"_s, u"预览音频无法创建；请检查目录权限。"_s},
        {u"PREVIEW_WRITE"_s, u"预览音频无法写入；请检查磁盘空间。"_s},
        {u"PREVIEW_TOO_LARGE"_s, u"预览音频时长超过当前上限；请缩短内容。"_s},
        {u"PREVIEW_INTERNAL"_s, u"预览渲染发生内部错误；请重试。"_s},
        {u"EXPORT_INTERNAL"_s, u"导出发生内部错误；请重试。"_s},
        {u"EXPORT_INVALID_PROJECT"_s, u"工程内容无效，无法导出；请检查编辑内容。"_s},
        {u"EXPORT_TOO_LARGE"_s, u"导出音频超过当前时长上限；请缩短内容。"_s},
        {u"EXPORT_PATH_EMPTY"_s, u"导出位置无效；请重新选择目录。"_s},
        {u"EXPORT_SOURCE_OVERWRITE"_s, u"导出会覆盖源文件；请更换位置。"_s},
        {u"EXPORT_SOURCE_HASH"_s, u"源文件内容已变化；请重新导入后导出。"_s},
        {u"EXPORT_METADATA_WRITE"_s, u"导出信息无法保存；请检查目录权限和空间。"_s},
        {u"STREAM_DURATION_LIMIT"_s, u"音频时长超过当前处理上限；请缩短内容。"_s},
        {u"PITCH_DURATION_LIMIT"_s, u"音高分析超过当前时长上限；请缩短内容。"_s},
        {u"STREAM_NON_FINITE"_s, u"音频处理数据异常；请检查源素材。"_s},
        {u"STREAM_DSP_NON_FINITE"_s, u"效果处理数据异常；请调整参数。"_s},
        {u"PITCH_NON_FINITE"_s, u"音高分析数据异常；请检查源素材。"_s},
        {u"IMPORT_FIELDS"_s, u"分轨信息不完整；请重新选择人声和伴奏。"_s},
        {u"IMPORT_SOURCE_MISSING"_s, u"分轨源文件已移动或删除；请重新选择文件。"_s},
        {u"IMPORT_MKDIR"_s, u"无法创建分轨登记目录；请检查数据目录权限。"_s},
        {u"IMPORT_OPEN"_s, u"无法创建分轨登记文件；请检查数据目录权限。"_s},
        {u"IMPORT_WRITE"_s, u"无法保存分轨登记信息；请检查磁盘空间。"_s},
        {u"REGISTRY_FIELDS"_s, u"歌曲登记信息不完整；请重新导出。"_s},
        {u"REGISTRY_VOCAL_MISSING"_s, u"导出的人声文件不存在；请重新导出。"_s},
        {u"REGISTRY_STEMS_MISSING"_s, u"伴奏文件不存在；请重新分离歌曲。"_s},
        {u"REGISTRY_MKDIR"_s, u"无法创建歌曲登记目录；请检查权限。"_s},
        {u"REGISTRY_OPEN"_s, u"无法创建歌曲登记文件；请检查权限。"_s},
        {u"REGISTRY_WRITE"_s, u"无法保存歌曲登记信息；请检查磁盘空间。"_s},
        {u"VOCAL_OPEN"_s, u"无法创建人声输出文件；请检查目录权限。"_s},
        {u"VOCAL_WRITE"_s, u"无法写入人声输出文件；请检查磁盘空间。"_s},
        {u"MIX_OPEN"_s, u"无法创建混音输出文件；请检查目录权限。"_s},
        {u"MIX_WRITE"_s, u"无法写入混音输出文件；请检查磁盘空间。"_s},
        {u"OUT_OPEN"_s, u"无法创建输出文件；请检查目录权限。"_s},
        {u"PUBLISH_WRITE"_s, u"无法保存处理结果；请检查目录权限和空间。"_s},
        {u"STREAM_PROJECT"_s, u"混音工程参数无效；请重新检查参数。"_s},
        {u"UNSUPPORTED_STAGE"_s, u"当前音频处理阶段不受支持；请检查参数。"_s},
        {u"RESOURCE_DELETE_FAILED"_s, u"部分本地资源删除失败；请检查文件权限和占用情况。"_s},
        {u"RESOURCE_SHARED"_s, u"该音频仍被其他歌曲使用，不能删除共用文件。"_s},
        {u"RESOURCE_CHANGED"_s, u"文件在删除前发生变化；请刷新歌曲列表后重试。"_s},
        {u"LYRIC_CACHE_IO"_s, u"歌词已找到，但无法写入歌曲所在目录；请检查权限和磁盘空间。"_s},
    };
    // Returned by const reference, so errorReason and detail::errorReasons see the same instance
    // without copying it.
    return table;
}

// Case-sensitive: the mix renderer's upper-case stages and the hosts'
// lower-case stages are distinct entries.
const QMap<QString, QString>& stageLabels()
{
    // Because this is a QMap, iteration runs in key order rather than the order listed here.
    // studioStage only does point lookups, where that order makes no difference.
    static const QMap<QString, QString> table{
        {u"prepare"_s, u"准备任务"_s},
        {u"train"_s, u"训练音色"_s},
        {u"environment"_s, u"检查环境与模型"_s},
        {u"train_metrics"_s, u"记录训练结果"_s},
        {u"preprocess"_s, u"预处理干声"_s},
        {u"export"_s, u"导出音色模型"_s},
        {u"RENDER"_s, u"渲染音频"_s},
        {u"reload"_s, u"重新加载并验证模型"_s},
        {u"MIX"_s, u"混合音频"_s},
        {u"publish"_s, u"保存完整结果"_s},
        {u"VERIFY"_s, u"校验结果"_s},
        {u"model_validate"_s, u"检查音色模型"_s},
        {u"PUBLISH"_s, u"保存结果"_s},
        {u"decode"_s, u"读取歌曲"_s},
        {u"high_notes_analyze"_s, u"分析干声音域与片段"_s},
        {u"separation_load"_s, u"加载分离模型"_s},
        {u"high_notes_load"_s, u"加载高音生成模型"_s},
        {u"separate"_s, u"分离人声与伴奏"_s},
        {u"high_notes_generate"_s, u"生成高音试听样本"_s},
        {u"separation_cache"_s, u"检查已有分离结果"_s},
        {u"high_notes_verify"_s, u"检查生成音高与声音"_s},
        {u"separation_publish"_s, u"保存分离结果"_s},
        {u"download"_s, u"下载模型"_s},
        {u"convert"_s, u"转换人声"_s},
        {u"verify"_s, u"校验模型"_s},
        {u"mix"_s, u"混合翻唱"_s},
        {u"ready"_s, u"组件就绪"_s},
        {u"transpose"_s, u"同步歌曲调性"_s},
        {u"features_load"_s, u"加载特征与音高模型"_s},
        {u"export_prepare"_s, u"准备导出目录"_s},
        {u"features"_s, u"提取特征与音高"_s},
        {u"encode"_s, u"编码并校验音频"_s},
        {u"train_load"_s, u"加载训练模型"_s},
        {u"complete"_s, u"完成"_s},
        {u"desktop_bridge"_s, u"连接任务进程"_s},
    };
    return table;
}

// Returns true on the first prefix that matches, and false for an empty list. The order inside one
// list therefore never changes the result; only the order of the separate calls in errorReason
// does.
bool startsWithAny(const QString& key, std::initializer_list<QStringView> prefixes)
{
    for (QStringView prefix : prefixes) {
        if (key.startsWith(prefix))
            return true;
    }
    return false;
}

// Works like startsWithAny but for suffixes; a match on any one suffix is enough.
bool endsWithAny(const QString& key, std::initializer_list<QStringView> suffixes)
{
    for (QStringView suffix : suffixes) {
        if (key.endsWith(suffix))
            return true;
    }
    return false;
}

// A missing member, or one of another JSON type such as a number or null, comes back as an empty
// string. taskError then treats it like no code, no hint or no stage.
QString stringMember(const QJsonObject& object, QLatin1StringView name)
{
    const QJsonValue value = object.value(name);
    return value.isString() ? value.toString() : QString();
}

}  // namespace

// Exposes the same static table that errorReason consults, so a caller sees exactly the entries
// that are looked up.
const QHash<QString, QString>& detail::errorReasons()
{
    return reasons();
}

QString errorReason(const QString& code)
{
    // section with index 0..0 keeps the text before the first ':', or the whole code when there is
    // no ':'. For example, "FILE_IO:disk full" becomes "FILE_IO". An empty code gives an empty
    // key, which matches nothing and ends at the generic sentence.
    const QString key = code.section(u':', 0, 0);
    // An exact table hit returns at once, so the families below only see codes that are not in the
    // table. "INPUT_IO" itself uses its own entry, while a longer key that begins with INPUT_IO
    // falls to the first prefix family.
    const auto found = reasons().constFind(key);
    if (found != reasons().constEnd())
        return found.value();

    // Prefix families first, then suffix families.
    if (startsWithAny(key, {u"PERMISSION@", u"INPUT_DENIED", u"INPUT_IO"}))
        return u"歌曲文件无法读取；请检查文件权限和占用情况。"_s;
    // Because prefixes are checked before suffixes, a key such as WORKSPACE_IO_WRITE gets this
    // workspace sentence rather than the file-write sentence further down.
    if (startsWithAny(key, {u"WORKSPACE_DENIED", u"WORKSPACE_IO"}))
        return u"本机数据目录不可写；请检查权限、磁盘空间和其他运行实例。"_s;
    // Catches component codes that are not listed individually; listed ones such as COMPONENT_HASH
    // never get this far.
    if (key.startsWith(u"COMPONENT_"))
        return u"功能组件安装失败；请检查网络与磁盘空间。"_s;
    // Catches unlisted download codes. A key such as DOWNLOAD_WRITE lands here rather than in the
    // _WRITE family, because this check comes first.
    if (key.startsWith(u"DOWNLOAD_"))
        return u"模型下载失败；请检查网络与本机存储空间。"_s;
    // Suffix families apply only to keys that matched no prefix family. SOURCE_READ has its own
    // table entry, but an unlisted PREVIEW_READ gets this sentence.
    if (endsWithAny(key, {u"_READ", u"_FRAMES", u"_NON_FINITE"}))
        return u"导出文件校验失败；请检查源音频后重试。"_s;
    // A key can end with only one of these suffixes, so the order of the two suffix families
    // matters only relative to the prefix families above.
    if (endsWithAny(key, {u"_WRITE", u"_OPEN", u"_PUBLISH"}))
        return u"文件读写或保存失败；请检查目录权限和磁盘空间。"_s;
    // Reached for any code that no rule recognises, including an empty one; this is why
    // errorReason never returns an empty string.
    return u"处理过程中发生未预期的错误；请重试，反复失败时联系支持。"_s;
}

QString taskError(const QJsonObject& result)
{
    // Both values fall back to empty when missing. A result without error_code can match none of
    // the stage rules below, so it ends with errorReason's generic sentence.
    const QString code = stringMember(result, "error_code"_L1);
    const QString hint = stringMember(result, "user_hint"_L1);
    // A host hint is shown only with a detailed code ("CODE:details").
    if (code.contains(u':') && !hint.isEmpty())
        return hint;

    // The whole code is compared here, so a detailed "STUDIO_RUNTIME:..." that arrives without a
    // hint skips these stage sentences. errorReason then gives it the table entry for
    // STUDIO_RUNTIME.
    if (code == u"STUDIO_RUNTIME" || code == u"RuntimeError") {
        // Only four stage groups get their own sentence. For any other stage, STUDIO_RUNTIME gets
        // its table entry, while RuntimeError, which is not in the table, falls through every
        // family to the generic sentence.
        const QString stage = stringMember(result, "stage"_L1);
        if (stage == u"convert")
            return u"换声计算发生异常，尚不能确定具体原因；请重试并提供本次任务日志。"_s;
        if (stage == u"features_load")
            return u"特征或音高模型加载异常；请检查模型组件，反复失败时提供本次任务日志。"_s;
        if (stage == u"model_validate")
            return u"音色模型加载或计算设备初始化异常；请检查音色与运行环境，反复失败时提供本次任务日志。"_s;
        // The separation work and the loading of its model share one sentence.
        if (stage == u"separate" || stage == u"separation_load")
            return u"人声与伴奏分离计算或模型加载异常；请检查分离模型组件，反复失败时提供本次任务日志。"_s;
    }
    // Also reached when a hint exists but the code has no ':' detail, so such a hint is dropped in
    // favour of the code-based sentence.
    return errorReason(code);
}

QString studioStage(const QString& stage)
{
    // An unknown or empty stage, or one that differs only in case from a listed key, gets the
    // fallback label.
    return stageLabels().value(stage, u"处理任务"_s);
}

// A fixed sentence, used by logReferenceSuffix when there is no code to explain.
QString logReferenceHint()
{
    return u"请重试；若反复失败请联系支持。"_s;
}

QString logReferenceSuffix(const QString& code)
{
    // A blank code gives the fixed hint instead of errorReason's generic sentence. Any other code,
    // detailed or not, goes through errorReason, so "LOG_IO:x" yields the LOG_IO entry.
    return code.isEmpty() ? logReferenceHint() : errorReason(code);
}

}  // namespace quillora::desktop::ui
