#pragma once

#include "services/support_collection.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;
class QThread;
class QTimer;

namespace quillora::desktop {

// Sends one support report at a time: the collection runs on a worker thread
// of its own, then the document is POSTed to "<server>/api/support/reports"
// on the GUI thread over a connection whose leaf certificate must carry the
// pin (plain HTTP only to 127.0.0.1 or ::1). Every outcome is one REPORT_*
// code; after a failed upload the same bytes can be sent again with retry().
// GUI thread only; the worker touches none of its members.
class SupportReportService : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultTimeoutMs = 30000;
    static constexpr qint64 kMaxResponseBytes = 65536;

    SupportReportService(SupportSources sources, QUrl server, const QString& pin, QObject* parent = nullptr);
    // Waits for a running collection without limit and aborts an upload; emits nothing.
    ~SupportReportService() override;

    // Limit of one upload, from the POST to its finish.
    void setTimeoutMs(int timeoutMs) { m_timeoutMs = timeoutMs; }

    // Starts a new report (collection, then upload); nothing while busy.
    void submit();
    // Uploads the kept report again; nothing while busy or with nothing kept.
    void retry();
    // Ends the running collection or upload with "REPORT_CANCELLED"; nothing while idle.
    void cancel();

    bool busy() const { return m_busy; }
    bool hasReport() const { return !m_report.isEmpty(); }

signals:
    // Busy state or retry availability may have changed.
    void changed();
    // "collect" or "upload".
    void stageChanged(const QString& stage);
    // Ends every submit or retry that started: an empty code on success, an
    // empty report id on failure.
    void finished(const QString& code, const QString& reportId, int records, bool truncated);
    void eventRecorded(const QString& event, const QJsonObject& fields);

private:
    void collected(const SupportReport& report);
    void upload();
    void readResponse();
    void timedOut();
    void replyFinished();
    QString outcome(int status, bool networkError, QString& reportId) const;
    void complete(const QString& code, const QString& reportId = {});

    SupportSources m_sources;
    QUrl m_server;
    QString m_pin;
    QNetworkAccessManager* m_manager;
    QNetworkReply* m_reply = nullptr;
    QThread* m_worker = nullptr;
    QTimer* m_timer;
    QByteArray m_report;
    QByteArray m_response;
    QString m_errorCode;
    qint32 m_records = 0;
    int m_timeoutMs = kDefaultTimeoutMs;
    bool m_busy = false;
    bool m_truncated = false;
    bool m_cancelRequested = false;
};

// The machine key of a 16-hex-digit device code (blanks around it and lower
// case allowed): 64 lower-case hex digits, or empty for any other code.
QString supportMachineKey(const QString& deviceCode);

// The user message of a support error code.
QString supportErrorText(const QString& code);

// This machine's device code: 16 upper-case hex digits derived from the
// systemd machine id at `machineIdPath` (never the id itself); empty when the
// file is missing or holds no valid id.
QString supportDeviceCode(const QString& machineIdPath = QStringLiteral("/etc/machine-id"));

}  // namespace quillora::desktop
