#pragma once

// Helpers for tests that play songs: stems written as float32 stereo WAV
// files, mix settings in one call, and polling an engine from the test thread.

#include "audio/session.h"
#include "support/deadline.h"
#include "wavio/wav_io.h"

#include <QTest>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace quillora::test {

inline std::filesystem::path writeStem(const std::filesystem::path& path, std::uint32_t rate,
                                       const std::vector<float>& samples)
{
    std::ofstream out(path, std::ios::binary);
    edit::writeWavHeader(out, rate, samples.size() / 2);
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    return path;
}

// Activity 0 with mode 0: the original vocal is wanted.
inline audio::MixConfig mixConfig(std::uint32_t vocal, std::uint32_t instrumental, std::uint32_t output,
                                  int activity = 0, bool follow = false, int mode = 0)
{
    audio::MixConfig c;
    c.followMicrophone = follow;
    c.control.mode = mode;
    c.control.activity = activity;
    c.vocalPercent = vocal;
    c.instrumentalPercent = instrumental;
    c.outputPercent = output;
    return c;
}

// Polls every millisecond; true once `condition` holds, false after `ms`.
inline bool waitUntil(const std::function<bool()>& condition, int ms = quillora::test::kDeadlineMs)
{
    for (int i = 0; i < ms && !condition(); ++i)
        QTest::qSleep(1);
    return condition();
}

}  // namespace quillora::test
