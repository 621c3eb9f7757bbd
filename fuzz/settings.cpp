// settings.json (with the user's voice presets): whatever loads saves and
// loads again equal.
#include "core/user_settings.h"

#include "fuzz_support.h"

using quillora::desktop::UserSettings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString path =
        quillora::fuzz::writeScratch(QStringLiteral("settings/settings.json"), quillora::fuzz::bytesOf(data, size));
    UserSettings settings(path);
    // Inputs that fail to load, or whose saving is blocked, are skipped.
    if (!settings.load() || settings.saveBlocked())
        return 0;
    const QString copyPath = quillora::fuzz::scratch() + QStringLiteral("/saved/settings.json");
    // Any copy left by an earlier run is removed first.
    QFile::remove(copyPath);
    UserSettings copy(copyPath);
    // Only the loaded data moves to a new instance at another path.
    copy.data = settings.data;
    FUZZ_CHECK(copy.save());
    UserSettings again(copyPath);
    FUZZ_CHECK(again.load());
    // The reloaded copy must equal what the fuzz input loaded.
    FUZZ_CHECK(again.data == settings.data);
    return 0;
}
