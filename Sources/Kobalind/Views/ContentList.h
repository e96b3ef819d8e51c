#pragma once
// The right-hand column of the library window: a header that names and counts what is listed (with
// "Frag deine Tabs" during a search and a button that reopens every listed tab), the green notice
// banner until the user acknowledges it, and below either the first-run panel, a one-line message or
// the list of tab rows.
//
// It keeps no state of its own: every refresh reads the app model (coalesced to one per turn of the
// event loop). The list is rebuilt only when what it lists can have changed (library, selection,
// search). Listing a large library takes a pass over every tab, so the refreshes the event loop runs
// go over it a slice per turn while the rows listed so far stay on screen (they hold their tabs), and
// swap in the fresh rows at the end; a newer change meanwhile starts the pass over. Before a fresh list
// (the library's or a search's) is swapped in, the rows it will show first are laid out and drawn once
// off screen, a few per turn, so that neither the swap-in nor its first frame lays out or rasterizes
// text. Search results point into the model's own list: those rows are dropped the moment it changes.

#include <KobalindCore/Values/Models.h>

#include <Kobalind/Model/AppModel.h>

#include <Kobalind/Views/ViewParts.h>

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace kobalind::app {

class AppModel;
class HeaderTitles;
class LinkButton;
class PetrolButton;
class TabListModel;
class TabLister;
class TabListView;
class TabRow;

class ContentList final : public QWidget {
    Q_OBJECT
  public:
    using OpenChat = std::function<void(const std::string& question)>;

    struct Titles {
        QString title;
        QString subtitle;
        friend bool operator==(const Titles&, const Titles&) = default;
    };
    // The header's title and subtitle for the shown tabs, from the query, the selection and the library;
    // `distinct` is how many different tabs they are (the hints list may show a tab twice).
    static Titles titles(const AppModel& model, const std::vector<const SavedTab*>& shown, std::size_t distinct);

    enum class Shown { emptyLibrary, message, list };

    ContentList(AppModel& model, OpenChat openChat, QWidget* parent = nullptr);
    ~ContentList() override;

    // Redraws from the model now, the whole list included (normally it happens once per event-loop
    // turn after a change, and a long list comes in over several turns).
    void refresh();
    // True while the fresh list is still being made over several turns (the rows shown are the
    // previous ones meanwhile).
    bool listPending() const { return lister_ != nullptr || preparing_; }
    // How many tabs of the library a turn of the event loop goes over while listing (tests make it small).
    void setListSlice(std::size_t tabs);
    // How many rows of a fresh list a turn lays out before the list is swapped in.
    void setPrepareSlice(std::size_t rows);

    // What is on screen, for tests and the window.
    Shown shown() const;
    Titles headerTitles() const;
    QString messageText() const;
    bool askButtonShown() const;
    QString reopenButtonText() const; // empty while the button is hidden
    bool noticeShown() const;
    QString noticeText() const;
    // The line of a failed save of the library; empty while the last save succeeded.
    QString saveErrorText() const;

    HeaderTitles* titlesView() const { return headerTitles_; }
    PetrolButton* askButton() const { return askButton_; }
    PetrolButton* reopenButton() const { return reopenButton_; }
    LinkButton* noticeOkButton() const { return noticeOk_; }
    QWidget* noticeBanner() const { return notice_; }
    QLabel* noticeLabel() const { return noticeLabel_; }
    PetrolButton* demoButton() const { return demoButton_; }
    TabListView* listView() const { return listView_; }
    TabListModel* listModel() const { return listModel_; }
    TabRow* rowDelegate() const { return row_; }

    // Opens the context menu of a listed row at `globalPos`, and returns without waiting for it; the
    // menu deletes itself when closed.
    void showRowMenu(int row, QPoint globalPos);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    // The constructor's steps, top to bottom.
    void buildHeader(QVBoxLayout* column);
    void buildBanners(QVBoxLayout* column);
    void buildPages(QVBoxLayout* column);
    void buildList();
    void connectModel();
    // The titles, with the number of windows of the rows asked for only where a title shows it.
    static Titles titles(const AppModel& model, std::size_t distinct, const std::function<std::size_t()>& windowsOfRows);
    // How many windows the listed rows come from.
    std::size_t listedWindows();
    void listChanged();
    void libraryChanged();
    // Takes the rows of tabs the model's own edits deleted out of the list shown, when nothing else
    // changed since it was made; false when the list has to be made anew.
    bool dropRemovedRows();
    void update(bool wholeList);
    // Brings the rows up to date with the model, all at once or a slice of the work; false while the
    // fresh list is not ready yet.
    bool relist(bool wholeList);
    // Whether the list shown is the one for this search or selection (its rows may be out of date).
    bool isListed(bool search, const SidebarSelection& selection) const;
    // The steps of relist: the search results, or the selection's tabs (a slice of the work at a
    // time unless `wholeList`), into `held`; false while they are not ready to be swapped in.
    bool takeSearchRows(bool wholeList, bool sameList, TabList& held);
    bool takeListedRows(bool wholeList, bool sameList, const SidebarSelection& selection, TabList& held,
                        std::vector<Hint>& hints);
    // Puts the rows into the list, keeping the tab at the top where it was on the same list.
    void showRows(TabList held, std::vector<Hint> hints, bool sameList, bool search, const SidebarSelection& selection);
    // Lays out the rows of the fresh list that come into view once it is swapped in (from `topRow`,
    // and the first rows the list measures whatever it shows), at the width they are shown at, at
    // most `prepareSlice_` of them: true on a turn that found all of them laid out, which then swaps the
    // list in (laying out none).
    bool prepareRows(std::size_t rows, const std::function<const SavedTab&(std::size_t)>& tabAt,
                     const std::vector<Hint>& hints, std::size_t topRow);
    // Where the tab at the top of the list shown stands in the fresh list (`rows` long), to stay there.
    std::size_t topRowIn(std::size_t rows, const std::function<const SavedTab&(std::size_t)>& tabAt,
                         const std::vector<Hint>& hints) const;
    void swapIn(std::vector<const SavedTab*> searchRows, TabList held, std::vector<Hint> hints);

    AppModel& model_;
    OpenChat openChat_;
    CoalescedRefresh refreshLater_{this, [this] { update(false); }};
    // The list in the making and the library value (its change count) it goes over.
    std::unique_ptr<TabLister> lister_;
    std::uint64_t listerChange_ = 0;
    // About 1 ms of work on an idle machine; several times that on a busy one, or while the tabs just
    // read from the file are not in the processor's caches yet.
    std::size_t listSlice_ = 4'000;
    // Laying out a row and drawing it off screen take one to two milliseconds once the fonts are loaded,
    // and several times that for the first rows after the start (loading them).
    std::size_t prepareSlice_ = 2;
    // The rows of the fresh list are being laid out, over several turns, before it is swapped in.
    bool preparing_ = false;
    bool listDirty_ = true;
    // Since the list was made, the only changes were deletions of these listed tabs (a deletion does
    // not reorder the other rows), so the rows can lose them instead of the library being listed again.
    bool onlyRemovals_ = false;
    std::vector<Uuid> removed_;
    // The library value (its change count) the rows were listed from, when they are the library's.
    std::uint64_t listedVersion_ = 0;
    // The list shown before a search, kept while the search's results are shown: clearing the search
    // over an unchanged library brings it back rather than listing the library anew.
    struct BeforeSearch {
        TabList held;
        std::vector<Hint> hints;
        std::uint64_t version = 0;
        SidebarSelection selection;
    };
    std::optional<BeforeSearch> beforeSearch_;
    // What the list showed last, to stay at the same tab when only the library changed.
    bool listedSearch_ = false;
    std::string listedQuery_;
    int listedSelectionKind_ = -1;
    Uuid listedSelectionId_{};
    std::optional<Uuid> topTabId_;
    std::optional<Uuid> topHintId_; // in the hints list, which of the tab's rows it was
    // What the header's titles were made from last.
    struct TitlesMade {
        std::uint64_t list = 0;
        std::string query;
        SidebarSelection selection;
        std::uint64_t library = 0;
        friend bool operator==(const TitlesMade& a, const TitlesMade& b) {
            return a.list == b.list && a.query == b.query && a.selection == b.selection &&
                   a.selection.id == b.selection.id && a.library == b.library;
        }
    };
    std::uint64_t listGeneration_ = 0;
    // The listed rows per window, for the list of that generation: deleted rows are taken out of it
    // rather than every row of a long topic counted again.
    struct WindowTally {
        std::uint64_t generation = ~std::uint64_t{0};
        // Each window with its number of rows, in the order of the windows' ids: one sort of a flat
        // array when counted anew, which is several times quicker than a hash table's node per window.
        std::vector<std::pair<Uuid, std::size_t>> rows;
    };
    WindowTally windowTally_;
    std::optional<TitlesMade> titlesMade_;

    HeaderTitles* headerTitles_ = nullptr;
    PetrolButton* askButton_ = nullptr;
    PetrolButton* reopenButton_ = nullptr;
    QWidget* notice_ = nullptr;
    QLabel* noticeLabel_ = nullptr;
    LinkButton* noticeOk_ = nullptr;
    QWidget* saveError_ = nullptr;
    QLabel* saveErrorLabel_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QWidget* emptyLibrary_ = nullptr;
    PetrolButton* demoButton_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyText_ = nullptr;
    QWidget* messagePage_ = nullptr;
    QLabel* message_ = nullptr;
    TabListModel* listModel_ = nullptr;
    TabRow* row_ = nullptr;
    TabListView* listView_ = nullptr;
};

} // namespace kobalind::app
