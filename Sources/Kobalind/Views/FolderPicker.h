#pragma once
// Asking the user for one folder to connect. The context window calls it through a replaceable
// function, so tests answer without a modal dialog.

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QFileDialog;
class QWidget;

namespace kobalind::app {

// The chosen folder's path, or none when the user cancelled.
using FolderPicker = std::function<std::optional<QString>(QWidget* parent)>;

// The folder dialog: directories only, one of them, starting in the home folder, titled "Ordner
// verbinden", with the accept label "Verbinden" and, where the dialog is Qt's own, the line that says
// what Kobalind reads there above its fields.
std::unique_ptr<QFileDialog> makeFolderDialog(QWidget* parent);

// Runs that dialog modally.
std::optional<QString> pickFolderWithDialog(QWidget* parent);

} // namespace kobalind::app
