/*
 * Every dialog call goes through ask, which packs its arguments into a FileDialogRequest and
 * passes it to the process-wide replacement handler if one is set, otherwise to the matching
 * QFileDialog function. The handler lives in one function-local static that setFileDialogHandler
 * overwrites. The single-path wrappers cut the returned list down to its first entry, so a cancel
 * reads as an empty list or an empty string.
 */
#include "uikit/file_dialogs.h"

#include <QFileDialog>

namespace quillora::desktop::ui {

namespace {

// Function-local static, so it exists on first use; an empty std::function here means no
// replacement is installed.
FileDialogHandler& handler()
{
    static FileDialogHandler instance;
    return instance;
}

// A cancelled single-path dialog gives an empty string, which is turned into an empty list so
// every kind reports cancel the same way; Folder ignores request.filter.
QStringList systemDialog(QWidget* parent, const FileDialogRequest& request)
{
    switch (request.kind) {
    case FileDialogKind::OpenFile: {
        const QString path = QFileDialog::getOpenFileName(parent, request.title, request.folder, request.filter);
        return path.isEmpty() ? QStringList() : QStringList{path};
    }
    case FileDialogKind::OpenFiles:
        return QFileDialog::getOpenFileNames(parent, request.title, request.folder, request.filter);
    case FileDialogKind::SaveFile: {
        const QString path = QFileDialog::getSaveFileName(parent, request.title, request.folder, request.filter);
        return path.isEmpty() ? QStringList() : QStringList{path};
    }
    case FileDialogKind::Folder: {
        const QString path =
            QFileDialog::getExistingDirectory(parent, request.title, request.folder, QFileDialog::ShowDirsOnly);
        return path.isEmpty() ? QStringList() : QStringList{path};
    }
    }
    // Reached only for a kind value outside the four enumerators.
    return {};
}

QStringList ask(QWidget* parent, FileDialogKind kind, const QString& title, const QString& folder,
                const QString& filter)
{
    const FileDialogRequest request{kind, title, folder, filter};
    const FileDialogHandler& replaced = handler();
    // An empty std::function tests false, so after setFileDialogHandler({}) the system dialogs are
    // used again.
    return replaced ? replaced(parent, request) : systemDialog(parent, request);
}

// If a handler returns several paths for a single-path request, only the first is kept.
QString first(const QStringList& paths)
{
    return paths.isEmpty() ? QString() : paths.first();
}

}  // namespace

void setFileDialogHandler(FileDialogHandler replacement)
{
    handler() = std::move(replacement);
}

QString openFileName(QWidget* parent, const QString& title, const QString& folder, const QString& filter)
{
    return first(ask(parent, FileDialogKind::OpenFile, title, folder, filter));
}

QStringList openFileNames(QWidget* parent, const QString& title, const QString& folder, const QString& filter)
{
    return ask(parent, FileDialogKind::OpenFiles, title, folder, filter);
}

QString saveFileName(QWidget* parent, const QString& title, const QString& proposed, const QString& filter)
{
    // The proposed file travels in the request's folder field.
    return first(ask(parent, FileDialogKind::SaveFile, title, proposed, filter));
}

QString existingFolder(QWidget* parent, const QString& title, const QString& folder)
{
    return first(ask(parent, FileDialogKind::Folder, title, folder, QString()));
}

}  // namespace quillora::desktop::ui
