#pragma once

// The device factories and device lists every engine and device picker uses.
// On Linux they are backed by ALSA (alsa_device.h); device ids are ALSA PCM
// names ("default", "pipewire", "sysdefault:CARD=...", ...).

#include "audio/device.h"

#include <memory>
#include <vector>

namespace quillora::audio {

// Plain output: mixing preview, editor transport, voice chain.
std::unique_ptr<OutputSink> makeWasapiSink();
// Song output: raises its thread's priority on the first start and reports the
// device's own format in its diagnostics.
std::unique_ptr<OutputSink> makeWasapiSongSink();
// Live capture with a 100 ms buffer.
std::unique_ptr<InputSource> makeWasapiInput();
// Take recording: 300 ms buffer, priority on the first start, disconnect reasons.
std::unique_ptr<InputSource> makeWasapiRecordingInput();

// Render and capture devices ({id, friendly name}, at most 128 each, in the
// system's order). GUI thread; throw Failure kind DeviceSetup when unreadable.
std::vector<OutputDevice> outputDevices();
std::vector<OutputDevice> inputDevices();

// Static text for InputDiagnostics::sessionDisconnectReason.
const char* inputDisconnectReasonName(int reason);

}  // namespace quillora::audio
