#pragma once
// One labelled checkbox bound two-way to a Boolean the caller owns: the platform's checkbox with its
// title at 14 px regular in Theme::ink. The row keeps no value of its own: refresh() shows what
// `get` returns, and a click by the user calls `set` with the new value (the caller stores it and
// later calls refresh() when it redraws). Programmatic refreshes never call `set`.
//
//   auto* row = new CheckRow(tr("Seiteninhalt speichern"),
//                            [&model] { return model.options().saveContent; },
//                            [&model](bool on) { auto o = model.options(); o.saveContent = on; model.setOptions(o); });

#include <QCheckBox>

#include <functional>

namespace kobalind::app {

class CheckRow : public QCheckBox {
    Q_OBJECT
  public:
    CheckRow(const QString& title, std::function<bool()> get, std::function<void(bool)> set,
             QWidget* parent = nullptr);

    void setTitle(const QString& title) { setText(title); }
    QString title() const { return text(); }

    // Shows the bound value again.
    void refresh();

    // As tall as its text line (the indicator fits in it), so rows stack at the spacing their
    // owner sets rather than at the style's roomier default.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  private:
    std::function<bool()> get_;
    std::function<void(bool)> set_;
};

} // namespace kobalind::app
