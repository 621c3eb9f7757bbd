#pragma once

class QWidget;

// Start-up guards of the per-user data (UI thread, before the main window).
namespace quillora::desktop {

// Gives a brand-new user the unified layout: "<appData>/user-data" with its
// marker and a storage state pointing at it. Does nothing when any trace of
// an earlier installation exists. Safe on every start; reports nothing.
void initializeFreshStorage();

// False, after a critical message box owned by `parent`, when a storage
// state exists but the data root it names cannot be trusted.
bool validateActiveStorage(QWidget* parent);

}  // namespace quillora::desktop
