/*
 * Builds the announcement window: a centred plain-text title and publish date above a read-only
 * browser holding the server HTML, with one confirm button. The whole dialog font is scaled by
 * kFontScale, and the body text colour follows the active theme. Server content loads no
 * resources: the browser and the title's scratch document both return an empty byte array for
 * every URL. Link clicks only scroll to anchors inside the document. Only the confirm button emits
 * confirmed with the stored id before accepting.
 */
#include "services/announcement_dialog.h"

#include "uikit/theme.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextDocument>
#include <QVBoxLayout>

namespace quillora::desktop {
namespace {

constexpr double kFontScale = 1.8;

// Stands in for every image or style sheet that server HTML names, so that
// no local file (or device) is ever read on its behalf.
QVariant noResource()
{
    // The empty byte array is what every image or style sheet request receives, so nothing is read
    // from disk.
    return QVariant(QByteArray());
}

// A text browser that loads nothing and only follows links inside its own document.
class AnnouncementBrowser : public QTextBrowser {
public:
    explicit AnnouncementBrowser(QWidget* parent) : QTextBrowser(parent)
    {
        setOpenExternalLinks(false);
        // With link opening off, the browser never navigates by itself; anchorClicked still fires
        // and the lambda below decides.
        setOpenLinks(false);
        connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
            if (url.scheme().isEmpty() && url.path().isEmpty() && url.hasFragment())
                scrollToAnchor(url.fragment());
        });
    }

    QVariant loadResource(int, const QUrl&) override { return noResource(); }
};

// The title as the user reads it; markup is reduced to its text.
QString titleText(const QString& title)
{
    // Text that does not look like markup is returned unchanged.
    if (!Qt::mightBeRichText(title))
        return title;
    QTextDocument document;
    // The scratch document gets the same empty provider, so setHtml on the title loads nothing
    // either.
    document.setResourceProvider([](const QUrl&) { return noResource(); });
    document.setHtml(title);
    // Images become object replacement characters; they have no text.
    return document.toPlainText().remove(QChar::ObjectReplacementCharacter).trimmed();
}

QString dateText(qint64 publishedAt)
{
    // 0 means no date was given, and the date label stays empty.
    if (publishedAt <= 0)
        return {};
    const QDateTime time = QDateTime::fromSecsSinceEpoch(publishedAt).toLocalTime();
    if (!time.isValid())
        return {};
    return QStringLiteral("发布时间：%1").arg(time.toString(QStringLiteral("yyyy-MM-dd HH:mm")));
}

}  // namespace

AnnouncementDialog::AnnouncementDialog(const announcement::Announcement& announcement, QWidget* parent)
    : QDialog(parent), m_id(announcement.id)
{
    setWindowTitle(QStringLiteral("Quillora 公告"));
    setWindowModality(Qt::ApplicationModal);
    setMinimumSize(720, 520);

    QFont scaled = font();
    // Point sizes and pixel sizes are both scaled: 10pt becomes 18pt, and 12px becomes 21px
    // because the fraction is cut off.
    if (scaled.pointSizeF() > 0)
        scaled.setPointSizeF(scaled.pointSizeF() * kFontScale);
    else if (scaled.pixelSize() > 0)
        scaled.setPixelSize(static_cast<int>(scaled.pixelSize() * kFontScale));
    setFont(scaled);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 28, 32, 24);
    layout->setSpacing(14);

    auto* title = new QLabel(this);
    title->setObjectName(QStringLiteral("announcementTitle"));
    title->setWordWrap(true);
    title->setAlignment(Qt::AlignCenter);
    // Plain-text format keeps the label from interpreting anything left in the title as markup.
    title->setTextFormat(Qt::PlainText);
    title->setText(titleText(announcement.title));
    layout->addWidget(title);

    auto* date = new QLabel(dateText(announcement.publishedAt), this);
    date->setObjectName(QStringLiteral("announcementDate"));
    date->setAlignment(Qt::AlignCenter);
    date->setTextFormat(Qt::PlainText);
    layout->addWidget(date);

    auto* body = new AnnouncementBrowser(this);
    body->setObjectName(QStringLiteral("announcementBody"));
    body->setReadOnly(true);
    // The default style sheet applies only to HTML set afterwards, so it must come before setHtml.
    body->document()->setDefaultStyleSheet(
        QStringLiteral("p, h1, h2, h3, h4, b, i, strong, em, ul, ol, li, blockquote, code, pre, a { color: %1; }")
            .arg(QLatin1String(theme::palette(theme::activeMode()).textBody)));
    body->setHtml(announcement.contentHtml);
    layout->addWidget(body, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* ok = new QPushButton(QStringLiteral("确认"), this);
    ok->setObjectName(QStringLiteral("announcementOk"));
    ok->setDefault(true);
    buttons->addWidget(ok);
    layout->addLayout(buttons);

    // confirmed is emitted before accept, so the listener has the id before the dialog closes.
    connect(ok, &QPushButton::clicked, this, [this] {
        emit confirmed(m_id);
        accept();
    });
}

}  // namespace quillora::desktop
