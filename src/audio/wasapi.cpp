/*
 * Factory functions that return ALSA-backed output sinks and input sources, each silencing ALSA
 * error output first, plus device enumeration and names for input disconnect reason codes.
 */
#include "audio/wasapi.h"

#include "audio/alsa_device.h"

namespace quillora::audio {

std::unique_ptr<OutputSink> makeWasapiSink()
{
    detail::silenceAlsaErrors();
    return std::make_unique<detail::AlsaSink>(false);
}

std::unique_ptr<OutputSink> makeWasapiSongSink()
{
    detail::silenceAlsaErrors();
    return std::make_unique<detail::AlsaSink>(true);
}

std::unique_ptr<InputSource> makeWasapiInput()
{
    detail::silenceAlsaErrors();
    return std::make_unique<detail::AlsaInput>(false);
}

std::unique_ptr<InputSource> makeWasapiRecordingInput()
{
    detail::silenceAlsaErrors();
    return std::make_unique<detail::AlsaInput>(true);
}

// enumerateDevices(false) lists outputs; inputDevices passes true.
std::vector<OutputDevice> outputDevices()
{
    return detail::enumerateDevices(false);
}

std::vector<OutputDevice> inputDevices()
{
    return detail::enumerateDevices(true);
}

const char* inputDisconnectReasonName(int reason)
{
    // Codes -1 to 5 map to fixed names; any other value gives "unknown".
    switch (reason) {
    case -1:
        return "not_observed";
    case 0:
        return "device_removal";
    case 1:
        return "audio_service_shutdown";
    case 2:
        return "format_changed";
    case 3:
        return "session_logoff";
    case 4:
        return "session_disconnected";
    case 5:
        return "exclusive_mode_override";
    default:
        return "unknown";
    }
}

}  // namespace quillora::audio
