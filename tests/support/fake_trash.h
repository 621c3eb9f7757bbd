#pragma once

#include "platform/trash.h"

#include <QStringList>

namespace quillora::test {

// Takes the place of the trash mover while it lives: the `failAt`-th call
// (1-based; 0 never) fails without touching the file, every other call moves
// for real. Records every path asked for.
class FakeTrash {
public:
    explicit FakeTrash(int failAt = 0) : m_failAt(failAt)
    {
        platform::setTrashMover([this](const QString& path, QString* trashedPath) {
            m_asked.append(path);
            if (m_asked.size() == m_failAt)
                return false;
            return platform::detail::moveToDesktopTrash(path, trashedPath);
        });
    }
    ~FakeTrash() { platform::setTrashMover({}); }
    FakeTrash(const FakeTrash&) = delete;
    FakeTrash& operator=(const FakeTrash&) = delete;

    void failAt(int call) { m_failAt = call; }
    const QStringList& asked() const { return m_asked; }

private:
    int m_failAt;
    QStringList m_asked;
};

}  // namespace quillora::test
