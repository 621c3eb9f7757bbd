#include "app/interactive.h"

#include "shell/main_window.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QIcon>

namespace quillora::app {

int runInteractive(int argc, char** argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quillora"));
    QCoreApplication::setApplicationName(QStringLiteral("Quillora"));
    QCoreApplication::setApplicationVersion(QStringLiteral("3.8.0"));
    const QString iconPath = QCoreApplication::applicationDirPath() + QStringLiteral("/quillora-icon.png");
    if (QFileInfo::exists(iconPath))
        QApplication::setWindowIcon(QIcon(iconPath));

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({QStringLiteral("storage-restart-parent"),
                      QStringLiteral("Wait for the previous instance before storage maintenance."),
                      QStringLiteral("pid")});
    parser.addOption({QStringLiteral("capture"), QStringLiteral("Save an application-only QA screenshot and exit."),
                      QStringLiteral("path")});
    parser.addOption({QStringLiteral("page"), QStringLiteral("Page for QA capture."), QStringLiteral("index"),
                      QStringLiteral("0")});
    parser.addOption({QStringLiteral("studio-tab"), QStringLiteral("Studio subpage for QA capture."),
                      QStringLiteral("index"), QStringLiteral("0")});
    parser.process(app);

    desktop::MainWindow window;
    window.show();
    return app.exec();
}

}  // namespace quillora::app
