#pragma once

#include "platform/key_state.h"

#include <set>

namespace quillora::test {

// A key-state source a test steers: keys are down between press() and release().
class FakeKeyState : public platform::KeyStateSource {
public:
    void press(unsigned vk) { m_down.insert(vk); }
    void release(unsigned vk) { m_down.erase(vk); }
    bool isDown(unsigned vk) override
    {
        ++m_queries;
        return m_down.count(vk) > 0;
    }
    // How often the state was asked for.
    int queries() const { return m_queries; }

private:
    std::set<unsigned> m_down;
    int m_queries = 0;
};

}  // namespace quillora::test
