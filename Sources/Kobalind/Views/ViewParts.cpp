/*
 * Formats labels as plain text in one look, and coalesces refreshes. request() sets a pending flag
 * and queues one call on the owner's event loop. That call runs the refresh only if the flag is
 * still set, so a done() in between cancels it.
 */
#include <Kobalind/Views/ViewParts.h>

#include <QLabel>
#include <QMetaObject>

namespace kobalind::app {

QString q(const std::string& text) { return QString::fromStdString(text); }

void setLabelLook(QLabel& label, const LabelLook& look) {
    label.setFont(look.font);
    if (look.color) {
        QPalette palette = label.palette();
        palette.setColor(QPalette::WindowText, *look.color);
        label.setPalette(palette);
    }
    label.setTextFormat(Qt::PlainText);
    label.setWordWrap(look.wraps);
    label.setAlignment(look.alignment);
}

QLabel* makeLabel(const QString& text, const LabelLook& look, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    setLabelLook(*label, look);
    return label;
}

CoalescedRefresh::CoalescedRefresh(QObject* owner, std::function<void()> run) : owner_(owner), run_(std::move(run)) {}

void CoalescedRefresh::request() {
    // Any further request before the queued call runs adds nothing, so three requests in one turn
    // give one run.
    if (pending_) return;
    pending_ = true;
    QMetaObject::invokeMethod(owner_, [this] {
        if (!pending_) return;
        pending_ = false;
        run_();
    }, Qt::QueuedConnection);
}

} // namespace kobalind::app
