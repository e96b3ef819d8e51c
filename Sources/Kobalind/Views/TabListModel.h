#pragma once
// The tabs the library window lists, as a list model for TabListView. Listing 100,000 tabs copies none
// of them: a list of the library's tabs holds them shared (a reference each), so its rows stay valid
// while the library changes and until the owner swaps in the fresh list; search results are pointed
// into where the app model keeps them.
//
// Search results are replaced whenever the search runs anew; for those rows the owner calls
// invalidate() at once when that happens (before any paint can run) and setTabs() with the fresh list
// on its next refresh. Meanwhile every row reads as absent.
//
// The hints list names a tab once per open hint, so there a tab is not a row's identity: each row
// carries its own hint, and rows are told apart by tab and hint together.

#include <KobalindCore/Values/Models.h>

#include <QAbstractListModel>

#include <functional>
#include <optional>
#include <vector>

namespace kobalind::app {

class TabListModel final : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Role {
        TabRole = Qt::UserRole + 1, // const SavedTab* (nullptr while invalid)
        HintRole,                   // const Hint*: the row's own hint in the hints list, else nullptr
    };

    explicit TabListModel(QObject* parent = nullptr);

    // `hints`, when given, holds each row's hint (one per row, for the same tab); otherwise rows have none.
    // The rows point at `tabs`, which must outlive them (until the next setTabs or invalidate).
    void setTabs(std::vector<const SavedTab*> tabs, std::vector<Hint> hints = {});
    // The rows are the tabs of `held`, which the model keeps (sharing them with the library).
    void setTabs(TabList held, std::vector<Hint> hints = {});
    // Drops the rows of the tabs with these ids (all of them gone from the library), keeping the others
    // in their order: each run of rows is removed as such (rowsRemoved), not by a reset, so a view
    // keeps the other rows' layout. `leaving`, when given, sees each removed row's tab just before it
    // goes. False, changing nothing, when the rows are not the library's own tabs.
    bool removeTabs(const std::vector<Uuid>& ids, const std::function<void(const SavedTab&)>& leaving = {});
    void invalidate();
    bool isValid() const { return valid_; }

    const SavedTab* tab(int row) const; // nullptr out of range or while invalid
    const Hint* hint(int row) const;    // the row's own hint; nullptr without one, out of range or while invalid
    const std::vector<const SavedTab*>& tabs() const { return tabs_; }
    // The rows' tabs when they are the library's (empty for search results), and the rows' hints.
    const TabList& heldTabs() const { return held_; }
    const std::vector<Hint>& rowHints() const { return hints_; }
    // The row of the tab (with that hint of its own, when one is given); -1 when not listed.
    int rowOf(const Uuid& id, const std::optional<Uuid>& hintId = std::nullopt) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  private:
    TabList held_; // the rows' tabs when they are the library's; empty for search results
    std::vector<const SavedTab*> tabs_;
    std::vector<Hint> hints_; // empty, or one per row
    std::vector<Uuid> rowIds_; // the rows' tab ids once a removal needed them, else empty
    bool valid_ = true;
};

} // namespace kobalind::app

Q_DECLARE_METATYPE(const kobalind::SavedTab*)
Q_DECLARE_METATYPE(const kobalind::Hint*)
