#pragma once

// Snap points of one song: beats, lyric line starts and onsets merged into one
// sorted list without duplicate frames. Filled from the beat analysis on the
// GUI thread; plain data, no locks.

#include <cstdint>
#include <vector>

namespace quillora::edit {

class SnapStore {
public:
    struct Point {
        std::uint64_t frame = 0;
        std::uint8_t kind = 0;  // 0 beat, 1 lyric, 2 onset; a lower kind outranks a higher one

        friend bool operator==(const Point&, const Point&) = default;
    };

    void setBeats(std::vector<std::uint64_t> frames);
    void setLyrics(std::vector<std::uint64_t> frames);
    void setOnsets(std::vector<std::uint64_t> frames);
    // Replaces the three lists and rebuilds once.
    void setAll(std::vector<std::uint64_t> beats, std::vector<std::uint64_t> lyrics,
                std::vector<std::uint64_t> onsets);
    void clear();

    // The point to snap `frame` to when one lies within `tolerance` frames;
    // `out` is untouched when false.
    bool nearest(std::uint64_t frame, std::uint64_t tolerance, std::uint64_t& out) const;

    const std::vector<std::uint64_t>& beats() const noexcept { return m_beats; }
    const std::vector<std::uint64_t>& lyrics() const noexcept { return m_lyrics; }
    const std::vector<std::uint64_t>& onsets() const noexcept { return m_onsets; }
    const std::vector<Point>& points() const noexcept { return m_points; }

private:
    void rebuild();

    std::vector<std::uint64_t> m_beats;
    std::vector<std::uint64_t> m_lyrics;
    std::vector<std::uint64_t> m_onsets;
    std::vector<Point> m_points;
};

}  // namespace quillora::edit
