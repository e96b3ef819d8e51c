#pragma once
// An on/off switch: a capsule track with a round knob, petrol when on. Qt Widgets has only check
// boxes; the settings window's two settings are switches. Checkable button underneath, so clicks,
// the space key, `toggled` and `setChecked` behave as for a check box.

#include <QAbstractButton>

namespace kobalind::app {

class ToggleSwitch final : public QAbstractButton {
    Q_OBJECT
  public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace kobalind::app
