#pragma once

// Shared pieces of the fuzz targets: a private folder for the files a target
// writes (HOME and XDG point into it, so the program's own paths land there
// too), and a check that aborts with a message, which libFuzzer reports.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace quillora::fuzz {

// The process's scratch folder; HOME and the XDG folders point into it.
inline const QString& scratch()
{
    static const QString path = [] {
        static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/quillora-fuzz-XXXXXX"));
        const QString root = dir.path();
        for (const char* sub : {"home", "data", "config", "cache", "runtime"})
            QDir().mkpath(root + u'/' + QLatin1String(sub));
        qputenv("HOME", QFile::encodeName(root + QStringLiteral("/home")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(root + QStringLiteral("/data")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(root + QStringLiteral("/config")));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(root + QStringLiteral("/cache")));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(root + QStringLiteral("/runtime")));
        return root;
    }();
    return path;
}

inline QString writeScratch(const QString& relative, const QByteArray& bytes)
{
    const QString path = scratch() + u'/' + relative;
    QDir().mkpath(path.left(path.lastIndexOf(u'/')));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::abort();
    }
    return path;
}

inline QByteArray bytesOf(const std::uint8_t* data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

[[noreturn]] inline void broken(const char* what)
{
    std::fprintf(stderr, "round trip broken: %s\n", what);
    std::abort();
}

}  // namespace quillora::fuzz

#define FUZZ_CHECK(condition) \
    do { \
        if (!(condition)) \
            ::quillora::fuzz::broken(#condition); \
    } while (0)
