/*
 * Hooks the fake input's calls so that each engine wait first parks while held, then throws if the
 * watched flag is set, then pushes one constant packet while feeding, and finally sleeps 5 ms to
 * pace the run.
 */
#include "support/paced_input.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace quillora::test {

PacedInput::PacedInput(audio::fake::FakeInput::Options options, float value, std::uint32_t framesPerPacket)
    : m_input(options)
    , m_value(value)
    , m_frames(framesPerPacket)
{
    m_input.onCall([this](const char* operation) {
        if (std::strcmp(operation, "wait") != 0)
            return;
        while (m_hold.load()) {
            m_parked.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_parked.store(false);
        // The flag pointer is read again on every wait, and a null pointer means no failure is
        // armed.
        if (const std::atomic<bool>* flag = m_failFlag.load(); flag && flag->load())
            throw std::runtime_error("device gone");
        if (m_feeding.load())
            m_input.pushConstant(m_value.load(), m_frames);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
}

}  // namespace quillora::test
