#pragma once

#include "platform/key_state.h"

#include <memory>

struct _XDisplay;

namespace quillora::desktop {

// Physical key state of the X server (XQueryKeymap), seen whichever window has
// the focus. Uses the display connection of the Qt application; GUI thread only.
class X11KeyState : public platform::KeyStateSource {
public:
    explicit X11KeyState(_XDisplay* display) : m_display(display) {}

    // The state of the application's X11 display, or null when the
    // application does not run on xcb.
    static std::shared_ptr<X11KeyState> fromApplication();

    bool isDown(unsigned vk) override;

private:
    _XDisplay* m_display;
};

}  // namespace quillora::desktop
