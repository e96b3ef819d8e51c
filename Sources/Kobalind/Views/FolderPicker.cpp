#include <Kobalind/Views/FolderPicker.h>

#include <QFileDialog>

namespace kobalind::app {

std::optional<QString> pickFolderWithDialog(QWidget* parent) {
    // A dialog object rather than QFileDialog::getExistingDirectory, which has no way to set the
    // accept button's label; the mode and options are the ones that function uses.
    QFileDialog dialog(parent, QString::fromUtf8("Wähle einen Ordner mit deinen Projekten. Kobalind liest darin "
                                                  "nur CLAUDE.md, TODO.yaml und README.md."));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Verbinden"));
    dialog.setWindowModality(Qt::ApplicationModal);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty()) return std::nullopt;
    return chosen.first();
}

} // namespace kobalind::app
