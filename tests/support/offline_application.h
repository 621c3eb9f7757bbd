#pragma once

#include <QString>
#include <QTemporaryDir>

namespace quillora::test {

// A copy of the application (executable and desktop module) in a folder of
// its own, beside a local-runtime.json that turns the announcement service
// off, so a test that starts the interactive application never reaches the
// network.
class OfflineApplication {
public:
    explicit OfflineApplication(const QString& executable);

    bool isValid() const { return !m_program.isEmpty(); }
    QString program() const { return m_program; }

private:
    QTemporaryDir m_dir;
    QString m_program;
};

}  // namespace quillora::test
