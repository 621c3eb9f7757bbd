/*
 * Runs a voice conversion from one song: the user picks an audio file, a trained voice folder
 * under the task root, a separator model listed in a JSON file, an output format and a transpose.
 * A confirmation dialog then collects the export folder name and the wanted outputs. Three task
 * bridges do the work: a convert bridge, a download bridge for separator models, and a scan bridge
 * that checks the voice library. Their snapshots and completions update the status, the progress
 * bar and the voice notice. updateControls sets what is enabled from the busy state of the convert
 * and download bridges. After a successful run, verifiedCover fixes the cover file that the listen
 * and import buttons use; the import outcome comes back through setCoverImportResult.
 */
#include "studio/conversion_page.h"

#include "core/json_file.h"
#include "core/storage_locations.h"
#include "core/user_settings.h"
#include "platform/open_path.h"
#include "tasks/component_catalog.h"
#include "uikit/error_messages.h"
#include "uikit/file_dialogs.h"
#include "uikit/ui_common.h"
#include "uikit/ui_icons.h"
#include "uikit/waiting_label.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

namespace quillora::desktop {

namespace {

// Size limits passed to readJsonObject: the first for the separator list, the second for each
// voice folder's complete.json.
constexpr qint64 kSeparatorListLimit = 65535;
constexpr qint64 kModelDescriptionLimit = 65536;
// At most 64 voice folders are examined, and display names are cut to 64 characters.
constexpr int kModelFolderLimit = 64;
constexpr int kModelNameLimit = 64;
// Counted in QString units, and matched by the dialog's maxLength so the line edit cannot exceed
// it.
constexpr int kFolderNameLimit = 80;
// Extra item-data roles on the separator combo: file name, distribution and backend. Qt::UserRole
// holds the model id.
constexpr int kFilenameRole = Qt::UserRole + 1;
constexpr int kDistributionRole = Qt::UserRole + 2;
constexpr int kBackendRole = Qt::UserRole + 3;

const QString kStatusReady = QStringLiteral("准备就绪 · 先在人声训练页训练一个音色");

// The three outputs of the confirmation, in request order.
struct Output {
    const char* id;
    const char* text;
    const char* objectName;
};
constexpr Output kOutputs[] = {
    {"cover", "完整单曲（转换后人声＋伴奏）", "conversionOutputCover"},
    {"instrumental", "伴奏", "conversionOutputInstrumental"},
    {"converted_vocals", "人声（转换后，所选音色）", "conversionOutputVocals"},
};

const QRegularExpression& forbiddenCharacters()
{
    static const QRegularExpression expression(QStringLiteral("[<>:/\\\\|?*\"\\x{0000}-\\x{001F}]"));
    return expression;
}

// Matches Windows device names, with or without an extension and in any case: "con", "NUL.wav" and
// "LPT¹" match, but "console" does not. DotMatchesEverything lets an extension that contains a
// line break still match.
const QRegularExpression& reservedName()
{
    static const QRegularExpression expression(
        QStringLiteral("^(con|prn|aux|nul|com[1-9¹²³]|lpt[1-9¹²³])(\\..*)?$"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    return expression;
}

// A value that is present but not a string, such as a number or null, also falls back.
QString stringOr(const QJsonObject& object, const QString& key, const QString& fallback)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : fallback;
}

// Non-numbers read as 0, and fractions truncate toward zero, so 3.9 gives 3.
int integerOf(const QJsonValue& value)
{
    return value.isDouble() ? static_cast<int>(value.toDouble()) : 0;
}

// A monotonic clock in milliseconds. It is the default m_clock for elapsed run time, so wall-clock
// changes do not affect it.
qint64 steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A null objectName leaves the object name unset. The name is read as Latin-1.
QPushButton* iconButton(const QString& text, icons::Id id, icons::Display display, const char* objectName,
                        QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    if (objectName)
        button->setObjectName(QString::fromLatin1(objectName));
    icons::apply(button, id, display);
    return button;
}

}  // namespace

// Examples of rejected names: " song" (leading space), "song." (trailing dot), "a/b" (forbidden
// character) and "NUL.txt" (reserved). Any non-empty name of 80 units or fewer that passes these
// checks is accepted.
bool validFolderName(const QString& name)
{
    if (name.isEmpty() || name.size() > kFolderNameLimit)
        return false;
    if (name != name.trimmed() || name.endsWith(QLatin1Char('.')))
        return false;
    if (name.contains(forbiddenCharacters()))
        return false;
    return !reservedName().match(name).hasMatch();
}

// Returns the absolute path of the cover only when all of these hold: the format is wav or mp3,
// the cover name is a bare file name whose extension equals the format, it appears among the
// artifacts, and it exists in result_dir as a readable regular file that is not a symlink.
// Otherwise it returns an empty string.
QString verifiedCover(const QJsonObject& report)
{
    const QString format = report.value(QStringLiteral("format")).toString();
    if (format != QLatin1String("wav") && format != QLatin1String("mp3"))
        return {};
    // A missing cover_file key defaults to "cover.<format>". A cover_file that is present but not
    // a string reads as empty and is rejected below.
    const QString cover = report.contains(QStringLiteral("cover_file"))
                              ? report.value(QStringLiteral("cover_file")).toString()
                              : QStringLiteral("cover.") + format;
    // For format "mp3", "cover.wav" fails the suffix check and "sub/cover.mp3" fails the fileName
    // check.
    const qsizetype dot = cover.lastIndexOf(QLatin1Char('.'));
    if (cover.isEmpty() || QFileInfo(cover).fileName() != cover || QDir::isAbsolutePath(cover)
        || cover.contains(QLatin1Char('\\')) || cover.contains(QLatin1Char(':')) || dot < 0
        || cover.mid(dot + 1) != format)
        return {};
    const QString resultDir = report.value(QStringLiteral("result_dir")).toString();
    if (resultDir.isEmpty())
        return {};
    const QDir folder(resultDir);
    // Artifacts whose name differs are skipped. A matching entry whose file is missing keeps the
    // search going, so duplicate entries are harmless.
    for (const QJsonValue& artifact : report.value(QStringLiteral("artifacts")).toArray()) {
        if (artifact.toObject().value(QStringLiteral("file")).toString() != cover)
            continue;
        const QFileInfo file(folder.filePath(cover));
        if (file.isFile() && !file.isSymLink() && file.isReadable())
            return file.absoluteFilePath();
    }
    return {};
}

// Members are initialised in declaration order, and the bridges are built from m_config, so
// m_config must be declared before them.
ConversionPage::ConversionPage(RuntimeConfig config, UserSettings& settings, QWidget* parent)
    : QWidget(parent)
    , m_config(std::move(config))
    , m_convertBridge(m_config, this, TaskKind::Convert)
    , m_downloadBridge(m_config, this, TaskKind::Download)
    , m_scanBridge(m_config, this, TaskKind::Scan)
    , m_settings(settings)
    , m_clock(steadyMs)
{
    // This tick refreshes the elapsed time once a second even when no snapshot arrives.
    m_progressTimer.setInterval(1000);
    // buildLayout must run first because refreshModels fills m_models. The stored result folder is
    // restored before updateResultActions. refreshModels also starts the first voice scan.
    buildLayout();
    m_resultDirectory = m_settings.data.conversionResultDir;
    refreshModels();
    updateResultActions();
}

ConversionPage::~ConversionPage() = default;

void ConversionPage::buildLayout()
{
    QVBoxLayout* page = ui::contents(this);
    page->addWidget(ui::text(QStringLiteral("人声转换"), "sectionTitle", this));
    page->addWidget(ui::text(QStringLiteral("选择歌曲与已训练音色，在本机完成分离、换声与翻唱导出。"), "muted", this));

    QVBoxLayout* songCard = ui::contents(ui::card(page));
    songCard->addWidget(ui::text(QStringLiteral("歌曲素材"), "sectionTitle"));
    auto* songRow = new QHBoxLayout;
    m_songLabel = ui::text(QStringLiteral("尚未选择歌曲"), "muted");
    songRow->addWidget(m_songLabel, 1);
    m_selectSong = iconButton(QStringLiteral("选择歌曲"), icons::Id::FileAdd, icons::Display::IconAndText,
                              "selectConversionSong", nullptr);
    songRow->addWidget(m_selectSong);
    songCard->addLayout(songRow);

    QVBoxLayout* voiceCard = ui::contents(ui::card(page));
    voiceCard->addWidget(ui::text(QStringLiteral("音色与导出"), "sectionTitle"));
    auto* modelRow = new QHBoxLayout;
    modelRow->addWidget(ui::text(QStringLiteral("音色"), nullptr));
    m_models = new QComboBox;
    m_models->setObjectName(QStringLiteral("conversionModels"));
    modelRow->addWidget(m_models, 1);
    m_refresh = iconButton(QStringLiteral("刷新音色"), icons::Id::Refresh, icons::Display::IconOnly, nullptr, nullptr);
    modelRow->addWidget(m_refresh);
    m_openVoices = iconButton(QStringLiteral("打开音色目录"), icons::Id::Folder, icons::Display::IconOnly,
                              "openVoiceDirectory", nullptr);
    modelRow->addWidget(m_openVoices);
    voiceCard->addLayout(modelRow);
    m_voiceNotice = ui::text(QString(), "voiceNotice");
    m_voiceNotice->hide();
    voiceCard->addWidget(m_voiceNotice);
    voiceCard->addWidget(ui::taskWaitingText(&m_scanBridge, nullptr));

    auto* separatorRow = new QHBoxLayout;
    separatorRow->addWidget(ui::text(QStringLiteral("分离模型"), nullptr));
    m_separators = new QComboBox;
    m_separators->setObjectName(QStringLiteral("conversionSeparator"));
    m_separators->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_separators->setMinimumContentsLength(24);
    separatorRow->addWidget(m_separators, 1);
    // The separators are loaded and the stored choice restored before the currentIndexChanged
    // connection is made below. Restoring the choice therefore saves nothing, and the tooltip has
    // to be set here by hand. An unknown stored id keeps the first item.
    loadSeparators();
    const int stored = m_separators->findData(m_settings.data.conversionSeparator, Qt::UserRole, Qt::MatchExactly);
    if (stored >= 0)
        m_separators->setCurrentIndex(stored);
    m_separators->setToolTip(m_separators->currentData(Qt::ToolTipRole).toString());
    m_download = iconButton(QStringLiteral("下载模型"), icons::Id::Download, icons::Display::IconAndText,
                            "downloadSeparator", nullptr);
    separatorRow->addWidget(m_download);
    separatorRow->addWidget(ui::text(QStringLiteral("格式"), nullptr));
    m_format = new QComboBox;
    m_format->setObjectName(QStringLiteral("conversionFormat"));
    m_format->addItem(QStringLiteral("WAV · 24 位"), QStringLiteral("wav"));
    m_format->addItem(QStringLiteral("MP3 · 320 kbps"), QStringLiteral("mp3"));
    // An unknown stored format keeps the first entry, WAV.
    const int format = m_format->findData(m_settings.data.conversionFormat, Qt::UserRole, Qt::MatchExactly);
    if (format >= 0)
        m_format->setCurrentIndex(format);
    separatorRow->addWidget(m_format);
    voiceCard->addLayout(separatorRow);

    auto* transposeRow = new QHBoxLayout;
    transposeRow->addWidget(ui::text(QStringLiteral("整曲升降调"), nullptr));
    transposeRow->addWidget(ui::text(QStringLiteral("\u22124"), "muted"));
    m_transpose = new QSlider(Qt::Horizontal);
    m_transpose->setObjectName(QStringLiteral("conversionTranspose"));
    // The range is -4 to +4 semitones in steps of 1. valueChanged is connected only later, so the
    // starting "原调" label is set by hand below.
    m_transpose->setRange(-4, 4);
    m_transpose->setSingleStep(1);
    m_transpose->setPageStep(1);
    m_transpose->setTickPosition(QSlider::TicksBelow);
    m_transpose->setTickInterval(1);
    m_transpose->setValue(0);
    m_transpose->setMinimumWidth(180);
    m_transpose->setAccessibleName(QStringLiteral("整曲升降调"));
    m_transpose->setToolTip(
        QStringLiteral("人声与伴奏同步升降调，时长不变；建议先试降 1～2 半音。更换歌曲后恢复原调。"));
    transposeRow->addWidget(m_transpose, 1);
    transposeRow->addWidget(ui::text(QStringLiteral("+4"), "muted"));
    m_transposeValue = ui::text(QStringLiteral("原调"), "conversionTransposeValue");
    m_transposeValue->setMinimumWidth(96);
    m_transposeValue->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    transposeRow->addWidget(m_transposeValue);
    transposeRow->addStretch(2);
    voiceCard->addLayout(transposeRow);
    voiceCard->addWidget(
        ui::text(QStringLiteral("所选文件使用相同调性。升降调效果因歌曲和音色而异，请试听确认。"), "muted"));
    voiceCard->addWidget(ui::text(
        QStringLiteral("歌曲最长 6 分钟。生成前可命名文件夹，并选择完整单曲、伴奏和转换后人声。"), "muted"));
    voiceCard->addWidget(ui::text(
        QStringLiteral("音色模型来自人声训练页。默认音色与第三方模型导入尚未接入；音色效果须试听确认。"), "muted"));

    QVBoxLayout* runCard = ui::contents(ui::card(page));
    m_status = ui::text(kStatusReady, "conversionStatus");
    runCard->addWidget(m_status);
    m_progress = new QProgressBar;
    m_progress->setObjectName(QStringLiteral("conversionProgress"));
    m_progress->setTextVisible(false);
    m_progress->hide();
    runCard->addWidget(m_progress);
    m_progressDetail = ui::text(QString(), "conversionProgressDetail");
    m_progressDetail->hide();
    runCard->addWidget(m_progressDetail);
    runCard->addWidget(ui::taskWaitingText(&m_downloadBridge, nullptr));
    auto* actions = new QHBoxLayout;
    m_openResults = iconButton(QStringLiteral("打开导出目录"), icons::Id::Folder, icons::Display::IconAndText,
                               "openConversionDirectory", nullptr);
    actions->addWidget(m_openResults);
    m_listen = new QPushButton(QStringLiteral("试听翻唱"));
    m_listen->setObjectName(QStringLiteral("listenConversionCover"));
    m_listen->setToolTip(QStringLiteral("用系统默认播放器打开本次完整翻唱文件。声色与音质请以试听为准。"));
    icons::apply(m_listen, icons::Id::Play, icons::Display::IconAndText);
    actions->addWidget(m_listen);
    m_import = new QPushButton(QStringLiteral("加入歌曲列表"));
    m_import->setObjectName(QStringLiteral("importConversionCover"));
    m_import->setToolTip(QStringLiteral("加入伴唱工作台歌曲列表；首次播放按普通歌曲流程准备分轨。"));
    icons::apply(m_import, icons::Id::Import, icons::Display::IconAndText);
    actions->addWidget(m_import);
    actions->addStretch();
    m_cancel = new QPushButton(QStringLiteral("取消转换"));
    m_cancel->setObjectName(QStringLiteral("cancelConversion"));
    actions->addWidget(m_cancel);
    m_start = new QPushButton(QStringLiteral("生成翻唱"));
    m_start->setObjectName(QStringLiteral("startConversion"));
    m_start->setProperty("primary", true);
    icons::apply(m_start, icons::Id::Levels, icons::Display::IconAndText);
    actions->addWidget(m_start);
    runCard->addLayout(actions);
    page->addStretch();

    connect(m_transpose, &QSlider::valueChanged, this, &ConversionPage::showTranspose);
    connect(&m_progressTimer, &QTimer::timeout, this, &ConversionPage::updateConversionProgress);

    connect(m_selectSong, &QPushButton::clicked, this, &ConversionPage::chooseSong);
    // startScan does nothing while the scan bridge is busy or unavailable, so the extra call after
    // refreshModels' own scan request is harmless.
    connect(m_refresh, &QPushButton::clicked, this, [this] {
        refreshModels();
        startScan();
    });
    connect(m_openVoices, &QPushButton::clicked, this, &ConversionPage::openVoiceDirectory);
    // The model id is saved on every index change, including the clear() and addItem() calls
    // inside refreshModels. This is why refreshModels reads the id to keep before it clears the
    // list.
    connect(m_models, &QComboBox::currentIndexChanged, this, [this] {
        // While the list is rebuilt the refresh recomputes the controls once
        // at the end, so the component notice sees the final list.
        if (!m_rebuildingModels)
            updateControls();
        m_settings.data.conversionModelId = m_models->currentData(Qt::UserRole).toString();
        m_settings.save();
    });
    connect(m_separators, &QComboBox::currentIndexChanged, this, [this] {
        m_separators->setToolTip(m_separators->currentData(Qt::ToolTipRole).toString());
        m_settings.data.conversionSeparator = m_separators->currentData(Qt::UserRole).toString();
        m_settings.save();
        updateDownloadButton();
    });
    connect(m_format, &QComboBox::currentIndexChanged, this, [this] {
        m_settings.data.conversionFormat = m_format->currentData(Qt::UserRole).toString();
        m_settings.save();
    });
    connect(m_start, &QPushButton::clicked, this, &ConversionPage::openConfirmation);
    connect(m_cancel, &QPushButton::clicked, this, &ConversionPage::cancelConversion);
    connect(m_listen, &QPushButton::clicked, this, &ConversionPage::listenCover);
    connect(m_import, &QPushButton::clicked, this, &ConversionPage::importCover);
    connect(m_openResults, &QPushButton::clicked, this, &ConversionPage::openResultDirectory);
    connect(&m_convertBridge, &TaskBridge::busyChanged, this, &ConversionPage::conversionBusyChanged);
    connect(&m_convertBridge, &TaskBridge::snapshotChanged, this, &ConversionPage::conversionSnapshot);
    connect(&m_convertBridge, &TaskBridge::completed, this, &ConversionPage::conversionFinished);
    connect(m_download, &QPushButton::clicked, this, &ConversionPage::startDownload);
    // The page counts as busy while either the conversion or the download runs.
    connect(&m_downloadBridge, &TaskBridge::busyChanged, this, [this](bool busy) {
        updateControls();
        emit busyChanged(m_convertBridge.busy() ? true : busy);
    });
    // The progress percentage is truncated to a whole number for the status text.
    connect(&m_downloadBridge, &TaskBridge::snapshotChanged, this, [this](const QJsonObject& snapshot) {
        m_status->setText(QStringLiteral("下载分离模型 · %1%")
                              .arg(static_cast<int>(snapshot.value(QStringLiteral("progress")).toDouble())));
        emit eventRecorded(QStringLiteral("conversion.download.stage"), snapshot);
    });
    // Any scan snapshot shows the "checking" notice until scanFinished replaces it.
    connect(&m_scanBridge, &TaskBridge::snapshotChanged, this, [this] {
        m_voiceNotice->setText(QStringLiteral("正在检查音色库…"));
        m_voiceNotice->show();
    });
    connect(&m_scanBridge, &TaskBridge::completed, this, &ConversionPage::scanFinished);
    connect(&m_downloadBridge, &TaskBridge::completed, this, &ConversionPage::downloadFinished);
}

void ConversionPage::loadSeparators()
{
    // If the read yields no "models" array, the combo stays empty, and updateControls then keeps
    // the start button disabled.
    const QJsonArray models =
        readJsonObject(m_config.projectRoot + QStringLiteral("/requirements/studio-separators.json"), kSeparatorListLimit)
            .value(QStringLiteral("models"))
            .toArray();
    for (const QJsonValue& value : models) {
        const QJsonObject entry = value.toObject();
        // Entries without a backend count as mdx-onnx. vr-pth entries are never listed.
        const QString backend = stringOr(entry, QStringLiteral("backend"), QStringLiteral("mdx-onnx"));
        if (backend == QLatin1String("vr-pth"))
            continue;
        const QString distribution = stringOr(entry, QStringLiteral("distribution"), QStringLiteral("bundled"));
        QString label = stringOr(entry, QStringLiteral("label"), QString());
        // Strips the matched prefix, which is 12 characters long, from the shown label.
        if (label.startsWith(QLatin1String("UVR-MDX-NET ")))
            label.remove(0, 12);
        QString description = stringOr(entry, QStringLiteral("description"), QString()).trimmed();
        // A trailing full-width period is dropped so it does not sit inside the brackets: label
        // "A" with description "快。" shows "A（快）".
        if (description.endsWith(QStringLiteral("。")))
            description.chop(1);
        const QString display = description.isEmpty() ? label : QStringLiteral("%1（%2）").arg(label, description);
        QString tooltip = display;
        // Download-only models stay selectable; only their tooltip notes the manual download.
        if (distribution == QLatin1String("download"))
            tooltip += QStringLiteral("\n（需手动下载后可用）");
        m_separators->addItem(display, stringOr(entry, QStringLiteral("id"), QString()));
        const int index = m_separators->count() - 1;
        m_separators->setItemData(index, tooltip, Qt::ToolTipRole);
        m_separators->setItemData(index, stringOr(entry, QStringLiteral("filename"), QString()), kFilenameRole);
        m_separators->setItemData(index, distribution, kDistributionRole);
        m_separators->setItemData(index, backend, kBackendRole);
    }
}

void ConversionPage::refreshModels()
{
    // Refused while a conversion or download runs, so the list cannot change under a running task.
    if (m_convertBridge.busy() || m_downloadBridge.busy())
        return;
    // Keeps the current choice, or falls back to the stored id when the combo is empty, as it is
    // at start-up.
    QString keep = m_models->currentData(Qt::UserRole).toString();
    if (keep.isEmpty())
        keep = m_settings.data.conversionModelId;
    m_rebuildingModels = true;
    m_models->clear();

    // Hidden folders are included and symlinked ones left out. The list is sorted newest-modified
    // first, with ties by name. The cap applies after sorting, so pending and unverified folders
    // still count toward the 64, and fewer than 64 voices may be listed.
    QFileInfoList folders =
        QDir(m_config.taskRoot + QStringLiteral("/studio/models"))
            .entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden, QDir::NoSort);
    std::sort(folders.begin(), folders.end(), [](const QFileInfo& a, const QFileInfo& b) {
        const QDateTime left = a.lastModified();
        const QDateTime right = b.lastModified();
        return left != right ? left > right : a.fileName() < b.fileName();
    });
    if (folders.size() > kModelFolderLimit)
        folders.resize(kModelFolderLimit);
    for (const QFileInfo& folder : std::as_const(folders)) {
        const QString id = folder.fileName();
        if (id.startsWith(QLatin1String("pending-")))
            continue;
        const QJsonObject description =
            readJsonObject(folder.absoluteFilePath() + QStringLiteral("/complete.json"), kModelDescriptionLimit);
        // Only a literal JSON true qualifies; "true" as a string or the number 1 does not.
        if (description.value(QStringLiteral("reload_verified")) != QJsonValue(true))
            continue;
        QString display = description.value(QStringLiteral("name")).toString();
        if (display.isEmpty())
            display = id;
        // Only the shown name is shortened; the item data keeps the full folder name as the id.
        m_models->addItem(display.left(kModelNameLimit), id);
    }
    const int kept = m_models->findData(keep, Qt::UserRole, Qt::MatchExactly);
    if (kept >= 0)
        m_models->setCurrentIndex(kept);
    // The flag is cleared before the single updateControls call, so the component notice is judged
    // on the final list.
    m_rebuildingModels = false;
    updateControls();
    startScan();
}

void ConversionPage::startScan()
{
    if (m_scanBridge.available() && !m_scanBridge.busy())
        m_scanBridge.start({}, QJsonObject());
}

// On success with nothing skipped, the notice shows the usable count and is hidden when there are
// none. With skips, duplicate and empty messages are collapsed: three skips sharing one message
// show "有 3 个…：message". A failed scan shows the task error.
void ConversionPage::scanFinished(const QJsonObject& snapshot, const QJsonObject& report)
{
    const QJsonArray skipped = report.value(QStringLiteral("skipped")).toArray();
    const QJsonArray usable = report.value(QStringLiteral("usable")).toArray();
    if (snapshot.value(QStringLiteral("state")).toString() == QLatin1String("succeeded")) {
        if (skipped.isEmpty()) {
            m_voiceNotice->setText(QStringLiteral("音色库共 %1 个，全部可用。").arg(usable.size()));
            m_voiceNotice->setVisible(!usable.isEmpty());
        } else {
            QStringList messages;
            for (const QJsonValue& entry : skipped) {
                const QString message = entry.toObject().value(QStringLiteral("message")).toString();
                if (!message.isEmpty() && !messages.contains(message))
                    messages << message;
            }
            m_voiceNotice->setText(QStringLiteral("有 %1 个音色被跳过（可用 %2 个）：%3")
                                       .arg(skipped.size())
                                       .arg(usable.size())
                                       .arg(messages.join(QStringLiteral("；"))));
            m_voiceNotice->show();
        }
    } else {
        m_voiceNotice->setText(QStringLiteral("音色库检查失败：") + ui::taskError(snapshot));
        m_voiceNotice->show();
    }
    // Reports the counts and state for every completed scan, whether it succeeded or not.
    emit eventRecorded(QStringLiteral("voice.scan"),
                       {{QStringLiteral("scanned"), report.value(QStringLiteral("scanned"))},
                        {QStringLiteral("usable"), usable.size()},
                        {QStringLiteral("skipped"), skipped.size()},
                        {QStringLiteral("capped"), report.value(QStringLiteral("capped")).toBool()},
                        {QStringLiteral("state"), snapshot.value(QStringLiteral("state"))},
                        {QStringLiteral("error_code"), snapshot.value(QStringLiteral("error_code"))}});
}

// Enabled only for a download-distribution, non-vr-pth model whose stored file name resolves
// inside the studio model folder, that is not yet on disk, and only while nothing runs and the
// download bridge is available. An existing file relabels the button "已下载".
void ConversionPage::updateDownloadButton()
{
    const int index = m_separators->currentIndex();
    const bool downloadable = index >= 0
                              && m_separators->itemData(index, kDistributionRole).toString() == QLatin1String("download")
                              && m_separators->itemData(index, kBackendRole).toString() != QLatin1String("vr-pth");
    // A stored file name must stay below the model folder: absolute names and
    // names that climb out are never downloadable.
    const QString target = downloadable ? checkedStoragePath(modelDirectory(m_config) + QStringLiteral("/studio"),
                                                             m_separators->itemData(index, kFilenameRole).toString())
                                        : QString();
    if (target.isEmpty()) {
        m_download->setEnabled(false);
        icons::setActionName(m_download, QStringLiteral("下载模型"));
        return;
    }
    const bool downloaded = QFileInfo::exists(target);
    icons::setActionName(m_download, downloaded ? QStringLiteral("已下载") : QStringLiteral("下载模型"));
    const bool busy = m_convertBridge.busy() || m_downloadBridge.busy();
    m_download->setEnabled(!busy && !downloaded && m_downloadBridge.available());
}

void ConversionPage::startDownload()
{
    const QString id = m_separators->currentData(Qt::UserRole).toString();
    // Ignored without a selected id or while any task runs.
    if (id.isEmpty() || m_convertBridge.busy() || m_downloadBridge.busy())
        return;
    m_status->setText(QStringLiteral("正在下载分离模型…"));
    m_downloadBridge.start({}, QJsonObject{{QStringLiteral("model_id"), id}});
}

// The report is unused; only the snapshot state picks the status text, and anything other than
// succeeded or cancelled counts as a failure.
void ConversionPage::downloadFinished(const QJsonObject& snapshot, const QJsonObject&)
{
    const QString state = snapshot.value(QStringLiteral("state")).toString();
    if (state == QLatin1String("succeeded"))
        m_status->setText(QStringLiteral("分离模型已下载，可正常使用。"));
    else if (state == QLatin1String("cancelled"))
        m_status->setText(QStringLiteral("已取消下载。"));
    else
        m_status->setText(QStringLiteral("模型下载失败：") + ui::taskError(snapshot));
    emit eventRecorded(QStringLiteral("conversion.download.finished"), snapshot);
    updateControls();
}

void ConversionPage::chooseSong()
{
    const QString path =
        ui::openFileName(this, QStringLiteral("选择歌曲"), m_settings.data.conversionSongDir,
                         QStringLiteral("音频 (*.wav *.mp3 *.flac *.m4a *.aac *.ogg *.wma *.aiff)"));
    if (path.isEmpty())
        return;
    setSong(path);
    // The song folder is remembered only after a successful pick.
    m_settings.data.conversionSongDir = QFileInfo(path).absolutePath();
    m_settings.save();
}

// Ignored while a conversion or download runs. A different path resets the transpose to 0 and
// drops the previous cover; choosing the same path again keeps both.
void ConversionPage::setSong(const QString& path)
{
    if (m_convertBridge.busy() || m_downloadBridge.busy())
        return;
    if (path != m_songPath) {
        m_transpose->setValue(0);
        if (!m_coverPath.isEmpty()) {
            m_coverPath.clear();
            updateResultActions();
        }
    }
    m_songPath = path;
    m_songLabel->setText(QFileInfo(path).fileName());
    updateControls();
}

// -2 shows "降 2 半音" and 3 shows "升 3 半音".
void ConversionPage::showTranspose(int semitones)
{
    if (semitones == 0) {
        m_transposeValue->setText(QStringLiteral("原调"));
        return;
    }
    m_transposeValue->setText(QStringLiteral("%1 %2 半音")
                                  .arg(semitones < 0 ? QStringLiteral("降") : QStringLiteral("升"))
                                  .arg(std::abs(semitones)));
}

void ConversionPage::openVoiceDirectory()
{
    platform::openFolder(QDir(m_config.taskRoot).filePath(QStringLiteral("studio/models")));
}

// Cancel is enabled only during a conversion, not during a download. Start also needs an available
// convert bridge, a song, at least one voice and at least one separator.
void ConversionPage::updateControls()
{
    const bool converting = m_convertBridge.busy();
    const bool busy = converting || m_downloadBridge.busy();
    for (QWidget* input : {static_cast<QWidget*>(m_selectSong), static_cast<QWidget*>(m_refresh),
                           static_cast<QWidget*>(m_models), static_cast<QWidget*>(m_transpose),
                           static_cast<QWidget*>(m_separators), static_cast<QWidget*>(m_format)})
        input->setEnabled(!busy);
    m_cancel->setEnabled(converting);
    m_start->setEnabled(!busy && m_convertBridge.available() && !m_songPath.isEmpty() && m_models->count() > 0
                        && m_separators->count() > 0);
    updateDownloadButton();
    updateResultActions();
    // While a task runs, the status belongs to that task, so the component messages below are
    // skipped.
    if (busy)
        return;
    // When a component catalog is configured but the convert bridge is unavailable, the
    // missing-component text is shown and remembered. The first idle call after the bridge becomes
    // available replaces it once with a ready text.
    if (!m_config.componentsCatalog.isEmpty() && !m_convertBridge.available()) {
        m_status->setText(QStringLiteral("缺少翻唱组件，请到设置 → 功能组件安装训练与翻唱环境后重试。"));
        m_componentNoticeShown = true;
        return;
    }
    if (m_componentNoticeShown) {
        m_status->setText(m_models->count() > 0 ? QStringLiteral("组件已就绪，可以选择歌曲生成翻唱。")
                                                : QStringLiteral("组件已就绪，请先在人声训练页训练一个音色。"));
    }
    m_componentNoticeShown = false;
}

void ConversionPage::cancelTasks()
{
    m_convertBridge.cancel();
    m_downloadBridge.cancel();
    m_scanBridge.cancel();
}

// Passing an empty clock restores steadyMs.
void ConversionPage::setClock(Clock clock)
{
    m_clock = clock ? std::move(clock) : Clock(steadyMs);
}

// ---------------------------------------------------------------- runs

QString ConversionPage::defaultFolderName() const
{
    // For example, "My Song.flac" with the voice "Alto" gives "My Song(Alto)". Forbidden
    // characters become "_", the name is cut to 80 units, a dangling high surrogate left by the
    // cut is dropped, and trailing dots and spaces are stripped. If the result still fails
    // validFolderName, for instance because of a leading space, "我的翻唱" is used.
    QString name = QFileInfo(m_songPath).completeBaseName() + QLatin1Char('(') + m_models->currentText()
                   + QLatin1Char(')');
    name.replace(forbiddenCharacters(), QStringLiteral("_"));
    name.truncate(kFolderNameLimit);
    if (!name.isEmpty() && name.back().isHighSurrogate())
        name.chop(1);
    while (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        name.chop(1);
    return validFolderName(name) ? name : QStringLiteral("我的翻唱");
}

void ConversionPage::openConfirmation()
{
    const QString modelId = m_models->currentData(Qt::UserRole).toString();
    // Only one confirmation can be open at a time; m_confirmationOpen is cleared by the dialog's
    // finished signal.
    if (m_confirmationOpen || m_convertBridge.busy() || m_downloadBridge.busy() || modelId.isEmpty()
        || m_songPath.isEmpty())
        return;

    // The dialog is window-modal and opened without blocking, and it deletes itself once closed.
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("conversionConfirmDialog"));
    dialog->setWindowTitle(QStringLiteral("生成翻唱确认"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setMinimumWidth(480);
    QVBoxLayout* layout = ui::contents(dialog);
    layout->addWidget(ui::text(QStringLiteral("确认导出内容"), "sectionTitle"));
    layout->addWidget(ui::text(QStringLiteral("文件夹名称"), nullptr));
    auto* folder = new QLineEdit(defaultFolderName());
    folder->setObjectName(QStringLiteral("conversionFolderName"));
    folder->setMaxLength(kFolderNameLimit);
    layout->addWidget(folder);
    layout->addWidget(ui::text(QStringLiteral("保存在翻唱导出目录；同名文件夹自动加序号，不覆盖已有文件。"), "muted"));
    layout->addWidget(ui::text(QStringLiteral("生成文件（至少选择一项）"), nullptr));
    QList<QCheckBox*> checks;
    for (const Output& output : kOutputs) {
        auto* check = new QCheckBox(QString::fromUtf8(output.text));
        check->setObjectName(QString::fromLatin1(output.objectName));
        check->setChecked(true);
        layout->addWidget(check);
        checks << check;
    }
    QLabel* hint = ui::text(QString(), "conversionConfirmHint");
    layout->addWidget(hint);
    auto* buttons = new QDialogButtonBox;
    QPushButton* confirm = buttons->addButton(QStringLiteral("确认生成"), QDialogButtonBox::AcceptRole);
    confirm->setObjectName(QStringLiteral("confirmConversionExport"));
    confirm->setProperty("primary", true);
    buttons->addButton(QStringLiteral("返回"), QDialogButtonBox::RejectRole)
        ->setObjectName(QStringLiteral("cancelConversionExport"));
    layout->addWidget(buttons);

    // Captures widget pointers and is connected with the dialog as context, so it stops firing
    // when the dialog is gone. An invalid name takes priority in the hint over having no output
    // chosen.
    auto validate = [folder, checks, confirm, hint] {
        const bool valid = validFolderName(folder->text());
        const bool any = std::any_of(checks.begin(), checks.end(), [](QCheckBox* c) { return c->isChecked(); });
        confirm->setEnabled(valid && any);
        hint->setText(!valid ? QStringLiteral("请填写有效文件夹名称（最多 80 字，不含路径或特殊符号）。")
                             : !any ? QStringLiteral("请至少选择一种生成文件。")
                                    : QString());
    };
    connect(folder, &QLineEdit::textChanged, dialog, validate);
    for (QCheckBox* check : checks)
        connect(check, &QCheckBox::toggled, dialog, validate);
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    connect(dialog, &QDialog::accepted, this, [this, dialog] { this->confirm(dialog); });
    connect(dialog, &QDialog::finished, this, [this] { m_confirmationOpen = false; });

    // Song and options are fixed when the dialog opens; confirm() uses these, not the controls'
    // state at confirmation time.
    m_pendingOptions = {{QStringLiteral("model_id"), modelId},
                        {QStringLiteral("separator"), m_separators->currentData(Qt::UserRole).toString()},
                        {QStringLiteral("format"), m_format->currentData(Qt::UserRole).toString()},
                        {QStringLiteral("semitones"), m_transpose->value()}};
    m_pendingSong = m_songPath;
    m_confirmationOpen = true;
    validate();
    dialog->open();
    folder->setFocus();
    folder->selectAll();
}

void ConversionPage::confirm(QDialog* dialog)
{
    // The widgets are found through the object names set in openConfirmation.
    const QString name = dialog->findChild<QLineEdit*>(QStringLiteral("conversionFolderName"))->text();
    QJsonArray outputs;
    for (const Output& output : kOutputs) {
        if (dialog->findChild<QCheckBox*>(QString::fromLatin1(output.objectName))->isChecked())
            outputs.append(QString::fromLatin1(output.id));
    }
    // Checked again because the page may have been disabled or a task started while the dialog was
    // open; in those cases the confirmation is silently dropped.
    if (!isEnabled() || m_convertBridge.busy() || m_downloadBridge.busy() || !validFolderName(name)
        || outputs.isEmpty())
        return;
    // The previous cover is cleared before starting, so the listen and import buttons stay off for
    // the new run.
    m_coverPath.clear();
    updateResultActions();
    QJsonObject options = m_pendingOptions;
    options[QStringLiteral("folder_name")] = name;
    options[QStringLiteral("outputs")] = outputs;
    m_convertBridge.start({m_pendingSong}, options);
}

void ConversionPage::conversionBusyChanged(bool busy)
{
    // Range (0, 0) shows an indeterminate bar until chunk counts arrive. m_runClock only marks
    // that a run has started; elapsed time comes from m_clock.
    if (busy) {
        m_lastSnapshot = {};
        m_deviceKnown = false;
        m_runClock.start();
        m_runStartMs = m_clock();
        m_progress->setRange(0, 0);
        m_progress->show();
        m_progressDetail->show();
        m_progressTimer.start();
        updateConversionProgress();
    } else {
        m_progressTimer.stop();
        m_progress->hide();
        m_progressDetail->hide();
    }
    updateControls();
    updateResultActions();
    emit busyChanged(busy);
}

void ConversionPage::conversionSnapshot(const QJsonObject& snapshot)
{
    m_lastSnapshot = snapshot;
    const QString backend =
        snapshot.value(QStringLiteral("detail")).toObject().value(QStringLiteral("actual_backend")).toString();
    // Once a cpu or cuda backend is reported, the device line stays on for the rest of the run.
    if (backend == QLatin1String("cpu") || backend == QLatin1String("cuda"))
        m_deviceKnown = true;
    updateConversionProgress();
    emit eventRecorded(QStringLiteral("conversion.stage"), snapshot);
}

void ConversionPage::updateConversionProgress()
{
    const QString stage = m_lastSnapshot.value(QStringLiteral("stage")).toString();
    QString text = stage.isEmpty() ? QStringLiteral("启动本地任务") : ui::studioStage(stage);
    const QJsonObject detail = m_lastSnapshot.value(QStringLiteral("detail")).toObject();
    const int chunk = integerOf(detail.value(QStringLiteral("chunk")));
    const int chunks = integerOf(detail.value(QStringLiteral("chunks")));
    // The bar becomes determinate only for separate or convert stages with 1 ≤ chunk ≤ chunks. It
    // shows completed chunks: chunk 3 of 10 sets the bar to 2/10.
    if ((stage == QLatin1String("separate") || stage == QLatin1String("convert")) && chunk > 0 && chunks >= chunk) {
        m_progress->setRange(0, chunks);
        m_progress->setValue(chunk - 1);
        text += QStringLiteral(" · 正在处理第 %1/%2 块").arg(chunk).arg(chunks);
    } else {
        m_progress->setRange(0, 0);
    }
    m_status->setText(text);

    QString line;
    if (m_deviceKnown) {
        const bool gpu = detail.value(QStringLiteral("actual_backend")).toString() == QLatin1String("cuda");
        line = QStringLiteral("换声设备：") + (gpu ? QStringLiteral("GPU") : QStringLiteral("CPU"))
               + QStringLiteral(" · ");
    }
    // A negative difference clamps to 0; 125000 ms shows "2:05".
    const qint64 seconds = m_runClock.isValid() ? std::max<qint64>(0, m_clock() - m_runStartMs) / 1000 : 0;
    line += QStringLiteral("已运行 %1:%2 · 等待任务反馈").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    m_progressDetail->setText(line);
}

void ConversionPage::conversionFinished(const QJsonObject& snapshot, const QJsonObject& report)
{
    // Cleared first, so a failed or cancelled run leaves no cover to listen to or import.
    m_coverPath.clear();
    const QString state = snapshot.value(QStringLiteral("state")).toString();
    if (state == QLatin1String("succeeded")) {
        m_resultDirectory = report.value(QStringLiteral("result_dir")).toString();
        const QJsonArray artifacts = report.value(QStringLiteral("artifacts")).toArray();
        m_coverPath = verifiedCover(report);
        m_settings.data.conversionResultDir = m_resultDirectory;
        m_settings.save();
        QString text = QStringLiteral("%1 份音频已导出并通过解码校验").arg(artifacts.size());
        // A report without selected_outputs is treated as if the cover was chosen.
        const bool coverChosen = !report.contains(QStringLiteral("selected_outputs"))
                                 || report.value(QStringLiteral("selected_outputs"))
                                        .toArray()
                                        .contains(QJsonValue(QStringLiteral("cover")));
        if (!coverChosen)
            text += QStringLiteral("，可打开导出目录查看。");
        else if (!m_coverPath.isEmpty())
            text += QStringLiteral("，可试听翻唱或加入歌曲列表。");
        else
            text += QStringLiteral("，但完整单曲当前不可用；请检查导出目录。");
        m_status->setText(text);
    } else if (state == QLatin1String("cancelled")) {
        m_status->setText(QStringLiteral("已取消转换。"));
    } else {
        m_status->setText(QStringLiteral("转换失败 · ") + ui::studioStage(snapshot.value(QStringLiteral("stage")).toString())
                          + QStringLiteral("： ") + ui::taskError(snapshot));
    }
    updateResultActions();
    emit eventRecorded(QStringLiteral("conversion.finished"), snapshot);
}

void ConversionPage::cancelConversion()
{
    m_convertBridge.cancel();
    // Disabled at once so repeated clicks do not cancel again; only updateControls enables it
    // again.
    m_cancel->setEnabled(false);
}

bool ConversionPage::coverExists() const
{
    // Checks the disk on every call, so a cover deleted after export turns the actions off.
    return !m_coverPath.isEmpty() && QFileInfo(m_coverPath).isFile();
}

void ConversionPage::updateResultActions()
{
    const bool enabled = !m_convertBridge.busy() && !m_downloadBridge.busy() && coverExists();
    m_listen->setEnabled(enabled);
    m_import->setEnabled(enabled);
}

void ConversionPage::listenCover()
{
    // When the file is missing or the open fails, the status explains it, a failure event is
    // recorded and the buttons are refreshed.
    if (coverExists() && platform::openPath(m_coverPath)) {
        m_status->setText(QStringLiteral("已交给系统播放器试听完整翻唱；请确认音色与音质。"));
        emit eventRecorded(QStringLiteral("conversion.preview_requested"),
                           {{QStringLiteral("format"), QFileInfo(m_coverPath).suffix()}});
        return;
    }
    m_status->setText(QStringLiteral("无法打开翻唱试听，请检查导出文件或系统默认播放器。"));
    emit eventRecorded(QStringLiteral("conversion.preview_failed"), {{QStringLiteral("stage"), QStringLiteral("open_cover")}});
    updateResultActions();
}

void ConversionPage::importCover()
{
    if (coverExists()) {
        // The outcome comes back through setCoverImportResult.
        emit coverImportRequested(m_coverPath);
        return;
    }
    m_status->setText(QStringLiteral("完整翻唱文件已不存在，无法加入歌曲列表。"));
    updateResultActions();
}

void ConversionPage::setCoverImportResult(const QString& path, bool accepted)
{
    // Results for another path, or arriving after the cover changed, are ignored.
    if (path.isEmpty() || path != m_coverPath)
        return;
    m_status->setText(accepted ? QStringLiteral("完整翻唱已加入或已存在于伴唱歌曲列表，可到伴唱工作台查看。")
                               : QStringLiteral("未能加入歌曲列表；请检查文件是否存在或列表是否已满。"));
    emit eventRecorded(QStringLiteral("conversion.library_import_finished"), {{QStringLiteral("accepted"), accepted}});
    updateResultActions();
}

void ConversionPage::openResultDirectory()
{
    const QFileInfo known(m_resultDirectory);
    // Falls back to studio/covers under the task root when the remembered folder is empty,
    // relative or no longer a folder.
    const QString folder = !m_resultDirectory.isEmpty() && known.isAbsolute() && known.isDir()
                               ? m_resultDirectory
                               : QDir(m_config.taskRoot).filePath(QStringLiteral("studio/covers"));
    if (platform::openFolder(folder))
        return;
    m_status->setText(QStringLiteral("无法打开导出目录，请检查目录权限后重试。"));
    emit eventRecorded(QStringLiteral("conversion.directory.failed"),
                       {{QStringLiteral("error_code"), QStringLiteral("OPEN_EXPORT_DIRECTORY")}});
}

}  // namespace quillora::desktop
