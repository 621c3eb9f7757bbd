/*
 * Reports whether a key is physically held by asking the X server's keymap: a platform virtual-key
 * code becomes a keysym, then a keycode, then one bit of the key bitmap. fromApplication gives
 * null without a Qt application or an X11 display.
 */
#include "livepages/x11_key_state.h"

#include <QGuiApplication>

// After the Qt headers: Xlib defines macros such as KeyPress and None.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace quillora::desktop {
namespace {

// Relies on contiguous ranges on both sides: digit and uppercase-letter codes map onto XK_0 and
// XK_a onward, kVkF1 to kVkF12 onto XK_F1 onward, and any other code gives NoSymbol.
KeySym keysymOf(unsigned vk)
{
    if (vk == platform::kVkSpace)
        return XK_space;
    if (vk >= '0' && vk <= '9')
        return XK_0 + (vk - '0');
    if (vk >= 'A' && vk <= 'Z')
        return XK_a + (vk - 'A');
    if (vk >= platform::kVkF1 && vk <= platform::kVkF12)
        return XK_F1 + (vk - platform::kVkF1);
    return NoSymbol;
}

}  // namespace

std::shared_ptr<X11KeyState> X11KeyState::fromApplication()
{
#if QT_CONFIG(xcb)
    if (!qGuiApp)
        return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->display())
        return nullptr;
    return std::make_shared<X11KeyState>(x11->display());
#else
    return nullptr;
#endif
}

bool X11KeyState::isDown(unsigned vk)
{
    const KeySym symbol = keysymOf(vk);
    if (!m_display || symbol == NoSymbol)
        return false;
    const KeyCode code = XKeysymToKeycode(m_display, symbol);
    // 0 means no key of the current keyboard mapping produces the keysym.
    if (code == 0)
        return false;
    char keys[32] = {};
    XQueryKeymap(m_display, keys);
    // XQueryKeymap fills 32 bytes with one bit per keycode: keycode 65 is bit 1 of byte 8.
    return (static_cast<unsigned char>(keys[code / 8]) >> (code % 8)) & 1;
}

}  // namespace quillora::desktop
