#pragma once

// Turns one track of clips into interleaved stereo float samples for a span
// of the timeline. The preview and export renderers both render through
// these, so what the editor plays is what it exports. Worker threads; the
// reader is used by one thread at a time.

#include "edit/project.h"

#include <cstdint>
#include <vector>

namespace quillora::edit {

class WavReader;

// Fills out[0 .. 2·(end − start)) with timeline frames [start, end) of the
// track: samples are stored, not added; frames no clip covers are 0; gain
// and linear fades are applied, 0 dB without fade copies bit for bit. Muted
// clips are still read. A read failure leaves as the reader's runtime error.
void renderClipRegion(const WavReader& reader, const std::vector<Clip>& clips, std::uint32_t rate,
                      std::uint64_t start, std::uint64_t end, float* out);

// The vocal track of `project`.
void renderProjectRegion(const WavReader& reader, const EditProject& project, std::uint64_t start,
                         std::uint64_t end, float* out);

// Fade length in frames for `ms` at `rate`, capped at half of `length`.
std::uint64_t fadeFrames(std::uint32_t ms, std::uint32_t rate, std::uint64_t length) noexcept;

}  // namespace quillora::edit
