#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

// The standard file and folder dialogs behind one replaceable seam, so tests
// answer them instead of a user. User-interface thread only.
namespace quillora::desktop::ui {

enum class FileDialogKind { OpenFile, OpenFiles, SaveFile, Folder };

struct FileDialogRequest {
    FileDialogKind kind = FileDialogKind::OpenFile;
    QString title;
    QString folder;  // start folder or proposed file
    QString filter;  // empty for folders
};

// The chosen paths; empty when the user cancelled.
using FileDialogHandler = std::function<QStringList(QWidget* parent, const FileDialogRequest& request)>;

// Replaces the dialogs for the whole process; an empty handler puts them back.
void setFileDialogHandler(FileDialogHandler handler);

// Empty when cancelled.
QString openFileName(QWidget* parent, const QString& title, const QString& folder, const QString& filter);
QStringList openFileNames(QWidget* parent, const QString& title, const QString& folder, const QString& filter);
QString saveFileName(QWidget* parent, const QString& title, const QString& proposed, const QString& filter);
QString existingFolder(QWidget* parent, const QString& title, const QString& folder);

}  // namespace quillora::desktop::ui
