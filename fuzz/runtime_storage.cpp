// The runtime's local-runtime.json and the storage layout files (datadir.json,
// storage-state.json, the user-data marker): read at every start.
#include "core/runtime_config.h"
#include "core/storage_locations.h"
#include "core/storage_schedule.h"

#include "fuzz_support.h"

using namespace quillora::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString& root = quillora::fuzz::scratch();
    const QByteArray bytes = quillora::fuzz::bytesOf(data, size);
    // One input, three places: the first byte picks which file gets it.
    const int where = size == 0 ? 0 : data[0] % 4;
    const QByteArray body = size == 0 ? bytes : bytes.mid(1);
    const QString appData = appDataFolder();
    quillora::fuzz::writeScratch(QStringLiteral("app/local-runtime.json"), where == 0 ? body : QByteArray("{}"));
    const QString names[] = {kDataDirFileName, kStorageStateFileName};
    for (int i = 0; i < 2; ++i) {
        QFile file(appData + u'/' + names[i]);
        QDir().mkpath(appData);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(where == i + 1 ? body : QByteArray());
    }
    QFile marker(root + QStringLiteral("/data/") + kUserDataMarkerName);
    if (marker.open(QIODevice::WriteOnly | QIODevice::Truncate))
        marker.write(where == 3 ? body : QByteArray());

    const StorageLocations locations = StorageLocations::load();
    FUZZ_CHECK(!locations.appData.isEmpty());
    const RuntimeConfig config = RuntimeConfig::loadFromDir(root + QStringLiteral("/app"));
    (void)config.valid();
    return 0;
}
