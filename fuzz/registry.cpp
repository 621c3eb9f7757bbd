// The song registry's files (separated pairs, registered edits, imports, the
// hidden list), and an import registered from the input that must be found
// again with the same fields.
#include "library/stems_repository.h"

#include "fuzz_support.h"

#include <QFile>

#include <cstring>

using namespace quillora::desktop;

namespace {

// Indexed by modes 0 to 3 of the fuzz entry point; mode 4 goes to roundTrip instead.
const QString kFiles[] = {
    QStringLiteral("registry/separation/pairs/0123456789abcdef/complete.json"),
    QStringLiteral("registry/edit/registered/fuzz.json"),
    QStringLiteral("registry/edit/imported/fuzz.json"),
    QStringLiteral("registry/edit/hidden_songs.json"),
};

// Input layout: 8 bytes of vocal frames, 4 bytes of rate, 1 byte of key length, then the key, then
// the name.
void roundTrip(const QString& root, const std::uint8_t* data, std::size_t size)
{
    if (size < 13)
        return;
    std::uint64_t vocalFrames = 0;
    std::uint32_t rate = 0;
    std::memcpy(&vocalFrames, data, 8);
    std::memcpy(&rate, data + 8, 4);
    // Key length 0 to 31; a byte of 40 gives 8.
    const std::uint8_t keyLength = data[12] % 32;
    // Inputs too short to hold the key are skipped.
    if (size < std::size_t(13) + keyLength)
        return;
    ImportedRegistration r;
    r.key = QString::fromUtf8(reinterpret_cast<const char*>(data + 13), keyLength);
    // The name takes all remaining bytes and may be empty.
    r.name = QString::fromUtf8(reinterpret_cast<const char*>(data + 13 + keyLength), qsizetype(size - 13 - keyLength));
    // Frame counts of real files stay far below 2^53.
    r.vocalFrames = vocalFrames % (std::uint64_t(1) << 53);
    // Derived, so it is always set: 1000 vocal frames give 501.
    r.instrumentalFrames = r.vocalFrames / 2 + 1;
    // Clearing the top bit keeps the rate non-negative, so the unsigned comparison at the end
    // holds.
    r.rate = std::int32_t(rate & 0x7fffffff);
    // Both stems are one-byte files holding "x".
    r.vocal = quillora::fuzz::writeScratch(QStringLiteral("wav/vocal.wav"), "x");
    r.instrumental = quillora::fuzz::writeScratch(QStringLiteral("wav/instrumental.wav"), "x");
    QDir(root + QStringLiteral("/edit")).removeRecursively();
    QString error;
    // Registrations the repository rejects end the run with nothing checked.
    if (!StemsRepository::registerImported(root, r, &error))
        return;
    const std::optional<StemsEntry> entry = StemsRepository::find(root, r.key);
    FUZZ_CHECK(entry.has_value());
    FUZZ_CHECK(entry->imported && !entry->missing);
    FUZZ_CHECK(entry->name == r.name);
    FUZZ_CHECK(entry->vocalFrames == r.vocalFrames);
    FUZZ_CHECK(entry->instrumentalFrames == r.instrumentalFrames);
    FUZZ_CHECK(entry->rate == std::uint32_t(r.rate));
    // Hiding must remove the entry from find, and revealing must bring it back.
    FUZZ_CHECK(StemsRepository::hide(root, r.key));
    FUZZ_CHECK(!StemsRepository::find(root, r.key).has_value());
    FUZZ_CHECK(StemsRepository::reveal(root, r.key));
    FUZZ_CHECK(StemsRepository::find(root, r.key).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QString root = quillora::fuzz::scratch() + QStringLiteral("/registry");
    // Cleared on every run, so files from an earlier input never carry over.
    QDir(root).removeRecursively();
    // The first byte picks which of the four files gets the rest of the input, or mode 4 for the
    // round trip.
    const int mode = data[0] % 5;
    if (mode == 4) {
        roundTrip(root, data + 1, size - 1);
        return 0;
    }
    // The kFiles paths begin with "registry/", so the file lands under root.
    quillora::fuzz::writeScratch(kFiles[mode], quillora::fuzz::bytesOf(data + 1, size - 1));
    // Lists visible and hidden entries and looks each one up again; results are ignored, only
    // crashes and failed checks count.
    for (const bool hidden : {false, true}) {
        for (const StemsEntry& entry : StemsRepository::list(root, hidden)) {
            (void)StemsRepository::find(root, entry.key);
            QString error;
            (void)StemsRepository::ownedResources(root, entry.key, &error);
        }
    }
    (void)StemsRepository::hide(root, QStringLiteral("0123456789abcdef"));
    return 0;
}
