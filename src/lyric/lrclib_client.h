#pragma once

#include "lyric/lyric_query.h"

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace quillora::desktop {

// The public lyrics service (TLS); the song panel's default base URL.
inline constexpr const char* kLrclibBaseUrl = "https://lrclib.net";

// One record of the lyrics service.
struct LrclibEntry {
    QString trackName;
    QString artistName;
    std::int32_t duration = 0;  // seconds, rounded half away from zero
    bool instrumental = false;
    QString syncedLyrics;  // LRC text
    QString plainLyrics;
};

enum class LrclibStatus : std::int32_t {
    Found = 0,          // at least one record gathered
    NotFound = 1,       // no record, but a valid answer came
    NoUsableReply = 2,  // no record, no valid answer, a non-transient failure seen
    Failed = 3,         // only transient failures, or cancelled
};

struct LrclibResult {
    std::int32_t status = static_cast<std::int32_t>(LrclibStatus::Failed);  // an LrclibStatus
    std::vector<LrclibEntry> entries;  // in reply order, then body order
    QString message;                   // user-facing failure text
    bool transient = false;            // a later retry may cure the failure
    std::int32_t requests = 0;         // replies received (0 for a cancel)
};

// Walks a search plan's candidates as paced GET "/api/search" requests, one in flight
// at a time, and reports one LrclibResult per ladder through `finished` (also on
// cancel). Answers are outside input: bodies are size-capped and validated.
// GUI thread only; the song panel owns one.
class LrclibClient : public QObject {
    Q_OBJECT
public:
    using Result = LrclibResult;

    struct Request {
        QUrl url;
        bool ladder = false;  // the reply belongs to a ladder
    };

    static constexpr const char* kUserAgent = "Quillora 3.8.0 (local desktop)";
    static constexpr int kDefaultTimeoutMs = 5000;
    static constexpr int kDefaultStepDelayMs = 1200;
    static constexpr int kMaxLadderReplies = 12;
    static constexpr int kSendsPerCandidate = 2;
    static constexpr int kDurationToleranceSec = 6;
    // Far above what a search answer holds (a few hundred KiB for its records).
    static constexpr qint64 kMaxReplyBytes = 4 * 1024 * 1024;
    static constexpr int kMaxRecordsPerReply = 100;

    explicit LrclibClient(QObject* parent = nullptr);
    ~LrclibClient() override;

    void setBaseUrl(const QUrl& url);
    QUrl baseUrl() const { return m_baseUrl; }

    // Per-request time-out and pause between ladder requests; tests shorten them.
    void setTimeoutMs(int ms);
    void setStepDelayMs(int ms);

    // Starts a ladder; false (and nothing else) while busy, without a valid base URL
    // or without candidates. `durationSec` <= 0 means the duration is unknown.
    bool searchPlan(const lyric::SearchPlan& plan, int durationSec);
    // Ends a running ladder with Failed / "已取消"; nothing when idle.
    void cancel();

    bool isBusy() const { return m_busy; }

signals:
    void finished(const quillora::desktop::LrclibResult& result);

private:
    void start(const Request& request);
    void step();
    void onReadyRead();
    void onFinished();
    bool ladderAcceptable(const std::vector<LrclibEntry>& records) const;
    void finishLadder();

    QNetworkAccessManager* m_manager = nullptr;
    QNetworkReply* m_reply = nullptr;
    QTimer* m_requestTimer = nullptr;
    QTimer* m_stepTimer = nullptr;
    QUrl m_baseUrl;
    int m_timeoutMs = kDefaultTimeoutMs;
    bool m_timedOut = false;
    bool m_busy = false;
    lyric::SearchPlan m_plan;
    lyric::SearchPlan m_scoringPlan;
    std::uint64_t m_index = 0;
    int m_sendsLeft = kSendsPerCandidate;
    int m_requestCount = 0;
    int m_durationSec = 0;
    bool m_onlyTransientFailures = true;
    bool m_gotValidReply = false;
    QString m_lastMessage;
    std::vector<LrclibEntry> m_gathered;

    int m_stepDelayMs = kDefaultStepDelayMs;
    QByteArray m_body;           // body of the reply in flight, read as it arrives
    bool m_bodyTooLarge = false; // the reply in flight passed kMaxReplyBytes
};

namespace detail {

// Records of a usable search answer (a JSON array of objects, or one object);
// false for anything else. At most LrclibClient::kMaxRecordsPerReply are kept.
bool parseLrclibBody(const QByteArray& body, std::vector<LrclibEntry>& records);

}  // namespace detail
}  // namespace quillora::desktop

Q_DECLARE_METATYPE(quillora::desktop::LrclibResult)
