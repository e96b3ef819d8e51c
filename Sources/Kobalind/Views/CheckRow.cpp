#include <Kobalind/Views/CheckRow.h>

#include <Kobalind/Views/Fonts.h>
#include <Kobalind/Views/Theme.h>

#include <QSignalBlocker>
#include <QStyle>

#include <algorithm>

namespace kobalind::app {

CheckRow::CheckRow(const QString& title, std::function<bool()> get, std::function<void(bool)> set, QWidget* parent)
    : QCheckBox(title, parent), get_(std::move(get)), set_(std::move(set)) {
    setFont(Fonts::ui(14));
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, Theme::ink());
    palette.setColor(QPalette::ButtonText, Theme::ink());
    setPalette(palette);
    // `clicked` only follows the user's (or a test's) click, never setChecked from refresh().
    connect(this, &QCheckBox::clicked, this, [this](bool checked) {
        if (set_) set_(checked);
        refresh(); // the owner may have refused the value; show what it holds
    });
    refresh();
}

QSize CheckRow::sizeHint() const {
    const int indicator = style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, this);
    const int line = fontMetrics().height();
    return {QCheckBox::sizeHint().width(), std::max(indicator, line)};
}

void CheckRow::refresh() {
    if (!get_) return;
    const QSignalBlocker blocker(this);
    setChecked(get_());
}

} // namespace kobalind::app
