/*
 * Finds snap targets for a frame among beat, lyric and onset positions. Each setter stores its
 * lists and calls rebuild. rebuild merges all three into one sorted list of points, each tagged
 * with a kind that ranks its source. nearest binary-searches that list and returns the closest
 * point within a tolerance, preferring lower kinds on ties. Its answer reflects the lists from the
 * most recent setter call.
 */
#include "edit/snap.h"

#include <algorithm>
#include <utility>

namespace quillora::edit {

namespace {

// This returns the absolute difference without unsigned wraparound.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

void SnapStore::setBeats(std::vector<std::uint64_t> frames)
{
    m_beats = std::move(frames);
    rebuild();
}

void SnapStore::setLyrics(std::vector<std::uint64_t> frames)
{
    m_lyrics = std::move(frames);
    rebuild();
}

void SnapStore::setOnsets(std::vector<std::uint64_t> frames)
{
    m_onsets = std::move(frames);
    rebuild();
}

void SnapStore::setAll(std::vector<std::uint64_t> beats, std::vector<std::uint64_t> lyrics,
                       std::vector<std::uint64_t> onsets)
{
    m_beats = std::move(beats);
    m_lyrics = std::move(lyrics);
    m_onsets = std::move(onsets);
    rebuild();
}

void SnapStore::clear()
{
    m_beats.clear();
    m_lyrics.clear();
    m_onsets.clear();
    m_points.clear();
}

void SnapStore::rebuild()
{
    m_points.clear();
    m_points.reserve(m_beats.size() + m_lyrics.size() + m_onsets.size());
    auto append = [this](const std::vector<std::uint64_t>& frames, std::uint8_t kind) {
        for (std::uint64_t frame : frames)
            m_points.push_back(Point{frame, kind});
    };
    // The kind numbers set the priority: beats 0, lyrics 1, onsets 2, and a lower kind wins ties.
    append(m_beats, 0);
    append(m_lyrics, 1);
    append(m_onsets, 2);
    std::sort(m_points.begin(), m_points.end(), [](const Point& a, const Point& b) {
        return a.frame != b.frame ? a.frame < b.frame : a.kind < b.kind;
    });
    // Of each run on one frame the first, lowest kind, stays.
    m_points.erase(std::unique(m_points.begin(), m_points.end(),
                               [](const Point& a, const Point& b) { return a.frame == b.frame; }),
                   m_points.end());
}

bool SnapStore::nearest(std::uint64_t frame, std::uint64_t tolerance, std::uint64_t& out) const
{
    if (m_points.empty())
        return false;
    // This finds the first point at or after the frame; the element before it is the closest point
    // below.
    const auto after = std::lower_bound(m_points.begin(), m_points.end(), frame,
                                        [](const Point& point, std::uint64_t f) { return point.frame < f; });
    auto counts = [&](const Point& point) { return distance(point.frame, frame) <= tolerance; };
    // p is the point at or after the frame and q the one before, each kept only when within
    // tolerance.
    const Point* p = after != m_points.end() && counts(*after) ? &*after : nullptr;
    const Point* q = after != m_points.begin() && counts(*(after - 1)) ? &*(after - 1) : nullptr;
    const Point* chosen = p ? p : q;
    // When both qualify, the closer one wins. At frame 100 with a beat at 96, an onset at 104 and
    // tolerance 5, both lie 4 away, so the beat's lower kind gives 96; with equal kinds, q, the
    // earlier point, wins.
    if (p && q) {
        const std::uint64_t dp = distance(p->frame, frame);
        const std::uint64_t dq = distance(q->frame, frame);
        if (dp != dq)
            chosen = dp < dq ? p : q;
        else
            chosen = p->kind < q->kind ? p : q;
    }
    // On failure, out is left unchanged.
    if (!chosen)
        return false;
    out = chosen->frame;
    return true;
}

}  // namespace quillora::edit
