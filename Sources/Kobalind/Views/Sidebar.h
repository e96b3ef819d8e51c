#pragma once
// The library window's sidebar: the search field, then the lists to choose from (topics, saved
// windows, the four lists for later use) and, while demo tabs are in the library, a badge saying so.
//
// The lists are one list view over SidebarModel, painted by a delegate (section titles and rows), so a
// library of thousands of saved windows costs what the visible rows cost. The rows come from the
// library alone and are rebuilt only when it changes; which row is highlighted is read from the model's
// query and selection at paint time. A click sets the query to "" and then the selection.
//
// Keyboard: the list takes the focus (Tab); Up and Down choose the row above or below the model's
// selection, as a click on it would, Return or Enter chooses the selection's own row again (which
// leaves a search); while the list has the focus an accent ring marks the selection's row.

#include <Kobalind/Model/AppModel.h>
#include <Kobalind/Views/ViewParts.h>

#include <QAbstractListModel>
#include <QColor>
#include <QStyledItemDelegate>
#include <QWidget>

#include <algorithm>
#include <optional>
#include <vector>

class QLabel;
class QListView;

namespace kobalind::app {

class SearchField;

// One line of the sidebar's list.
struct SidebarEntry {
    enum class Kind { section, row, bottom };
    enum class Icon { none, square, symbol, emoji };
    Kind kind = Kind::row;
    QString text;              // a section's title as written ("Für später"), or a row's label
    bool extraSpaceAbove = false;
    Icon icon = Icon::none;
    QColor iconColor;          // the square's fill or the symbol's colour
    QString iconName;          // the emoji, or the system symbol's name
    std::int64_t count = 0;
    SidebarSelection selection;
    std::size_t source = 0; // a topic's or saved window's row: its position in the library's list
};

class SidebarModel final : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Role { EntryRole = Qt::UserRole + 1 };
    explicit SidebarModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    // The saved windows in the sidebar's order (later saves first, then by title as the file manager
    // orders names), kept between changes: sorting thousands of titles anew after every edit would
    // take longer than a frame, and most changes leave the windows' dates and titles alone.
    class WindowOrder {
      public:
        // Positions into `windows`, in the sidebar's order, with each window's title as shown.
        const std::vector<std::size_t>& order(const std::vector<SavedWindow>& windows);
        const QString& title(std::size_t position) const { return titles_[position]; }
        // Takes up to `budget` more windows' titles towards the order of `windows`; true once that order
        // is made (order() then gives it at once). What it took before for windows that changed
        // meanwhile is taken again.
        bool prepare(const std::vector<SavedWindow>& windows, std::size_t budget);

      private:
        struct Key {
            Uuid id;
            Date savedAt;
            std::string title;
        };
        static bool sameKey(const Key& key, const SavedWindow& window);

        std::vector<Key> keys_;
        std::vector<QString> titles_;
        std::vector<std::size_t> order_;
        // The next order in the making.
        std::vector<Key> nextKeys_;
        std::vector<QString> nextTitles_;
    };

    // The entries for the model's library, in the sidebar's order.
    static std::vector<SidebarEntry> entries(const AppModel& model, WindowOrder& windowOrder);

    void setEntries(std::vector<SidebarEntry> entries);
    // Takes `entries` over; when only counts differ from the current ones, the rows are told they
    // changed instead of the list starting over (so the view keeps its place and lays out nothing).
    void updateEntries(std::vector<SidebarEntry> entries);
    // After changes that touched tabs only (the model's own edits: a deleted tab leaves its topic and
    // window, a note or reminder moves a count of the lists for later), the counts read anew from the
    // model, the rows whose count changed told so. False, changing nothing, when the topics and saved
    // windows are no longer the ones the rows were made for (a topic or window went with its last tab):
    // the entries are then made anew.
    bool updateCounts(const AppModel& model);
    const std::vector<SidebarEntry>& entries() const { return entries_; }
    const SidebarEntry* entry(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  private:
    std::vector<SidebarEntry> entries_;
};

// Paints SectionTitle and SidebarRow lines.
class SidebarDelegate final : public QStyledItemDelegate {
    Q_OBJECT
  public:
    SidebarDelegate(const AppModel& model, const SidebarModel& entries, QObject* parent = nullptr);
    bool isSelected(const SidebarEntry& entry) const;
    // The row of the model's selection, highlighted or not (a search hides the highlight).
    bool isCurrent(const SidebarEntry& entry) const;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Gets the rows' emoji ready to be drawn at the pixel ratio `dpr` (the first frame's costliest part).
    void prepareToPaint(qreal dpr) const;

  private:
    const AppModel& model_;
    const SidebarModel& entries_;
};

class Sidebar final : public QWidget {
    Q_OBJECT
  public:
    static constexpr int width = 300;

    explicit Sidebar(AppModel& model, QWidget* parent = nullptr);

    // Redraws from the model now, every row included (normally it happens once per turn of the event
    // loop after a change, and the titles of thousands of saved windows come in over several turns).
    void refresh();
    // How many saved windows' titles a turn of the event loop takes in (tests make it small).
    void setWindowSlice(std::size_t windows) { windowSlice_ = std::max<std::size_t>(windows, 1); }
    // True while fresh entries are still being made over several turns (the rows shown are the previous ones).
    bool entriesPending() const { return entriesDirty_; }

    SearchField* searchField() const { return search_; }
    QListView* listView() const { return list_; }
    SidebarModel* entries() const { return entries_; }
    bool demoBadgeShown() const;
    // The row showing `selection`, -1 when none; clicking it is what a user's click does.
    int rowOf(const SidebarSelection& selection) const;
    void activate(int row);
    // The highlighted row, -1 when none is.
    int selectedRow() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The next row (a row, not a section title) from `row` in `step`'s direction; -1 when none.
    int nextRow(int row, int step) const;

    AppModel& model_;
    CoalescedRefresh refreshLater_{this, [this] { updateFromModel(false); }};
    bool entriesDirty_ = true;
    // Every library change since the entries were made named the tabs it touched, so only counts can differ.
    bool onlyCountsChanged_ = false;
    // About 3 ms of titles on a current machine.
    std::size_t windowSlice_ = 1500;
    void updateFromModel(bool whole);
    // What the rows were last painted for besides the entries: the highlight follows the selection and
    // whether a search hides it; other changes of the model leave the rows as they are.
    struct Painted {
        bool searching = false;
        SidebarSelection selection;
        friend bool operator==(const Painted& a, const Painted& b) {
            return a.searching == b.searching && a.selection == b.selection;
        }
    };
    std::optional<Painted> painted_;
    SidebarModel::WindowOrder windowOrder_;
    SearchField* search_;
    QListView* list_;
    SidebarModel* entries_;
    SidebarDelegate* delegate_;
    QWidget* badge_;
};

} // namespace kobalind::app
