/*
 * PacedSink forwards every call to an inner sink and copies each released block into a shared
 * Written buffer under its mutex; padding waits on the device first, so the virtual device
 * advances even for engines that only wait on input, and paced wraps a fake output's factory so
 * every new sink records into the same buffer.
 */
#include "support/recording_sink.h"

namespace quillora::test {

std::size_t Written::frames() const
{
    std::lock_guard lock(mutex);
    return samples.size() / 2;
}

std::vector<float> Written::copy() const
{
    std::lock_guard lock(mutex);
    return samples;
}

PacedSink::PacedSink(std::unique_ptr<audio::OutputSink> inner, std::shared_ptr<Written> written)
    : m_inner(std::move(inner))
    , m_written(std::move(written))
{
}

void PacedSink::open(std::uint32_t rate, const std::wstring& id) { m_inner->open(rate, id); }
std::uint32_t PacedSink::capacity() const { return m_inner->capacity(); }

std::uint32_t PacedSink::padding()
{
    m_inner->wait();
    return m_inner->padding();
}

// The pointer is kept so release can copy from the block the engine just filled, which requires
// acquire to come before each release.
float* PacedSink::acquire(std::uint32_t frames) { return m_acquired = m_inner->acquire(frames); }

void PacedSink::release(std::uint32_t frames)
{
    if (m_written->keep) {
        std::lock_guard lock(m_written->mutex);
        m_written->samples.insert(m_written->samples.end(), m_acquired, m_acquired + 2 * std::size_t(frames));
    }
    m_inner->release(frames);
}

void PacedSink::start() { m_inner->start(); }
void PacedSink::pause() { m_inner->pause(); }
void PacedSink::flush() { m_inner->flush(); }
bool PacedSink::wait() { return m_inner->wait(); }
const char* PacedSink::operation() const { return m_inner->operation(); }

audio::SinkFactory paced(const audio::fake::FakeOutput& output, std::shared_ptr<Written> written)
{
    return [make = output.factory(), written] { return std::make_unique<PacedSink>(make(), written); };
}

}  // namespace quillora::test
