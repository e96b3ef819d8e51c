#pragma once
// The whole content of the library window: the sidebar (300 px), a hairline, and the content list;
// and, while the app model names a tab to edit (detailTab), the detail sheet over it. Closing the sheet
// in any way clears detailTab; setting detailTab from anywhere opens it.
//
// Keyboard: Tab goes from the search field to the sidebar's list and on to the tab list; the search
// field has the focus when the window first shows.

#include <Kobalind/Views/ContentList.h>
#include <Kobalind/Views/ViewParts.h>

#include <QPointer>
#include <QWidget>

namespace kobalind::app {

class AppModel;
class Sidebar;
class TabDetailSheet;

class LibraryView final : public QWidget {
    Q_OBJECT
  public:
    LibraryView(AppModel& model, ContentList::OpenChat openChat = {}, QWidget* parent = nullptr);
    ~LibraryView() override;

    // Redraws everything from the model now (normally once per event-loop turn after a change).
    void refresh();

    Sidebar* sidebar() const { return sidebar_; }
    ContentList* contentList() const { return content_; }
    TabDetailSheet* detailSheet() const;

    QSize minimumSizeHint() const override { return {1040, 640}; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void syncSheet();

    AppModel& model_;
    // The sidebar and the content list refresh themselves; this view has only the sheet to follow.
    CoalescedRefresh refreshLater_{this, [this] { syncSheet(); }};
    Sidebar* sidebar_;
    ContentList* content_;
    QPointer<TabDetailSheet> sheet_;
};

} // namespace kobalind::app
