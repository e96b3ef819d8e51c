#pragma once
// A plain container drawn as a rounded rectangle: a fill, an outline, or both. The settings and
// context windows put their editors, the configuration block and the hint schedule on one.

#include <QColor>
#include <QWidget>

#include <optional>

namespace kobalind::app {

class RoundedBox final : public QWidget {
    Q_OBJECT
  public:
    struct Look {
        double radius = 8;
        std::optional<QColor> fill;
        std::optional<QColor> stroke;
        double strokeWidth = 1;
    };

    explicit RoundedBox(Look look, QWidget* parent = nullptr);
    const Look& look() const { return look_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Look look_;
};

} // namespace kobalind::app
