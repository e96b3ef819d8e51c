#pragma once
// The tabs the library window lists, as a list model for TabListView. Rows point into the app model's
// current library value (or into its search results), so listing 100,000 tabs copies none of them.
//
// The pointed-to values are replaced whenever the library or the search results change; the owner
// calls invalidate() at once when that happens (before any paint can run) and setTabs() with the
// fresh list on its next refresh. Meanwhile every row reads as absent.

#include <KobalindCore/Values/Models.h>

#include <QAbstractListModel>

#include <vector>

namespace kobalind::app {

class TabListModel final : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Role { TabRole = Qt::UserRole + 1 }; // const SavedTab* (nullptr while invalid)

    explicit TabListModel(QObject* parent = nullptr);

    void setTabs(std::vector<const SavedTab*> tabs);
    void invalidate();
    bool isValid() const { return valid_; }

    const SavedTab* tab(int row) const; // nullptr out of range or while invalid
    const std::vector<const SavedTab*>& tabs() const { return tabs_; }
    int rowOf(const Uuid& id) const;     // -1 when not listed

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  private:
    std::vector<const SavedTab*> tabs_;
    bool valid_ = true;
};

} // namespace kobalind::app

Q_DECLARE_METATYPE(const kobalind::SavedTab*)
