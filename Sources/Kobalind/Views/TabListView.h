#pragma once
// The scrolling list of the library window: paints the rows of a TabListModel through the TabRow
// delegate, separated by hairlines, with 30 px at the sides and 20 px below the last row.
//
// Rows differ in height (summary lines, hint line, chips), and measuring one means laying out its texts.
// So heights are measured lazily: a row counts with an estimate until it first comes into view, and a
// Fenwick tree over the heights finds the row at any scroll offset in O(log n). Measuring rows above the
// top keeps the content that was on screen in place, so scrolling up never jumps. However long the list,
// a frame costs what the visible rows cost.
//
// Keyboard: the list takes the focus (Tab, a click); Up and Down, Page Up and Page Down, Home and End
// move the current row and scroll it into view; Return or Enter opens it as a click does, the menu key
// opens its menu. While the list has the focus, the current row lies on a light accent background.

#include <QAbstractScrollArea>
#include <QString>

#include <cstdint>
#include <vector>

namespace kobalind::app {

class TabListModel;
class TabRow;

// Heights of the rows with prefix sums (Fenwick tree); unmeasured rows carry the estimate.
class RowHeights {
  public:
    void reset(int rows, int estimate);
    int size() const { return static_cast<int>(heights_.size()); }
    bool isMeasured(int row) const { return measured_[static_cast<std::size_t>(row)]; }
    int height(int row) const { return heights_[static_cast<std::size_t>(row)]; }
    void setMeasured(int row, int height);
    // Drops the rows from `first` to `last` (inclusive); the rows after them move up, heights kept.
    void remove(int first, int last);
    std::int64_t offset(int row) const; // sum of the heights of the rows before `row`
    std::int64_t total() const { return offset(size()); }
    int rowAt(std::int64_t y) const;    // the row covering y, clamped to the rows; -1 when there are none

  private:
    std::vector<int> heights_;
    std::vector<bool> measured_;
    std::vector<std::int64_t> tree_;
};

class TabListView final : public QAbstractScrollArea {
    Q_OBJECT
  public:
    static constexpr int sidePadding = 30;
    static constexpr int bottomPadding = 20;

    // How many rows from the top a new list measures for its estimate of the others.
    static constexpr int sampleRows = 12;

    explicit TabListView(TabListModel* model, TabRow* row, QWidget* parent = nullptr);

    // The width the rows of a new list of `rows` rows are laid out at when the list is `size` large
    // (the scroll bar takes its part when such a list shows it), so that an owner can lay out rows
    // before the list takes them.
    int rowWidthAt(QSize size, int rows) const;

    int rowAt(QPoint viewportPos) const; // -1 outside every row
    QRect rowRect(int row) const;        // in viewport coordinates, hairline excluded
    int firstVisibleRow() const;
    int measuredRows() const;            // how many rows were laid out so far (for the probe and tests)
    // Keeps the row at the top of the viewport (used to stay in place when the same list is refreshed).
    void scrollToRow(int row, int offsetInRow = 0);
    int offsetInFirstRow() const;
    // The row the keyboard works on, -1 before any (a new list starts without one).
    int currentRow() const { return currentRow_; }
    void setCurrentRow(int row);
    // What a probe's frame stamp says the list shows (see ProbeStamps); set by the owner.
    void setStampCaption(const QString& caption) { stampCaption_ = caption; }

  signals:
    void rowClicked(int row);
    void rowMenuRequested(int row, QPoint globalPos);
    void firstVisibleRowChanged(int row); // after every scroll or relayout that moved it

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    void reset();
    void showBarAhead(int rows);
    void rowsChanged();
    void rowsAboutToGo(int first, int last);
    void rowsGone(int first, int last);
    int rowWidth() const;
    void measure(int row);
    void settle();
    void updateRange();

    TabListModel* model_;
    TabRow* row_;
    RowHeights heights_;
    int measuredCount_ = 0;
    int laidOutWidth_ = -1;
    // Where the top row was before the last scroll, to keep it in place while rows above it get measured.
    int anchorRow_ = -1;
    int anchorValue_ = 0;
    int reportedTop_ = -1;
    // Where the top of the viewport was when rows were about to be removed: the row and how far into it.
    int topBeforeRemoval_ = -1;
    int withinBeforeRemoval_ = 0;
    bool settling_ = false;
    bool resetting_ = false; // the viewport's width is being settled by reset itself
    int pressedRow_ = -1;
    int currentRow_ = -1;
    QString stampCaption_;
};

} // namespace kobalind::app
