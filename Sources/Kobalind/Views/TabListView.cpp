#include "TabListView.h"

#include "TabListModel.h"
#include "TabRow.h"
#include "TextLines.h"
#include "Theme.h"

#include <Kobalind/Model/ProbeStamps.h>

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QPainterPath>
#include <QMouseEvent>
#include <QPainter>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStyleOptionViewItem>

#include <algorithm>
#include <cstdlib>

namespace kobalind::app {

// --- RowHeights -------------------------------------------------------------------------------------

void RowHeights::reset(int rows, int estimate) {
    const auto n = static_cast<std::size_t>(std::max(rows, 0));
    heights_.assign(n, estimate);
    measured_.assign(n, false);
    tree_.assign(n + 1, 0);
    // Linear-time build: each node passes its sum on to its parent.
    for (std::size_t i = 1; i <= n; ++i) {
        tree_[i] += estimate;
        const std::size_t parent = i + (i & (~i + 1));
        if (parent <= n) tree_[parent] += tree_[i];
    }
}

void RowHeights::setMeasured(int row, int height) {
    const auto r = static_cast<std::size_t>(row);
    const int delta = height - heights_[r];
    heights_[r] = height;
    measured_[r] = true;
    if (delta == 0) return;
    for (std::size_t i = r + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += delta;
}

void RowHeights::remove(int first, int last) {
    if (first < 0 || last < first || last >= size()) return;
    heights_.erase(heights_.begin() + first, heights_.begin() + last + 1);
    measured_.erase(measured_.begin() + first, measured_.begin() + last + 1);
    // The same linear-time build as reset, over the heights as they are.
    const std::size_t n = heights_.size();
    tree_.assign(n + 1, 0);
    for (std::size_t i = 1; i <= n; ++i) {
        tree_[i] += heights_[i - 1];
        const std::size_t parent = i + (i & (~i + 1));
        if (parent <= n) tree_[parent] += tree_[i];
    }
}

std::int64_t RowHeights::offset(int row) const {
    std::int64_t sum = 0;
    for (auto i = static_cast<std::size_t>(std::clamp(row, 0, size())); i > 0; i -= i & (~i + 1)) sum += tree_[i];
    return sum;
}

int RowHeights::rowAt(std::int64_t y) const {
    const int n = size();
    if (n == 0) return -1;
    if (y <= 0) return 0;
    // Descend the tree: the largest count of leading rows whose heights sum to at most y.
    std::size_t pos = 0;
    std::size_t step = 1;
    while (step * 2 <= static_cast<std::size_t>(n)) step *= 2;
    std::int64_t rest = y;
    for (; step > 0; step /= 2) {
        const std::size_t next = pos + step;
        if (next <= static_cast<std::size_t>(n) && tree_[next] <= rest) {
            pos = next;
            rest -= tree_[next];
        }
    }
    return std::min(static_cast<int>(pos), n - 1);
}

// --- TabListView ------------------------------------------------------------------------------------

TabListView::TabListView(TabListModel* model, TabRow* row, QWidget* parent)
    : QAbstractScrollArea(parent), model_(model), row_(row) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(true);
    QPalette pal = viewport()->palette();
    pal.setColor(QPalette::Base, Qt::white);
    pal.setColor(QPalette::Window, Qt::white);
    viewport()->setPalette(pal);
    viewport()->setBackgroundRole(QPalette::Base);
    verticalScrollBar()->setSingleStep(20);
    setFocusPolicy(Qt::StrongFocus);
    connect(model_, &QAbstractItemModel::modelReset, this, &TabListView::reset);
    connect(model_, &QAbstractItemModel::dataChanged, this, &TabListView::rowsChanged);
    connect(model_, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex&, int first, int last) { rowsAboutToGo(first, last); });
    connect(model_, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex&, int first, int last) { rowsGone(first, last); });
    reset();
}

int TabListView::rowWidth() const { return std::max(viewport()->width() - 2 * sidePadding, 1); }

int TabListView::rowWidthAt(QSize size, int rows) const {
    // As showBarAhead decides: a bar shown already stays until the new list's range hides it.
    const QScrollBar* bar = verticalScrollBar();
    const bool barShown = verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn ||
                          (verticalScrollBarPolicy() == Qt::ScrollBarAsNeeded &&
                           (bar->maximum() > bar->minimum() ||
                            std::int64_t{rows} * (TabRow::leastHeight() + 1) + bottomPadding > size.height()));
    const int viewportWidth = size.width() - (barShown ? bar->sizeHint().width() : 0);
    return std::max(viewportWidth - 2 * sidePadding, 1);
}

void TabListView::measure(int row) {
    // While the rows are invalid (the library just changed) there is nothing to measure.
    if (!model_->tab(row)) return;
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, rowWidth(), 0);
    const int h = row_->sizeHint(option, model_->index(row)).height() + 1; // + the hairline below
    if (!heights_.isMeasured(row)) ++measuredCount_;
    heights_.setMeasured(row, std::max(h, 1));
}

int TabListView::measuredRows() const { return measuredCount_; }

// A list that cannot fit the viewport, even were every row as low as a row can be, shows the scroll bar,
// which narrows the rows. The bar comes first, so that the rows are laid out once at their final width
// rather than first at the full one, which the bar's appearance would undo at once.
void TabListView::showBarAhead(int rows) {
    QScrollBar* bar = verticalScrollBar();
    if (verticalScrollBarPolicy() != Qt::ScrollBarAsNeeded || bar->maximum() > bar->minimum()) return;
    if (std::int64_t{rows} * (TabRow::leastHeight() + 1) + bottomPadding <= viewport()->height()) return;
    QScopedValueRollback guard(settling_, true);
    QScopedValueRollback widthSettling(resetting_, true);
    bar->setRange(0, 1);
    // The scroll area shows a bar for a new range only on a later turn; setting the policy lays its
    // parts out now.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void TabListView::reset() {
    currentRow_ = -1;
    row_->clearCache();
    showBarAhead(model_->rowCount());
    laidOutWidth_ = rowWidth();
    measuredCount_ = 0;
    const int n = model_->rowCount();
    // The first rows give the estimate for all the others; they are the ones shown first anyway.
    const int sample = std::min(n, sampleRows);
    std::vector<int> first;
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, laidOutWidth_, 0);
    int sum = 0;
    for (int r = 0; r < sample; ++r) {
        first.push_back(row_->sizeHint(option, model_->index(r)).height() + 1);
        sum += first.back();
    }
    heights_.reset(n, sample > 0 ? std::max(sum / sample, 1) : 1);
    for (int r = 0; r < sample; ++r) heights_.setMeasured(r, std::max(first[static_cast<std::size_t>(r)], 1));
    measuredCount_ = sample;
    {
        QScopedValueRollback guard(settling_, true);
        updateRange();
        verticalScrollBar()->setValue(0);
    }
    anchorRow_ = -1;
    reportedTop_ = -1;
    settle();
    viewport()->update();
}

void TabListView::rowsChanged() {
    row_->clearCache();
    viewport()->update();
}

void TabListView::rowsAboutToGo(int first, int last) {
    topBeforeRemoval_ = firstVisibleRow();
    withinBeforeRemoval_ = offsetInFirstRow();
    // The row at the top, when it goes, gives its place to the first row after the removed ones.
    if (topBeforeRemoval_ >= first && topBeforeRemoval_ <= last) {
        topBeforeRemoval_ = last + 1;
        withinBeforeRemoval_ = 0;
    }
}

void TabListView::rowsGone(int first, int last) {
    const int count = last - first + 1;
    for (int r = first; r <= last && r < heights_.size(); ++r)
        if (heights_.isMeasured(r)) --measuredCount_;
    heights_.remove(first, last);
    // As a new list does, the keyboard starts again without a current row.
    currentRow_ = -1;
    pressedRow_ = -1;
    int top = topBeforeRemoval_ > last ? topBeforeRemoval_ - count : topBeforeRemoval_;
    topBeforeRemoval_ = -1;
    reportedTop_ = -1; // the row at the top may be another tab now: told again
    if (heights_.size() == 0) top = -1;
    else top = std::min(top, heights_.size() - 1);
    // Only the rows that now come into view are laid out; the others keep their measured heights.
    if (top >= 0) scrollToRow(top, withinBeforeRemoval_);
    else {
        QScopedValueRollback guard(settling_, true);
        updateRange();
        verticalScrollBar()->setValue(0);
    }
    anchorRow_ = heights_.rowAt(verticalScrollBar()->value());
    anchorValue_ = verticalScrollBar()->value();
    settle();
    viewport()->update();
}

void TabListView::updateRange() {
    auto* bar = verticalScrollBar();
    const std::int64_t content = heights_.total() + (heights_.size() > 0 ? bottomPadding : 0);
    const std::int64_t max = std::max<std::int64_t>(0, content - viewport()->height());
    bar->setRange(0, static_cast<int>(std::min<std::int64_t>(max, INT32_MAX)));
    bar->setPageStep(std::max(viewport()->height(), 1));
}

void TabListView::settle() {
    if (!model_->isValid()) return; // keep the geometry until the fresh list arrives
    if (settling_ || heights_.size() == 0) {
        if (heights_.size() == 0) {
            QScopedValueRollback guard(settling_, true);
            updateRange();
        }
        return;
    }
    QScopedValueRollback guard(settling_, true);
    auto* bar = verticalScrollBar();
    const int n = heights_.size();
    const int viewHeight = std::max(viewport()->height(), 1);
    std::int64_t value = bar->value();

    // Rows above the previous top that scrolled into view: measure them and shift by what they changed,
    // so what was on screen moves by exactly the scrolled distance. A far jump has nothing to keep.
    if (anchorRow_ >= 0 && anchorRow_ < n && std::llabs(value - anchorValue_) <= 2LL * viewHeight) {
        for (int pass = 0; pass < 16; ++pass) {
            const int top = heights_.rowAt(value);
            if (top >= anchorRow_) break;
            const std::int64_t before = heights_.offset(anchorRow_);
            bool measuredAny = false;
            for (int r = top; r < anchorRow_; ++r)
                if (!heights_.isMeasured(r)) {
                    measure(r);
                    measuredAny = true;
                }
            if (!measuredAny) break;
            value += heights_.offset(anchorRow_) - before;
        }
    }

    // Rows from the top edge to the bottom edge. At the end of the list the range may shrink under the
    // value; then rows above come into view and are measured in the next pass.
    for (int pass = 0; pass < 16; ++pass) {
        bool measuredAny = false;
        for (int r = heights_.rowAt(value); r < n && heights_.offset(r) < value + viewHeight; ++r)
            if (!heights_.isMeasured(r)) {
                measure(r);
                measuredAny = true;
            }
        updateRange();
        const std::int64_t clamped = std::clamp<std::int64_t>(value, 0, bar->maximum());
        if (!measuredAny && clamped == value) break;
        value = clamped;
    }
    bar->setValue(static_cast<int>(value));
    anchorRow_ = heights_.rowAt(bar->value());
    anchorValue_ = bar->value();
    if (anchorRow_ != reportedTop_) {
        reportedTop_ = anchorRow_;
        emit firstVisibleRowChanged(anchorRow_);
    }
}

void TabListView::scrollContentsBy(int, int) {
    settle();
    viewport()->update();
}

void TabListView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    if (resetting_) return;
    if (rowWidth() != laidOutWidth_) {
        // Texts wrap differently now: lay out again, keeping the top row where it was.
        const int top = firstVisibleRow();
        const int within = offsetInFirstRow();
        const int current = currentRow_;
        reset();
        if (top > 0 || within > 0) scrollToRow(top, within);
        currentRow_ = current < heights_.size() ? current : -1;
    } else {
        settle();
    }
}

int TabListView::firstVisibleRow() const { return heights_.rowAt(verticalScrollBar()->value()); }

int TabListView::offsetInFirstRow() const {
    const int top = firstVisibleRow();
    return top < 0 ? 0 : static_cast<int>(verticalScrollBar()->value() - heights_.offset(top));
}

void TabListView::scrollToRow(int row, int offsetInRow) {
    if (row < 0 || row >= heights_.size()) return;
    const std::int64_t value = heights_.offset(row) + offsetInRow;
    {
        QScopedValueRollback guard(settling_, true);
        updateRange();
        anchorRow_ = row;
        anchorValue_ = static_cast<int>(std::min<std::int64_t>(value, INT32_MAX));
        verticalScrollBar()->setMaximum(std::max(verticalScrollBar()->maximum(), anchorValue_));
        verticalScrollBar()->setValue(anchorValue_);
    }
    settle();
    viewport()->update();
}

QRect TabListView::rowRect(int row) const {
    if (row < 0 || row >= heights_.size()) return {};
    const auto top = heights_.offset(row) - verticalScrollBar()->value();
    return QRect(sidePadding, static_cast<int>(top), rowWidth(), heights_.height(row) - 1);
}

int TabListView::rowAt(QPoint pos) const {
    if (heights_.size() == 0 || pos.x() < sidePadding || pos.x() >= sidePadding + rowWidth()) return -1;
    const std::int64_t y = std::int64_t(verticalScrollBar()->value()) + pos.y();
    if (y < 0 || y >= heights_.total()) return -1;
    return heights_.rowAt(y);
}

void TabListView::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    const QRect dirty = event->rect();
    const int n = heights_.size();
    if (n == 0) return;
    const int value = verticalScrollBar()->value();
    const int width = rowWidth();
    for (int r = heights_.rowAt(value + dirty.top()); r >= 0 && r < n; ++r) {
        const QRect rect = rowRect(r);
        if (rect.top() > dirty.bottom()) break;
        QStyleOptionViewItem option;
        option.initFrom(viewport());
        option.rect = rect;
        option.state &= ~QStyle::State_HasFocus;
        if (r == pressedRow_) option.state |= QStyle::State_Sunken;
        if (r == currentRow_ && hasFocus()) {
            // The keyboard's row: a light accent behind it, reaching a little into the side padding.
            painter.save();
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath path;
            path.addRoundedRect(QRectF(rect).adjusted(-12, 1, 12, -1), 8, 8);
            painter.fillPath(path, Theme::petrolSoft());
            painter.restore();
            option.state |= QStyle::State_Selected;
        }
        painter.save();
        painter.setClipRect(rect.adjusted(0, 0, 0, 1));
        row_->paint(&painter, option, model_->index(r));
        painter.restore();
        painter.fillRect(QRect(sidePadding, rect.bottom() + 1, width, 1), Theme::line());
    }
    if (ProbeStamps::enabled())
        ProbeStamps::stamp("frame list rows=" + std::to_string(n) + (model_->isValid() ? "" : " invalid") + " " +
                           stampCaption_.toStdString());
}

void TabListView::mousePressEvent(QMouseEvent* event) {
    pressedRow_ = event->button() == Qt::LeftButton ? rowAt(event->position().toPoint()) : -1;
    QAbstractScrollArea::mousePressEvent(event);
}

void TabListView::mouseReleaseEvent(QMouseEvent* event) {
    const int row = rowAt(event->position().toPoint());
    const bool click = event->button() == Qt::LeftButton && row >= 0 && row == pressedRow_;
    pressedRow_ = -1;
    QAbstractScrollArea::mouseReleaseEvent(event);
    if (click) emit rowClicked(row);
}

void TabListView::setCurrentRow(int row) {
    const int n = heights_.size();
    currentRow_ = n == 0 ? -1 : std::clamp(row, 0, n - 1);
    if (currentRow_ >= 0) {
        // Into view: measured first, so the row's real height decides how far to scroll.
        if (!heights_.isMeasured(currentRow_)) measure(currentRow_);
        const std::int64_t top = heights_.offset(currentRow_);
        const std::int64_t bottom = top + heights_.height(currentRow_);
        const std::int64_t value = verticalScrollBar()->value();
        const int viewHeight = viewport()->height();
        if (top < value) scrollToRow(currentRow_);
        else if (bottom > value + viewHeight) {
            updateRange();
            verticalScrollBar()->setValue(static_cast<int>(std::min<std::int64_t>(bottom - viewHeight, INT32_MAX)));
        }
    }
    viewport()->update();
}

void TabListView::keyPressEvent(QKeyEvent* event) {
    const int n = heights_.size();
    const int from = currentRow_ >= 0 ? currentRow_ : std::max(firstVisibleRow(), 0);
    const bool none = currentRow_ < 0;
    // Rows that fit in one screen, for the page keys.
    const int page = std::max(1, viewport()->height() / std::max(1, heights_.height(std::max(from, 0))));
    switch (event->key()) {
    case Qt::Key_Down: setCurrentRow(none ? from : from + 1); break;
    case Qt::Key_Up: setCurrentRow(none ? from : from - 1); break;
    case Qt::Key_PageDown: setCurrentRow(from + page); break;
    case Qt::Key_PageUp: setCurrentRow(from - page); break;
    case Qt::Key_Home: setCurrentRow(0); break;
    case Qt::Key_End: setCurrentRow(n - 1); break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (currentRow_ >= 0) emit rowClicked(currentRow_);
        break;
    case Qt::Key_Menu:
        if (currentRow_ >= 0) {
            const QRect rect = rowRect(currentRow_);
            emit rowMenuRequested(currentRow_, viewport()->mapToGlobal(rect.topLeft() + QPoint(40, 20)));
        }
        break;
    default: QAbstractScrollArea::keyPressEvent(event); return;
    }
    event->accept();
}

void TabListView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    if (currentRow_ < 0 && heights_.size() > 0) currentRow_ = std::max(firstVisibleRow(), 0);
    viewport()->update();
}

void TabListView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

void TabListView::contextMenuEvent(QContextMenuEvent* event) {
    const int row = rowAt(event->pos());
    if (row < 0) return;
    emit rowMenuRequested(row, event->globalPos());
}

} // namespace kobalind::app
