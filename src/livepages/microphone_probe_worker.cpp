#include "livepages/microphone_probe_worker.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace quillora::desktop {
namespace {

constexpr qint64 kMaxRequestBytes = 16384;
constexpr qsizetype kMaxEndpointLength = 4096;

}  // namespace

int runMicrophoneProbeWorker()
{
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly))
        return 2;
    const QByteArray request = input.read(kMaxRequestBytes + 1);
    if (request.isEmpty() || request.size() > kMaxRequestBytes)
        return 2;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(request, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return 2;
    const QJsonValue endpoint = document.object().value(QStringLiteral("endpoint"));
    if (!endpoint.isString() || endpoint.toString().isEmpty() || endpoint.toString().size() > kMaxEndpointLength)
        return 2;
    // The capture cases are not available in this build yet.
    return 3;
}

}  // namespace quillora::desktop
