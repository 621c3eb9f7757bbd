/*
 * Time-stretches audio at a fixed playback rate with a Rubber Band R3 engine in real-time,
 * single-thread mode. configure() validates the setup, builds the engine and sizes the buffers,
 * then calls reset(), which must run before push() or pull() do anything useful. push() and
 * pushSilence() hand input to the engine in pieces, and after each piece drain() moves the
 * engine's output into a per-channel ring FIFO, first discarding the engine's start delay. pull()
 * copies out of that FIFO and fills any shortfall with silence. m_write and m_read only grow, and
 * taking them modulo m_capacity gives the slot in the ring.
 */
#include "dsp/tempo_stretcher.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <stdexcept>

namespace quillora::dsp {
namespace {

using Engine = RubberBand::RubberBandStretcher;

// Frames of engine output taken per retrieve while it is being dropped.
constexpr std::size_t kScratchFrames = 4096;

// R3 throughout: its short window costs a fraction of the standard one (about
// a fifth for six channels) at some loss of low-frequency resolution.
Engine::Options engineOptions(bool shortWindow)
{
    const Engine::Options options = Engine::OptionProcessRealTime | Engine::OptionThreadingNever
        | Engine::OptionEngineFiner;
    return shortWindow ? options | Engine::OptionWindowShort : options | Engine::OptionWindowStandard;
}

}  // namespace

TempoStretcher::TempoStretcher() = default;
TempoStretcher::~TempoStretcher() = default;

void TempoStretcher::configure(const Setup& setup)
{
    if (setup.rate < 8000 || setup.rate > 192000)
        throw std::invalid_argument("tempo rate");
    if (setup.channels < 1 || setup.channels > kMaxChannels)
        throw std::invalid_argument("tempo channels");
    // The condition is written as a negated range test so that a NaN playback rate also throws.
    if (!(setup.playbackRate >= 0.1 && setup.playbackRate <= 10.0))
        throw std::invalid_argument("tempo playback rate");
    if (setup.maxInputFrames == 0)
        throw std::invalid_argument("tempo block");

    // The time ratio is the inverse of the playback rate, so a rate of 2.0 gives a ratio of 0.5
    // and half as many output frames. The pitch scale stays at 1.0.
    auto engine = std::make_unique<Engine>(setup.rate, setup.channels, engineOptions(setup.shortWindow),
                                           1.0 / setup.playbackRate, 1.0);
    // The process size is set before the start pad and delay are read, because configure() uses
    // both values to size the FIFO and the silence buffer.
    engine->setMaxProcessSize(setup.maxInputFrames);
    m_pad = static_cast<std::uint32_t>(engine->getPreferredStartPad());
    m_delay = static_cast<std::uint32_t>(engine->getStartDelay());
    m_setup = setup;
    // Room for the output of the largest push on top of a nearly full FIFO,
    // and for whatever the engine lets out at once.
    m_capacity = static_cast<std::int64_t>(4.0 * setup.maxInputFrames / std::min(setup.playbackRate, 1.0))
        + 4 * static_cast<std::int64_t>(std::max(m_pad, m_delay)) + 16384;
    // Channel c occupies [c*m_capacity, (c+1)*m_capacity). For example, maxInputFrames 1024 at
    // rate 0.5 gives 8192 frames, plus four times the larger of pad and delay, plus 16384.
    m_fifo.assign(static_cast<std::size_t>(m_capacity) * setup.channels, 0.0f);
    m_scratch.assign(kScratchFrames * setup.channels, 0.0f);
    // This single channel of zeros backs every channel pointer. It is at least m_pad frames long
    // so that reset()'s priming, which feed() offsets by `done`, stays inside it.
    m_zeros.assign(std::max<std::uint32_t>(setup.maxInputFrames, m_pad), 0.0f);
    m_engine = std::move(engine);
    reset();
}

void TempoStretcher::reset() noexcept
{
    if (!m_engine)
        return;
    m_engine->reset();
    // The time ratio is set again after the engine reset, and the pad and delay are read again for
    // the new run.
    m_engine->setTimeRatio(1.0 / m_setup.playbackRate);
    m_pad = static_cast<std::uint32_t>(m_engine->getPreferredStartPad());
    m_delay = static_cast<std::uint32_t>(m_engine->getStartDelay());
    m_write = m_read = 0;
    // This many frames of engine output come before the aligned signal, so drain() discards them
    // instead of queueing them.
    m_skip = m_delay;
    m_inputFrames = m_outputFrames = 0;
    m_underruns = m_overruns = 0;
    const float* zeros[kMaxChannels];
    std::fill(std::begin(zeros), std::end(zeros), m_zeros.data());
    // Priming with the preferred start pad of silence is done without counting it in
    // m_inputFrames.
    feed(zeros, m_pad);
}

std::uint32_t TempoStretcher::inputWanted() const noexcept
{
    if (!m_engine)
        return 1;
    // Before configure() this returns 1. Otherwise the engine's request is clamped so a caller
    // never gets 0 or more than one piece; a request of 0 becomes 1.
    return static_cast<std::uint32_t>(
        std::clamp<std::size_t>(m_engine->getSamplesRequired(), 1, m_setup.maxInputFrames));
}

void TempoStretcher::feed(const float* const* inputs, std::uint64_t frames) noexcept
{
    const float* pointers[kMaxChannels];
    for (std::uint64_t done = 0; done < frames;) {
        const std::uint64_t piece = std::min<std::uint64_t>(frames - done, m_setup.maxInputFrames);
        for (std::uint32_t c = 0; c < m_setup.channels; ++c)
            pointers[c] = inputs[c] + done;
        m_engine->process(pointers, static_cast<std::size_t>(piece), false);
        // Draining after every piece lets the FIFO take the engine's output before the next
        // process() call adds more.
        drain();
        done += piece;
    }
}

void TempoStretcher::drain() noexcept
{
    const std::uint32_t channels = m_setup.channels;
    float* pointers[kMaxChannels];
    int available;
    while ((available = m_engine->available()) > 0) {
        if (m_skip > 0) {
            // The start delay: output before the aligned signal.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>({std::uint64_t(available), m_skip, kScratchFrames}));
            for (std::uint32_t c = 0; c < channels; ++c)
                pointers[c] = m_scratch.data() + c * kScratchFrames;
            const std::size_t got = m_engine->retrieve(pointers, take);
            // If the engine reports frames but gives none, the loop stops instead of spinning.
            if (got == 0)
                break;
            m_skip -= got;
            continue;
        }
        const std::int64_t room = m_capacity - (m_write - m_read);
        // Dropped frames are still retrieved so that the engine's buffer empties, and each one
        // counts as an overrun.
        if (room <= 0) {
            // Full: drop what the engine holds rather than block or grow.
            const std::size_t take = std::min<std::size_t>(available, kScratchFrames);
            for (std::uint32_t c = 0; c < channels; ++c)
                pointers[c] = m_scratch.data() + c * kScratchFrames;
            const std::size_t got = m_engine->retrieve(pointers, take);
            if (got == 0)
                break;
            m_overruns += got;
            continue;
        }
        const std::int64_t position = m_write % m_capacity;
        // The take stops at the end of the ring. With capacity 10000 and m_write at 9990, at most
        // 10 frames go in, and the next pass starts at slot 0.
        const std::int64_t take = std::min<std::int64_t>({available, room, m_capacity - position});
        for (std::uint32_t c = 0; c < channels; ++c)
            pointers[c] = m_fifo.data() + static_cast<std::size_t>(c * m_capacity + position);
        const std::size_t got = m_engine->retrieve(pointers, static_cast<std::size_t>(take));
        if (got == 0)
            break;
        m_write += static_cast<std::int64_t>(got);
    }
}

void TempoStretcher::push(const float* const* inputs, std::uint64_t frames) noexcept
{
    if (!m_engine)
        return;
    feed(inputs, frames);
    m_inputFrames += frames;
}

void TempoStretcher::pushSilence(std::uint64_t frames) noexcept
{
    if (!m_engine)
        return;
    const float* zeros[kMaxChannels];
    std::fill(std::begin(zeros), std::end(zeros), m_zeros.data());
    // Pieces match feed()'s limit, so the shared zeros buffer is never read past maxInputFrames.
    // These frames are not added to m_inputFrames.
    for (std::uint64_t done = 0; done < frames;) {
        const std::uint64_t piece = std::min<std::uint64_t>(frames - done, m_setup.maxInputFrames);
        feed(zeros, piece);
        done += piece;
    }
}

void TempoStretcher::pull(float* const* outputs, std::uint64_t frames) noexcept
{
    const std::uint32_t channels = m_setup.channels;
    std::uint64_t done = 0;
    // Copies run in contiguous stretches up to the ring's end and continue from slot 0 on the next
    // pass.
    while (done < frames && m_read < m_write) {
        const std::int64_t position = m_read % m_capacity;
        const std::int64_t count = std::min<std::int64_t>(
            {static_cast<std::int64_t>(frames - done), m_write - m_read, m_capacity - position});
        for (std::uint32_t c = 0; c < channels; ++c)
            std::copy_n(m_fifo.data() + static_cast<std::size_t>(c * m_capacity + position), count, outputs[c] + done);
        m_read += count;
        done += static_cast<std::uint64_t>(count);
    }
    // The frames the FIFO could not supply come out as silence and are counted as underruns.
    if (done < frames) {
        m_underruns += frames - done;
        for (std::uint32_t c = 0; c < channels; ++c)
            std::fill_n(outputs[c] + done, frames - done, 0.0f);
    }
    // The count includes the silent frames, so it always grows by exactly the number of frames
    // requested.
    m_outputFrames += frames;
}

}  // namespace quillora::dsp
