#include <Kobalind/Views/FolderPicker.h>

#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>

#include <vector>

namespace kobalind::app {

namespace {

// Qt's own dialog lays its fields out on a grid: the message goes into a new first row across it.
void putAbove(QGridLayout& grid, QWidget* widget) {
    struct Placed {
        QLayoutItem* item;
        int row, column, rows, columns;
    };
    std::vector<Placed> placed;
    int columns = 1;
    while (grid.count() > 0) {
        Placed p{nullptr, 0, 0, 1, 1};
        grid.getItemPosition(0, &p.row, &p.column, &p.rows, &p.columns);
        p.item = grid.takeAt(0);
        columns = std::max(columns, p.column + p.columns);
        placed.push_back(p);
    }
    grid.addWidget(widget, 0, 0, 1, columns);
    for (const Placed& p : placed) grid.addItem(p.item, p.row + 1, p.column, p.rows, p.columns);
}

} // namespace

std::unique_ptr<QFileDialog> makeFolderDialog(QWidget* parent) {
    // A dialog object rather than QFileDialog::getExistingDirectory, which has no way to set the
    // accept button's label; the mode and options are the ones that function uses. The title bar
    // holds a short title whole; the longer message stands in the dialog.
    auto dialog = std::make_unique<QFileDialog>(parent, QStringLiteral("Ordner verbinden"), QDir::homePath());
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Verbinden"));
    dialog->setWindowModality(Qt::ApplicationModal);
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
        auto* message = new QLabel(QString::fromUtf8("Wähle einen Ordner mit deinen Projekten. Kobalind liest darin "
                                                     "nur CLAUDE.md, TODO.yaml und README.md."),
                                   dialog.get());
        message->setObjectName(QStringLiteral("folderMessage"));
        message->setWordWrap(true);
        message->setTextFormat(Qt::PlainText);
        message->setContentsMargins(0, 0, 0, 6);
        putAbove(*grid, message);
    }
    return dialog;
}

std::optional<QString> pickFolderWithDialog(QWidget* parent) {
    const std::unique_ptr<QFileDialog> dialog = makeFolderDialog(parent);
    if (dialog->exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog->selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty()) return std::nullopt;
    return chosen.first();
}

} // namespace kobalind::app
