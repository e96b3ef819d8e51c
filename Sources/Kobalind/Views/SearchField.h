#pragma once
// The sidebar's search field: a magnifying glass, a borderless one-line field and, while it holds text,
// a clear button, on a white rounded box with a hairline border. It shows the text it is given and
// reports each edit; the owner binds it to the app model's query. Return does nothing of its own.

#include <QWidget>

class QLineEdit;
class QToolButton;

namespace kobalind::app {

class SearchField final : public QWidget {
    Q_OBJECT
  public:
    SearchField(const QString& placeholder, QWidget* parent = nullptr);

    QString text() const;
    // Shows `text` unless the field already holds it (so the cursor stays where the user put it).
    void setText(const QString& text);

    QLineEdit* lineEdit() const { return edit_; }
    QToolButton* clearButton() const { return clear_; }

  signals:
    void textEdited(const QString& text); // by typing or by the clear button

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void updateClearButton();

    QLineEdit* edit_;
    QToolButton* clear_;
};

} // namespace kobalind::app
