#pragma once

#include "platform/open_path.h"

#include <QStringList>

namespace quillora::test {

// Takes the place of the desktop opener while it lives: records every path
// asked for and answers `succeed` (settable at any time).
class FakePathOpener {
public:
    explicit FakePathOpener(bool succeed = true) : m_succeed(succeed)
    {
        platform::setPathOpener([this](const QString& path) {
            m_opened.append(path);
            return m_succeed;
        });
    }
    ~FakePathOpener() { platform::setPathOpener({}); }
    FakePathOpener(const FakePathOpener&) = delete;
    FakePathOpener& operator=(const FakePathOpener&) = delete;

    void setSucceed(bool succeed) { m_succeed = succeed; }
    const QStringList& opened() const { return m_opened; }

private:
    bool m_succeed;
    QStringList m_opened;
};

}  // namespace quillora::test
