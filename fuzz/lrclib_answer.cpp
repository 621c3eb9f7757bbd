// Search answers of the lyrics server.
#include "lyric/lrclib_client.h"

#include "fuzz_support.h"

using namespace quillora::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<LrclibEntry> records;
    // Only a successful parse is checked: the reply may never yield more than kMaxRecordsPerReply
    // records.
    if (detail::parseLrclibBody(quillora::fuzz::bytesOf(data, size), records))
        FUZZ_CHECK(records.size() <= std::size_t(LrclibClient::kMaxRecordsPerReply));
    return 0;
}
