#pragma once

#include <QFrame>

namespace quillora::update {
class Service;
}

namespace quillora::desktop {

// Shows the update service's state. `card` true: the home-page card, shown
// only while an update is offered; false: the settings-page section. The
// service must outlive the panel. GUI thread only.
class UpdatePanel : public QFrame {
    Q_OBJECT
public:
    UpdatePanel(update::Service* service, bool card, QWidget* parent = nullptr);

private:
    update::Service* m_service;
    bool m_card;
};

}  // namespace quillora::desktop
