#pragma once

#include <optional>

#include <QString>
#include <QUrl>

// Where the task runtime is installed beside the executable, where per-user
// task material lives and how the online services are reached. Built once at
// start-up and then passed around by value; never changed after that.
namespace quillora::desktop {

// Service defaults, replaced by the vendor's values for a release.
inline constexpr const char* kDefaultSupportServer = "https://service.quillora.app:8443";
inline constexpr const char* kDefaultSupportPin =
    "5E:2A:91:C7:3B:08:F4:6D:A0:17:E9:52:BC:84:3F:D6:71:0E:C8:29:B5:4A:96:E3:1D:70:AF:5C:82:F9:46:1B";
// Host of the self-update feed; the feed path is fixed by the main window.
inline constexpr const char* kDefaultUpdateServer = "https://updates.quillora.app";

inline constexpr qint64 kLocalRuntimeLimit = 65535;
inline constexpr qint64 kPyvenvConfigLimit = 65536;

struct RuntimeConfig {
    QString projectRoot;
    QString python;
    QString taskRoot;
    QString settingsPath;
    QUrl supportServer;
    QString supportPin;
    QUrl announcementServer;
    QString announcementPin;
    QString announcementsSeenPath;
    QString componentsCatalog;
    QString highNotesRoot;
    QString componentRoot;
    // False for a capture run: the update service is never started (and the
    // caller clears announcementServer), so nothing goes on the network.
    bool onlineChecks = true;

    // loadFromDir(QCoreApplication::applicationDirPath()).
    static RuntimeConfig load();
    // Reads "<dir>/local-runtime.json"; adopts "<dir>/runtime" when that gives
    // no usable runtime. Never fails: what is not found stays empty.
    static RuntimeConfig loadFromDir(const QString& dir);

    // True when the interpreter and the task host script both exist.
    bool valid() const;
};

// The trimmed value when one line of a pyvenv.cfg sets "home" (the key
// before the first "=" compared without case, blanks around it ignored).
std::optional<QString> pyvenvHomeValue(QStringView line);

// Points the "home" line of a virtual environment's pyvenv.cfg at
// `interpreterFolder`; files over kPyvenvConfigLimit are left alone.
// False when the file was not rewritten.
bool rewritePyvenvHome(const QString& configPath, const QString& interpreterFolder);

}  // namespace quillora::desktop
