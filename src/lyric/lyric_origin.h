#pragma once

#include <cstdint>

namespace quillora::desktop {

// Where a song's lyric lines came from.
enum class LyricOrigin : std::uint8_t {
    None = 0,
    SameNameLrc = 1,  // <song base name>.lrc beside the song file
    Downloaded = 2,   // <key>.lrc in the downloaded-lyrics folder
    ImportedLrc = 3,
    Aligned = 4,
};

}  // namespace quillora::desktop
