#pragma once

#include "core/runtime_config.h"
#include "core/storage_locations.h"

#include <QJsonArray>
#include <QString>
#include <QStringList>

// Where the Python side lives: the component catalog, installed component
// folders, interpreters, model and high-note asset folders. Every function
// re-reads its small files on each call, creates nothing and answers with an
// empty value instead of failing. Safe on any thread.
namespace quillora::desktop {

// "platform" a catalog must name to be used on this system.
extern const QString kCatalogPlatform;

// The five catalog component ids, in a fixed order.
const QStringList& componentIds();

// The "components" array of a valid catalog; empty without one.
QJsonArray componentCatalog(const RuntimeConfig& config);

// Install folder of an installed, complete catalog component; empty otherwise.
QString componentDirectory(const RuntimeConfig& config, const QString& id);

// Interpreter of the component's virtual environment. With a catalog: empty
// while the component is not installed. Without: always a path, unchecked.
QString componentPython(const RuntimeConfig& config, const QString& id);

// Models root handed to hosts.
QString modelDirectory(const RuntimeConfig& config);

// Root under which the high-note assets are installed.
QString highNotesStore(const RuntimeConfig& config);
QString highNotesDirectory(const RuntimeConfig& config);

// True when the high-note assets are complete and match the project's manifest.
bool highNotesReady(const RuntimeConfig& config);

// A Windows path with backslashes in extended-length form ("\\?\" prefix,
// "\\?\UNC\" for a network path); one already in that form is kept.
QString windowsExtendedPath(const QString& path);

}  // namespace quillora::desktop
