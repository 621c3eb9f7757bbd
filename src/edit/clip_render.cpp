/*
 * Renders one track's clips for a timeline span into interleaved stereo floats. The output is
 * zeroed first; then each clip that intersects [start, end) is read from the reader into one
 * shared scratch buffer and written into its part of the output, with gain and a linear fade
 * envelope when needed. Clips are written in vector order by assignment, so where two overlap, the
 * later one's samples replace the earlier one's. renderProjectRegion passes the project's vocal
 * clips and sample rate.
 */
#include "edit/clip_render.h"

#include "wavio/wav_io.h"

#include <algorithm>
#include <cmath>

namespace quillora::edit {

std::uint64_t fadeFrames(std::uint32_t ms, std::uint32_t rate, std::uint64_t length) noexcept
{
    if (ms == 0)
        return 0;
    // Example: 10 ms at 48000 Hz gives 480 frames, but for a 600-frame clip the cap is 300, so the
    // fade-in and fade-out cannot cross.
    return std::min<std::uint64_t>(std::uint64_t(ms) * rate / 1000, length / 2);
}

void renderClipRegion(const WavReader& reader, const std::vector<Clip>& clips, std::uint32_t rate,
                      std::uint64_t start, std::uint64_t end, float* out)
{
    if (end <= start)
        return;
    std::fill(out, out + 2 * (end - start), 0.0f);
    std::vector<float> scratch;  // one buffer for every clip of the call
    for (const Clip& clip : clips) {
        const std::uint64_t length = clip.length();
        // Intersection of the clip's timeline span with the requested span; an empty intersection
        // skips the clip.
        const std::uint64_t a = std::max(start, clip.place);
        const std::uint64_t b = std::min(end, clip.end());
        if (a >= b)
            continue;
        const std::uint64_t count = b - a;
        if (scratch.size() < 2 * count)
            scratch.resize(2 * count);
        // Maps timeline frame a to a source frame. For a clip placed at 1000 with source_start
        // 5000, a = 1200 reads from source frame 5200.
        const std::uint64_t first = a - clip.place + clip.source_start;
        reader.read(first, first + count, scratch.data());
        float* target = out + 2 * (a - start);
        if (clip.muted)
            continue;  // the span is already 0

        // Converts dB to a linear factor, so −6 dB gives about 0.501. An exact 0 dB skips pow, so
        // the factor is exactly 1 and the copy path below can be taken.
        const float gain = clip.gain_db == 0.0f ? 1.0f : std::pow(10.0f, clip.gain_db / 20.0f);
        const std::uint64_t fadeIn = fadeFrames(clip.fade_in_ms, rate, length);
        const std::uint64_t fadeOut = fadeFrames(clip.fade_out_ms, rate, length);
        if (gain == 1.0f && fadeIn == 0 && fadeOut == 0) {
            std::copy(scratch.begin(), scratch.begin() + std::ptrdiff_t(2 * count), target);
            continue;
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            // k is the frame's offset inside the clip and r is the number of frames after it. For
            // a length of 1000, k = 999 gives r = 0.
            const std::uint64_t k = a + i - clip.place;
            const std::uint64_t r = length - 1 - k;
            double envelope = 1.0;
            if (k < fadeIn) {
                // The fade-in rises linearly from 0 at the first frame. With fadeIn 480, k = 240
                // gives 0.5; in a short clip where both fades overlap, the smaller factor wins.
                envelope = double(k) / double(fadeIn);
                if (r < fadeOut)
                    envelope = std::min(envelope, double(r) / double(fadeOut));
            } else if (r < fadeOut) {
                envelope = std::min(double(r) / double(fadeOut), 1.0);
            }
            for (int channel = 0; channel < 2; ++channel) {
                const float sample = scratch[2 * i + channel];
                target[2 * i + channel] =
                    gain == 1.0f && envelope == 1.0 ? sample : float(double(sample * gain) * envelope);
            }
        }
    }
}

void renderProjectRegion(const WavReader& reader, const EditProject& project, std::uint64_t start,
                         std::uint64_t end, float* out)
{
    renderClipRegion(reader, project.clips, project.rate, start, end, out);
}

}  // namespace quillora::edit
