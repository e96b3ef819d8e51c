#pragma once
// The app's two alerts: "Über Kobalind" and the question before the library is emptied. Both look
// like the app's own sheets rather than stock boxes: the app's moon where a stock box shows a generic
// picture, white behind the texts, the message in semibold over the explanation in the secondary
// colour, and the box at least as wide as its title and texts need, so the desktop's title bar shows
// the title whole. In the question, the button that destroys ("Leeren", the first and default one,
// answered by Return) is filled red; "Abbrechen" is a bordered button like every other.

#include <QMessageBox>

#include <memory>

class QAbstractButton;

namespace kobalind::app::AppDialogs {

std::unique_ptr<QMessageBox> about(QWidget* parent);

struct Question {
    std::unique_ptr<QMessageBox> box;
    QAbstractButton* destroys = nullptr; // its answer empties the library
    QAbstractButton* cancels = nullptr;
};
// The question's title.
inline constexpr const char* clearTitle = "Bibliothek leeren?";
// `text` is the explanation under the question (it names the browser in use).
Question clearLibrary(QWidget* parent, const QString& text);

} // namespace kobalind::app::AppDialogs
