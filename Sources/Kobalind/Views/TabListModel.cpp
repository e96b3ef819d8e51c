#include "TabListModel.h"

namespace kobalind::app {

TabListModel::TabListModel(QObject* parent) : QAbstractListModel(parent) {}

void TabListModel::setTabs(std::vector<const SavedTab*> tabs) {
    beginResetModel();
    tabs_ = std::move(tabs);
    valid_ = true;
    endResetModel();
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

int TabListModel::rowOf(const Uuid& id) const {
    if (!valid_) return -1;
    for (std::size_t i = 0; i < tabs_.size(); ++i)
        if (tabs_[i]->id == id) return static_cast<int>(i);
    return -1;
}

int TabListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(tabs_.size());
}

QVariant TabListModel::data(const QModelIndex& index, int role) const {
    const SavedTab* t = tab(index.row());
    if (!t || index.parent().isValid()) return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return QString::fromStdString(t->title);
    case TabRole:
        return QVariant::fromValue(t);
    default:
        return {};
    }
}

} // namespace kobalind::app
