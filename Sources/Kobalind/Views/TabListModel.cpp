#include "TabListModel.h"

#include "PlainToolTip.h"

#include <algorithm>
#include <utility>

namespace kobalind::app {

TabListModel::TabListModel(QObject* parent) : QAbstractListModel(parent) {}

void TabListModel::setTabs(std::vector<const SavedTab*> tabs, std::vector<Hint> hints) {
    // Hints that do not pair up with the rows one by one would show a reason under the wrong tab.
    bool paired = hints.size() == tabs.size();
    for (std::size_t i = 0; paired && i < tabs.size(); ++i) paired = tabs[i]->id == hints[i].tabId;
    if (!paired) hints.clear();
    beginResetModel();
    TabList previous; // the tabs held so far are let go of only after the rows stopped pointing at them
    previous.swap(held_);
    tabs_ = std::move(tabs);
    hints_ = std::move(hints);
    rowIds_.clear();
    valid_ = true;
    endResetModel();
}

void TabListModel::setTabs(TabList held, std::vector<Hint> hints) {
    std::vector<const SavedTab*> tabs;
    tabs.reserve(held.size());
    for (const SavedTab& tab : std::as_const(held)) tabs.push_back(&tab);
    setTabs(std::move(tabs), std::move(hints));
    held_.swap(held); // `held` now has what setTabs let go of
}

bool TabListModel::removeTabs(const std::vector<Uuid>& ids, const std::function<void(const SavedTab&)>& leaving) {
    if (!valid_ || held_.size() != tabs_.size()) return false;
    // The rows' ids side by side, made at the first removal and kept from then on: a look at every
    // row's tab would go all over memory for a long list.
    if (rowIds_.size() != tabs_.size()) {
        rowIds_.clear();
        rowIds_.reserve(tabs_.size());
        for (const SavedTab* tab : tabs_) rowIds_.push_back(tab->id);
    }
    const auto isGone = [&](std::size_t row) { return std::find(ids.begin(), ids.end(), rowIds_[row]) != ids.end(); };
    // Each run of rows goes as one removal, from the last run up, so the rows before a run keep their
    // numbers; the view then lays out no other row. A row and its tab go together, between the
    // begin and the end of the removal, when no paint can look at them.
    for (std::size_t end = tabs_.size(); end > 0;) {
        if (!isGone(end - 1)) {
            --end;
            continue;
        }
        std::size_t first = end - 1;
        while (first > 0 && isGone(first - 1)) --first;
        if (leaving)
            for (std::size_t row = first; row < end; ++row) leaving(*tabs_[row]);
        beginRemoveRows({}, static_cast<int>(first), static_cast<int>(end) - 1);
        const auto from = static_cast<std::ptrdiff_t>(first), to = static_cast<std::ptrdiff_t>(end);
        tabs_.erase(tabs_.begin() + from, tabs_.begin() + to);
        rowIds_.erase(rowIds_.begin() + from, rowIds_.begin() + to);
        held_.erase(held_.cbegin() + from, held_.cbegin() + to);
        if (!hints_.empty()) hints_.erase(hints_.begin() + from, hints_.begin() + to);
        endRemoveRows();
        end = first;
    }
    return true;
}

void TabListModel::invalidate() {
    if (!valid_) return;
    valid_ = false;
    // Row count stays, so the view keeps its geometry for the moment until the fresh list arrives.
    if (!tabs_.empty()) emit dataChanged(index(0), index(static_cast<int>(tabs_.size()) - 1));
}

const SavedTab* TabListModel::tab(int row) const {
    if (!valid_ || row < 0 || row >= static_cast<int>(tabs_.size())) return nullptr;
    return tabs_[static_cast<std::size_t>(row)];
}

const Hint* TabListModel::hint(int row) const {
    if (!tab(row) || hints_.empty()) return nullptr;
    return &hints_[static_cast<std::size_t>(row)];
}

int TabListModel::rowOf(const Uuid& id, const std::optional<Uuid>& hintId) const {
    if (!valid_) return -1;
    int first = -1;
    for (std::size_t i = 0; i < tabs_.size(); ++i) {
        if (tabs_[i]->id != id) continue;
        if (!hintId || hints_.empty() || hints_[i].id == *hintId) return static_cast<int>(i);
        if (first < 0) first = static_cast<int>(i); // that hint is gone: the tab's first row
    }
    return first;
}

int TabListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(tabs_.size());
}

QVariant TabListModel::data(const QModelIndex& index, int role) const {
    const SavedTab* t = tab(index.row());
    if (!t || index.parent().isValid()) return {};
    switch (role) {
    case Qt::DisplayRole:
        return QString::fromStdString(t->title);
    case Qt::ToolTipRole:
        return plainToolTip(QString::fromStdString(t->title));
    case TabRole:
        return QVariant::fromValue(t);
    case HintRole:
        return QVariant::fromValue(hint(index.row()));
    default:
        return {};
    }
}

} // namespace kobalind::app
