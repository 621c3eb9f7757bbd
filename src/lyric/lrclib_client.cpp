/*
 * Runs a lyric search as a ladder of HTTP GET requests to /api/search, one at a time. searchPlan
 * resets the run and arms the step timer; step builds the query for the current candidate and
 * start sends it under a time-out. onReadyRead and onFinished collect a capped 2xx body, classify
 * the reply, and either end the run or schedule the next step. finishLadder reports the gathered
 * entries and a status through finished, while cancel aborts a run and reports failure.
 */
#include "lyric/lrclib_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace quillora::desktop {
namespace {

// Dynamic property set on each reply and read back in onFinished to tell whether the reply belongs
// to the ladder.
constexpr const char* kLadderProperty = "ladder";

bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

std::int32_t roundedSeconds(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    // 212.5 becomes 213 and -0.5 becomes -1; a missing or non-numeric duration, NaN or infinity
    // gives 0, and huge values clamp to the int32 range.
    const double seconds = std::round(value.toDouble());  // halves away from zero
    if (!std::isfinite(seconds))
        return 0;
    constexpr double lowest = std::numeric_limits<std::int32_t>::min();
    constexpr double highest = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(seconds, lowest, highest));
}

LrclibEntry readEntry(const QJsonObject& object)
{
    LrclibEntry entry;
    entry.trackName = object.value(QLatin1String("trackName")).toString();
    entry.artistName = object.value(QLatin1String("artistName")).toString();
    entry.duration = roundedSeconds(object.value(QLatin1String("duration")));
    entry.instrumental = object.value(QLatin1String("instrumental")).toBool(false);
    entry.syncedLyrics = object.value(QLatin1String("syncedLyrics")).toString();
    entry.plainLyrics = object.value(QLatin1String("plainLyrics")).toString();
    return entry;
}

// Percent-encodes every byte outside the unreserved set, so that "+", "&", "=" and
// "#" in a title reach the service as the title's own characters.
QByteArray queryItem(const char* key, const std::string& value)
{
    // For example, "A & B" is sent as "A%20%26%20B".
    return QByteArray(key) + '=' + QByteArray::fromStdString(value).toPercentEncoding();
}

}  // namespace

namespace detail {

bool parseLrclibBody(const QByteArray& body, std::vector<LrclibEntry>& records)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return false;
    // A single object becomes one entry and bypasses the record cap; any document that is neither
    // an object nor an array is refused.
    if (document.isObject()) {
        records.push_back(readEntry(document.object()));
        return true;
    }
    if (!document.isArray())
        return false;
    for (const QJsonValue& element : document.array()) {
        // The cap counts everything already in records, and elements that are not objects are
        // skipped without counting.
        if (records.size() >= static_cast<std::size_t>(LrclibClient::kMaxRecordsPerReply))
            break;
        if (element.isObject())
            records.push_back(readEntry(element.toObject()));
    }
    return true;
}

}  // namespace detail

LrclibClient::LrclibClient(QObject* parent)
    : QObject(parent)
    , m_manager(new QNetworkAccessManager(this))
    , m_requestTimer(new QTimer(this))
    , m_stepTimer(new QTimer(this))
{
    m_requestTimer->setSingleShot(true);
    m_stepTimer->setSingleShot(true);
    connect(m_requestTimer, &QTimer::timeout, this, [this] {
        if (m_reply == nullptr)
            return;
        // Set before abort so that onFinished, reached through the abort, reports a time-out
        // rather than a connection failure.
        m_timedOut = true;
        m_reply->abort();  // finishes the reply; onFinished classifies it as a time-out
    });
    connect(m_stepTimer, &QTimer::timeout, this, &LrclibClient::step);
}

LrclibClient::~LrclibClient()
{
    // The manager deletes the reply after our members are gone: cut it loose first.
    if (m_reply != nullptr) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

void LrclibClient::setBaseUrl(const QUrl& url)
{
    m_baseUrl = url;
}

void LrclibClient::setTimeoutMs(int ms)
{
    m_timeoutMs = std::max(ms, 1);
}

void LrclibClient::setStepDelayMs(int ms)
{
    m_stepDelayMs = std::max(ms, 0);
}

bool LrclibClient::searchPlan(const lyric::SearchPlan& plan, int durationSec)
{
    // Returns false without emitting finished when a run is in progress, the base URL is invalid
    // or the plan has no candidates.
    if (m_busy || !m_baseUrl.isValid() || plan.candidates.empty())
        return false;
    m_plan = plan;
    m_scoringPlan = plan;
    m_index = 0;
    m_sendsLeft = kSendsPerCandidate;
    m_requestCount = 0;
    m_durationSec = durationSec;
    m_onlyTransientFailures = true;
    m_gotValidReply = false;
    m_lastMessage.clear();
    m_gathered.clear();
    // A zero delay still goes through the event loop, so the first request starts after searchPlan
    // returns and finished is never emitted from inside it.
    m_stepTimer->start(0);
    m_busy = true;
    return true;
}

void LrclibClient::cancel()
{
    if (!m_busy)
        return;
    m_requestTimer->stop();
    m_stepTimer->stop();
    // Clearing m_reply first and disconnecting before abort keep onFinished from running for this
    // reply; deleteLater frees it once control is back in the event loop.
    if (QNetworkReply* reply = std::exchange(m_reply, nullptr)) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    m_body.clear();
    m_bodyTooLarge = false;
    m_plan = {};
    m_gathered.clear();
    m_busy = false;

    Result result;
    result.status = static_cast<std::int32_t>(LrclibStatus::Failed);
    result.message = QStringLiteral("已取消");
    emit finished(result);
}

void LrclibClient::start(const Request& request)
{
    QNetworkRequest networkRequest(request.url);
    networkRequest.setHeader(QNetworkRequest::UserAgentHeader, QByteArray(kUserAgent));
    m_timedOut = false;
    m_busy = true;
    m_body.clear();
    m_bodyTooLarge = false;
    m_requestTimer->start(m_timeoutMs);

    m_reply = m_manager->get(networkRequest);
    m_reply->setProperty(kLadderProperty, request.ladder);
    connect(m_reply, &QNetworkReply::readyRead, this, &LrclibClient::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &LrclibClient::onFinished);
}

void LrclibClient::step()
{
    if (m_index >= m_plan.candidates.size()) {
        finishLadder();
        return;
    }
    const lyric::QueryCandidate& candidate = m_plan.candidates[m_index];
    QByteArray query = queryItem("track_name", candidate.track);
    // Artist and duration are added only when known: track "A B", artist "C" and 180 s give
    // "track_name=A%20B&artist_name=C&duration=180".
    if (!candidate.artist.empty())
        query += '&' + queryItem("artist_name", candidate.artist);
    if (m_durationSec > 0)
        query += "&duration=" + QByteArray::number(m_durationSec);

    QUrl url = m_baseUrl.resolved(QUrl(QStringLiteral("/api/search")));
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    start({url, true});
}

void LrclibClient::onReadyRead()
{
    if (m_reply == nullptr || m_bodyTooLarge)
        return;
    const QByteArray chunk = m_reply->readAll();
    // Only a 2xx body is ever parsed; any other is dropped as it arrives.
    if (!isSuccess(m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()))
        return;
    m_body += chunk;
    // Past kMaxReplyBytes the body is dropped and the reply aborted; onFinished then sees
    // m_bodyTooLarge and treats the reply as unparsable.
    if (m_body.size() > kMaxReplyBytes) {
        m_bodyTooLarge = true;
        m_body.clear();
        m_reply->abort();  // finishes the reply; its body counts as unusable
    }
}

void LrclibClient::onFinished()
{
    m_requestTimer->stop();
    // Taking m_reply out first makes any further finished signal for it return at once.
    QNetworkReply* reply = std::exchange(m_reply, nullptr);
    if (reply == nullptr)
        return;
    const bool ladder = reply->property(kLadderProperty).toBool();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Bytes left unread by onReadyRead are taken only for an open 2xx reply whose body is still
    // within the cap.
    if (!m_bodyTooLarge && isSuccess(status) && reply->isOpen()) {
        m_body += reply->readAll();
        m_bodyTooLarge = m_body.size() > kMaxReplyBytes;
    }
    const QByteArray body = std::exchange(m_body, {});
    const bool bodyTooLarge = std::exchange(m_bodyTooLarge, false);
    reply->deleteLater();
    ++m_requestCount;

    std::vector<LrclibEntry> records;
    bool usable = false;
    // Checked first because after the time-out abort the status may be 0; in any other order the
    // reply would read as a connection failure.
    if (m_timedOut) {
        m_lastMessage = QStringLiteral("网络超时");
    } else if (status == 0) {
        m_lastMessage = QStringLiteral("网络连接失败，请检查网络设置后重试");
    } else if (status == 429) {
        m_lastMessage = QStringLiteral("歌词服务限流，请稍后再试");
    } else if (status == 404) {
        m_lastMessage = QStringLiteral("lrclib 未收录该歌曲歌词");
        // Only 404 and unclassified statuses clear m_onlyTransientFailures; time-outs, connection
        // failures, 429, 5xx and unparsable 2xx bodies leave it set, so finishLadder can still
        // mark the run transient.
        m_onlyTransientFailures = false;
    } else if (status >= 500) {
        m_lastMessage = QStringLiteral("歌词服务暂时不可用（HTTP %1）").arg(status);
    } else if (isSuccess(status)) {
        usable = !bodyTooLarge && detail::parseLrclibBody(body, records);
        if (usable)
            m_gotValidReply = true;
        else
            m_lastMessage = QStringLiteral("歌词服务响应解析失败");
    } else {
        m_lastMessage = QStringLiteral("歌词服务异常（HTTP %1）").arg(status);
        m_onlyTransientFailures = false;
    }

    // A reply not marked as a ladder request only updates the message and counters.
    if (!ladder)
        return;
    if (usable) {
        const bool accepted = ladderAcceptable(records);
        // Records are gathered even when not accepted, so the final result holds every usable
        // record of the run.
        m_gathered.insert(m_gathered.end(), std::make_move_iterator(records.begin()),
                          std::make_move_iterator(records.end()));
        if (accepted) {
            finishLadder();
            return;
        }
    }
    if (m_requestCount >= kMaxLadderReplies) {
        finishLadder();
        return;
    }
    // Each candidate is sent kSendsPerCandidate times before the next one, whether its replies
    // failed or were usable but not accepted.
    if (--m_sendsLeft == 0) {
        ++m_index;
        m_sendsLeft = kSendsPerCandidate;
    }
    m_stepTimer->start(m_stepDelayMs);
}

bool LrclibClient::ladderAcceptable(const std::vector<LrclibEntry>& records) const
{
    // Without a known duration nothing is accepted early, and the run goes on until the candidates
    // or the reply cap run out.
    if (m_durationSec <= 0)
        return false;
    int matched = 0;
    bool exact = false;
    for (const LrclibEntry& record : records) {
        if (record.instrumental)
            continue;
        const std::int64_t difference = std::int64_t{record.duration} - m_durationSec;
        // Keeps records within kDurationToleranceSec of the song's duration; the difference is
        // taken in 64 bits, so extreme values cannot overflow.
        if (difference > kDurationToleranceSec || difference < -kDurationToleranceSec)
            continue;
        const lyric::MatchScore score = lyric::matchScore(m_scoringPlan, record.trackName.toStdString(),
                                                          record.artistName.toStdString(), false);
        if (!score.titleMatched)
            continue;
        ++matched;
        exact = exact || score.score >= 1.0;
    }
    if (matched < 2)
        return false;
    const auto& candidates = m_plan.candidates;
    const bool lastCandidate = m_index + 1 >= candidates.size();
    // Stops when a match scores 1.0 or more, or when no later candidate has the same priority;
    // m_index is still the candidate just answered.
    const bool tierExhausted = lastCandidate || candidates[m_index + 1].priority != candidates[m_index].priority;
    return exact || tierExhausted;
}

void LrclibClient::finishLadder()
{
    // Cleared before emitting, so a slot connected to finished can start a new search at once.
    m_busy = false;
    Result result;
    result.requests = m_requestCount;
    result.entries = std::exchange(m_gathered, {});
    // Precedence: any gathered entry means Found, a valid reply without entries means NotFound,
    // and a non-transient failure means NoUsableReply. Otherwise the run failed only transiently
    // and reports the last message.
    if (!result.entries.empty()) {
        result.status = static_cast<std::int32_t>(LrclibStatus::Found);
    } else if (m_gotValidReply) {
        result.status = static_cast<std::int32_t>(LrclibStatus::NotFound);
    } else if (!m_onlyTransientFailures) {
        result.status = static_cast<std::int32_t>(LrclibStatus::NoUsableReply);
    } else {
        result.status = static_cast<std::int32_t>(LrclibStatus::Failed);
        result.transient = true;
        result.message = m_lastMessage.isEmpty() ? QStringLiteral("歌词服务无响应（已重试）") : m_lastMessage;
    }
    emit finished(result);
}

}  // namespace quillora::desktop
