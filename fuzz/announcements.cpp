// Announcement answers of the support server and the seen-store file.
#include "services/announcement_client.h"
#include "services/announcement_store.h"

#include "fuzz_support.h"

using namespace quillora::announcement;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes = quillora::fuzz::bytesOf(data, size);
    // Whatever the bytes, every parsed item must carry a positive id.
    for (const Announcement& item : AnnouncementClient::parseItems(bytes))
        FUZZ_CHECK(item.id > 0);
    // The same bytes also become the seen-store file.
    const QString path = quillora::fuzz::writeScratch(QStringLiteral("announcements_seen.json"), bytes);
    AnnouncementStore store(path);
    // Only after a successful markSeen is a second store opened on the same path, which must read
    // 7 back from the file.
    if (store.markSeen(7)) {
        AnnouncementStore again(path);
        FUZZ_CHECK(again.seen(7));
    }
    return 0;
}
