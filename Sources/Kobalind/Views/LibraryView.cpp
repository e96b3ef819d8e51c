#include "LibraryView.h"

#include "SearchField.h"
#include "Sidebar.h"
#include "TabListView.h"
#include "TabDetailSheet.h"
#include "Theme.h"

#include <Kobalind/Model/AppModel.h>

#include <QHBoxLayout>
#include <QLineEdit>
#include <QListView>

namespace kobalind::app {

LibraryView::LibraryView(AppModel& model, ContentList::OpenChat openChat, QWidget* parent)
    : QWidget(parent), model_(model) {
    setMinimumSize(1040, 640);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    sidebar_ = new Sidebar(model_, this);
    row->addWidget(sidebar_);
    auto* hairline = new QWidget(this);
    hairline->setFixedWidth(1);
    hairline->setAutoFillBackground(true);
    QPalette pal = hairline->palette();
    pal.setColor(QPalette::Window, Theme::line());
    hairline->setPalette(pal);
    row->addWidget(hairline);
    content_ = new ContentList(model_, std::move(openChat), this);
    row->addWidget(content_, 1);

    QWidget::setTabOrder(sidebar_->searchField()->lineEdit(), sidebar_->listView());
    QWidget::setTabOrder(sidebar_->listView(), content_->listView());

    connect(&model_, &AppModel::changed, this, [this] { refreshLater_.request(); });
    syncSheet();
}

void LibraryView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Where the user most often starts: typing what to look for. A window shown again keeps the focus
    // where the user left it.
    if (!window()->focusWidget()) sidebar_->searchField()->lineEdit()->setFocus(Qt::OtherFocusReason);
}

TabDetailSheet* LibraryView::detailSheet() const { return sheet_.data(); }

LibraryView::~LibraryView() {
    if (sheet_) sheet_->dismiss();
}

void LibraryView::refresh() {
    refreshLater_.done();
    sidebar_->refresh();
    content_->refresh();
    syncSheet();
}

void LibraryView::syncSheet() {
    const std::optional<SavedTab>& wanted = model_.detailTab();
    if (sheet_ && (!wanted || wanted->id != sheet_->tabId())) {
        // Closed by the model (or by the user, who already cleared detailTab), or another tab is wanted.
        sheet_->dismiss();
        sheet_->deleteLater();
        sheet_ = nullptr;
    }
    if (wanted && !sheet_) {
        sheet_ = new TabDetailSheet(model_, *wanted, [m = &model_] { m->setDetailTab(std::nullopt); }, this);
        sheet_->open();
    }
}

} // namespace kobalind::app
