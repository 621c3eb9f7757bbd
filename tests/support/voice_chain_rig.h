#pragma once

// A voice chain on in-memory devices for the retouch page, so that page and
// window tests run the real page without a sound card: a paced 48000 Hz
// stereo input and a fast output whose released frames are recorded. Keep it
// alive longer than the page: the page's chain uses its devices until then.

#include "audio/voice_chain.h"
#include "livepages/live_assistant_page.h"
#include "support/paced_input.h"
#include "support/recording_sink.h"

#include <chrono>
#include <memory>

namespace quillora::test {

struct VoiceChainRig {
    static audio::fake::FakeInput::Options inputOptions()
    {
        audio::fake::FakeInput::Options options;
        options.format = {48000, 2};
        options.waitTimeout = std::chrono::milliseconds(2);
        return options;
    }
    static audio::fake::FakeOutput::Options outputOptions()
    {
        audio::fake::FakeOutput::Options options;
        options.capacity = 4800;
        options.framesPerWait = 4800;
        options.waitSleep = std::chrono::microseconds(0);
        options.record = false;
        return options;
    }

    explicit VoiceChainRig(float level = 0.25f)
        : input(inputOptions(), level)
    {
    }

    PacedInput input;
    audio::fake::FakeOutput output{outputOptions()};
    std::shared_ptr<Written> written = std::make_shared<Written>();
    audio::VoiceChain* chain = nullptr;  // the newest chain made; owned by the page

    desktop::VoiceChainFactory factory()
    {
        return [this] {
            auto made = std::make_unique<audio::VoiceChain>(input.factory(), paced(output, written));
            chain = made.get();
            return made;
        };
    }
};

}  // namespace quillora::test
