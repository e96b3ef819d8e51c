#pragma once
// Asking the user for one folder to connect. The context window calls it through a replaceable
// function, so tests answer without a modal dialog.

#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace kobalind::app {

// The chosen folder's path, or none when the user cancelled.
using FolderPicker = std::function<std::optional<QString>(QWidget* parent)>;

// A modal directory-only file dialog (single folder) with the accept label "Verbinden".
std::optional<QString> pickFolderWithDialog(QWidget* parent);

} // namespace kobalind::app
