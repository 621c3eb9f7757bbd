#pragma once

// Where the global push-to-talk key reads the physical state of one key.
// Keys are named by Windows virtual-key codes so that stored bindings stay
// portable. Queried on the GUI thread only.
namespace quillora::platform {

inline constexpr unsigned kVkSpace = 0x20;
inline constexpr unsigned kVkF1 = 0x70;
inline constexpr unsigned kVkF12 = 0x7B;

class KeyStateSource {
public:
    virtual ~KeyStateSource() = default;
    // True while the key is held down. Unknown codes are never down.
    virtual bool isDown(unsigned vk) = 0;
};

}  // namespace quillora::platform
