/*
 * Keeps one table of help topics, each a key, a title and three texts, and serves it two ways.
 * retouchParameterTip scans the table for a control's key and joins the three texts as a tool tip.
 * showRetouchHelp builds a non-modal window whose topic list is filled in table order, so a row
 * index is also an index into the table. The window is a child of the caller's widget and is found
 * again by its object name; it deletes itself when closed, and the next call builds a fresh one.
 */
#include "livepages/retouch_help.h"

#include "uikit/ui_common.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>
#include <cstring>
#include <iterator>

namespace quillora::desktop {
namespace {

struct Topic {
    // Matched with strcmp and stored on the list item through QString::fromLatin1, so a key must
    // be exact ASCII; titles and texts are read as UTF-8.
    const char* key;
    const char* title;
    const char* sound;   // 听起来怎样
    const char* adjust;  // 怎么调整
    const char* notes;   // 关联与注意
};

// "rules", "recipe" and "presets" belong to no control.
constexpr Topic entries[] = {
    {"rules", "先看：何时生效",
     "总开关控制特殊声音处理；关闭时输出原声。",
     "伴唱开启演唱live，使用演唱参数；其余情况使用说话参数。切换编辑页签只用于调参。",
     "演唱与说话均可显式开启音准；普通说话建议关闭。说明窗口不会启动播放或修改参数，可以留着它继续调参。"},
    {"PitchEnabled", "音准修正",
     "让检测到的人声音高靠近所选音阶中的音符。",
     "智能修音使用当前实际模式的参数；歌曲混音作用于人声轨。开关关闭或力度0%时旁路音准处理。",
     "它不会自动识别歌曲调性或原曲旋律，也不能保证纠正唱错音符、多声部或分离残留。"},
    {"PitchScale", "音阶",
     "决定声音可以向哪些音符靠拢。",
     "半音阶贴近最近半音；知道歌曲调性时再选大调或小调并设置主音。这里的小调是自然小调。",
     "选错调性可能把正确的音拉偏。模板也保存音阶，换歌后请确认。"},
    {"PitchTonic", "主音",
     "配合大调或小调指定调性的起点，例如C大调、A小调。",
     "可选C至B的12个音。半音阶允许所有半音，因此隐藏主音控件。",
     "它不是自动调性分析，也不是整个人声的升降调。"},
    {"PitchStrength", "修正力度",
     "越大越贴近目标音符，越小越保留原来的偏差。",
     "范围0–100%。自然演唱可从35–60%试起；0%完全旁路音准。",
     "高力度配合快速度更容易产生明显修音感。力度不增加音量或声音厚度。"},
    {"PitchSpeed", "修正速度",
     "决定修正追上目标音高的快慢，单位是毫秒。",
     "范围0–200ms。0ms为硬吸附，立即更新修正量，适合明显电音；数值越小修正越快，越大过渡越缓。自然演唱可从80–120ms试起。",
     "这不是播放延迟，0ms仍有检测、算法和设备延迟。硬吸附会突出音符跳变，也更容易暴露检测抖动；过慢可能来不及修正短音。"},
    {"PitchTolerance", "允许偏差",
     "允许音符附近的小幅偏差保留下来。100音分等于一个半音。",
     "范围0–50音分。调大后小偏差更少被修正；调小后更积极贴近目标。可从10–15音分试起。",
     "阈值附近有软过渡；它不是独立的颤音保护，不能识别每一种颤音。"},
    {"PitchFormants", "保留音色",
     "修正音高时尽量维持原有共鸣特征，减少变尖或变闷的感觉。",
     "通常保持开启；关闭后比较是否符合希望的特殊音色。",
     "它不是磁性增强，也不是空间效果的原声保留；不能保证所有唱法都完全不变色。"},
    {"reverbEffect", "混响音效",
     "增加连续的空间反射与尾音，让声音更有房间感和包围感。",
     "调大后空间更明显，也可能让咬字变糊、声音显得更远。可先从15–25%试起。",
     "原声保留100%时混响完全旁路。此滑杆只调效果量，不调房间大小或尾音时长。"},
    {"delayEffect", "延迟音效",
     "增加短回声，带来厚度或回弹感。",
     "调大后回声明显，过多可能重影、抢字。自然人声可先从0–8%试起。",
     "当前回声间隔约110ms，滑杆只调回声量。原声保留100%时回声旁路；它不是设备延迟设置。"},
    {"bassEffect", "厚重低音",
     "提升低频，让偏薄的声音多一些低频重量。",
     "范围+0至+12dB。可从+1.2至+3.0dB试起；若闷、轰或喷麦明显就降低。",
     "目前提升的是固定约110Hz附近及以下的低频，不会降低音高或凭空生成磁性。磁性还取决于原声、频段平衡与动态。"},
    {"naturalEffect", "原声保留（空间效果）",
     "数值越大，加入的混响和回声越少。",
     "0%按混响和回声各自的设定量加入；100%完全旁路两者。想要空间感可从60–75%试起。",
     "它不关闭音准、厚重低音、人声增益或音量限制。混响调大却听不见时，先检查这里。"},
    {"limitEffect", "音量限制",
     "约束过大的峰值，减少过载；阈值越低限制越强。",
     "上限从0降到−24dB。例如−6dB比−3dB限制更强，可能让大声部分更平。滑杆向右，上限更低。",
     "界面的“不限制”代表不额外下压至0dB以下，最终仍有数字满幅保护；这不是自动响度统一或完整压缩器。"},
    {"gainEffect", "人声增益",
     "在后续效果处理前放大人声，范围+0至+20dB。",
     "先从+0dB开始，仅在输入偏小时逐渐提高。太高会同时放大底噪，更频繁触发限制。",
     "它不是麦克风硬件增益。配合音量限制调整，避免把声音压得太平。"},
    {"recipe", "参考：空间感与厚度",
     "这些是智能修音页的试调起点，不是已验收的最佳模板，也不会自动应用。",
     "混响15–25%；回声0–8%；厚重低音+1.2至+3.0dB；原声保留60–75%；人声增益先+0dB，偏小时再到+3dB；音量限制先约−3dB。",
     "演唱需要修准时：力度35–60%、速度80–120ms、允许偏差10–15音分、保留音色开启，音阶与歌曲一致。普通说话建议关闭音准，电音模板例外。闷就先减低音，字不清先减空间效果。更完整的磁性塑造仍需均衡器、压缩与轻微饱和等能力。"},
    {"presets", "模板与还原默认",
     "模板只应用到当前编辑页签；请确认所保存的音阶与歌曲一致。",
     "修改后可创建自己的模板，系统模板不可删除；删除模板不撤回声音参数。",
     "还原默认重置演唱和说话两页并关闭新增音准，用户模板保留。四套系统模板跨场景提供；用户模板仍按实时／混音分开保存。"},
    {"PitchTranspose", "人声升降调",
     "整体提高或降低人声音高，不改变歌曲时长。",
     "范围−1200至+1200音分，100音分为半音；0为原调，可与音准修正叠加。",
     "独立于音准开关；演唱、说话和歌曲人声生效，伴奏不跟随移调。"},
    {"PitchFormantShift", "共振峰偏移",
     "改变共鸣位置：负值偏深，正值偏亮。",
     "范围−600至+600音分；想增加厚度可先试−50至−150音分，保持音色开启。",
     "不是低音增益或磁性保证；过大容易出现不自然的元音。独立于音准开关。"},
    {"PitchMapping", "高频映射（实验）",
     "只改变分界以上的频率间距，塑造高频音色。",
     "范围−300至+300音分，0关闭；采用单调的分段线性映射。",
     "开启时取代库的音调保持映射；升降调仍叠加。它不是均衡器，可能改变泛音关系。"},
    {"PitchTonality", "音调保持分界",
     "普通移调时约束高频映射；实验映射开启时作为两段频率映射的分界。",
     "0表示普通移调不限制；实验映射默认分界2kHz。可调0至16kHz，实际不超过采样率的49%。",
     "只影响移调或映射；不是低通滤波器。"},
    {"PitchBase", "共振峰分析基频",
     "给共振峰算法一个基频参考。",
     "0跟随音高检测；可指定1至1000Hz。通常保持跟随检测。",
     "没有可靠检测时沿用最近基频，初始200Hz。它不会直接改变演唱音符。"},
    {"PitchTempo", "歌曲速度",
     "保持音高的整体变速，人声和伴奏同步处理。",
     "歌曲混音专用，75至150%；100%原速，125%更快，导出时长约为原来的80%。",
     "修改后后台重新准备并保持源歌曲位置；模板会保存速度。不会记录调参自动化。"},
    {"PitchWindow", "分析窗口",
     "影响频率分辨率、瞬态细节和处理延迟。",
     "离线高级设置40至120ms，默认80ms；修改后重新准备试听。",
     "麦克风保持固定低延迟配置；窗口越大不代表音质必然更好。"},
    {"PitchHop", "重叠倍数",
     "控制每个分析窗口内的处理密度。",
     "离线可选16、32、64倍，默认32；更高通常需要更多CPU。",
     "修改后重新准备；应对比实际声音和流畅度，不能据此保证无卡顿。"},
    {"PitchSplit", "分摊FFT计算",
     "将部分计算分摊到相邻处理阶段。",
     "离线高级设置，默认关闭；修改后重新准备，并由处理器补偿新增延迟。",
     "不会更改设备缓冲；是否改善峰值负载需要实测。"},

};

constexpr int kRulesRow = 0;
// Row of "reverbEffect", counted from zero in the table with eight topics before it; inserting,
// removing or moving a topic above it makes a new window open on another topic.
constexpr int kReverbRow = 8;

// Set as the dialog's object name and looked up among the parent's direct children, so it is what
// ties a parent to its open help window.
const char* const kWindowName = "retouchParameterHelp";

}  // namespace

QString retouchParameterTip(const char* key)
{
    // A null or empty key returns before the scan, so strcmp is never handed a null pointer.
    if (!key || !*key)
        return {};
    for (const Topic& topic : entries) {
        // The first exact match wins; for "PitchSpeed" the result is its sound, adjust and notes
        // texts separated by two line feeds.
        if (std::strcmp(topic.key, key) == 0)
            return QString::fromUtf8(topic.sound) + QLatin1Char('\n') + QString::fromUtf8(topic.adjust)
                   + QLatin1Char('\n') + QString::fromUtf8(topic.notes);
    }
    return {};
}

namespace detail {

QString retouchHelpDetail(const QString& sound, const QString& adjust, const QString& notes)
{
    // The three section headings are fixed markup; only the topic texts are escaped, so a "<" or
    // "&" in them shows as written instead of being read as rich text by the detail label.
    return QStringLiteral("<p><b>听起来怎样</b></p><p>") + sound.toHtmlEscaped()
           + QStringLiteral("</p><p><b>怎么调整</b></p><p>") + adjust.toHtmlEscaped()
           + QStringLiteral("</p><p><b>关联与注意</b></p><p>") + notes.toHtmlEscaped() + QStringLiteral("</p>");
}

}  // namespace detail

void showRetouchHelp(QWidget* parent, bool startAtRules)
{
    if (parent) {
        // Only direct children are searched, and the help window is always created with `parent`
        // as its parent, so it is found here while open; with a null parent a new window is built
        // on every call.
        if (auto* open = parent->findChild<QDialog*>(QLatin1String(kWindowName), Qt::FindDirectChildrenOnly)) {
            // showNormal restores a minimised window and raise and activateWindow bring it to the
            // front; the topic stays where the user left it.
            open->showNormal();
            open->raise();
            open->activateWindow();
            return;
        }
    }

    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QLatin1String(kWindowName));
    dialog->setWindowTitle(QStringLiteral("智能修音 · 参数说明"));
    dialog->setModal(false);
    // With this attribute, closing deletes the dialog, so a later lookup misses it and a new
    // window is built at the starting topic.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->resize(820, 560);
    // Shrinks to 90 % of the screen's available area when that is smaller: on a 1280 x 600 area
    // the width stays 820 (1152 is larger) and the height becomes 540. Without a parent there is
    // no screen and 820 x 560 stays.
    if (QScreen* screen = parent ? parent->screen() : nullptr) {
        const QRect available = screen->availableGeometry();
        dialog->resize(std::min(820, int(std::lround(available.width() * 0.9))),
                       std::min(560, int(std::lround(available.height() * 0.9))));
    }

    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);
    layout->addWidget(ui::text(QStringLiteral("边看说明，边调整声音"), "sectionTitle", dialog));
    layout->addWidget(ui::text(QStringLiteral("左侧选择参数；关闭说明不会改变参数或播放状态。"), "muted", dialog));

    auto* row = new QHBoxLayout;
    auto* topics = new QListWidget(dialog);
    topics->setObjectName(QStringLiteral("retouchHelpTopics"));
    topics->setAccessibleName(QStringLiteral("参数目录"));
    topics->setWordWrap(true);
    topics->setMinimumWidth(155);
    topics->setMaximumWidth(235);
    // Items are appended in table order, so a list row equals an index into entries; the row
    // handler below and kRulesRow and kReverbRow depend on this.
    for (const Topic& topic : entries) {
        auto* item = new QListWidgetItem(QString::fromUtf8(topic.title), topics);
        item->setData(Qt::UserRole, QString::fromLatin1(topic.key));
    }
    row->addWidget(topics, 1);

    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(14, 6, 14, 6);
    pageLayout->setSpacing(16);
    // heading and detailLabel are captured by pointer in the row handler; the connection's context
    // is the dialog, so the connection is removed when the dialog and these children are deleted.
    QLabel* heading = ui::text(QString(), "sectionTitle", page);
    auto* detailLabel = new QLabel(page);
    detailLabel->setObjectName(QStringLiteral("retouchHelpDetail"));
    detailLabel->setWordWrap(true);
    detailLabel->setTextFormat(Qt::RichText);
    detailLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    pageLayout->addWidget(heading);
    pageLayout->addWidget(detailLabel);
    pageLayout->addStretch(1);
    QScrollArea* scroll = ui::scrollPage(page);
    scroll->setParent(dialog);
    scroll->setMinimumWidth(220);
    row->addWidget(scroll, 2);
    layout->addLayout(row, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    buttons->button(QDialogButtonBox::Close)->setText(QStringLiteral("关闭"));
    // The Close button's rejected signal closes the dialog, which then deletes itself.
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
    layout->addWidget(buttons);

    QObject::connect(topics, &QListWidget::currentRowChanged, dialog, [heading, detailLabel](int r) {
        // Row -1 arrives when the list has no current row; it and any row beyond the table are
        // ignored, and the page stays as it was.
        if (r < 0 || r >= int(std::size(entries)))
            return;
        const Topic& topic = entries[r];
        heading->setText(QString::fromUtf8(topic.title));
        detailLabel->setText(detail::retouchHelpDetail(QString::fromUtf8(topic.sound), QString::fromUtf8(topic.adjust),
                                                       QString::fromUtf8(topic.notes)));
    });
    // Set after the connection so that the handler fills the heading and detail for the starting
    // row; setting it before connecting would leave the page empty when the window is shown.
    topics->setCurrentRow(startAtRules ? kRulesRow : kReverbRow);
    dialog->show();
}

}  // namespace quillora::desktop
