#pragma once
// The app's one state-and-action object. Lives on the main thread, uses QtCore only (no widgets), so
// it runs headless in tests. Every published property has its own notify signal; `changed()` fires
// for every property change and for every change of the library, so a view that redraws whole only
// needs that one signal (coalesce it: at most one refresh per turn of the event loop).
//
// Work that leaves the main thread (search, grouping, browser calls, downloads, summaries, chat)
// runs on a pool and comes back through the event loop; a generation number per kind of work drops
// results that a newer request has made stale. No operation throws into the caller.

#include "AppEnvironment.h"
#include "ChatMessage.h"
#include "SidebarSelection.h"

#include <KobalindCore/Store/Library.h>
#include <KobalindCore/UseCases/Chat.h>
#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/Platform/BrowserLink.h>
#include <KobalindCore/UseCases/BrowserBridge.h>
#include <KobalindCore/Values/Models.h>
#include <KobalindCore/Values/SleepTypes.h>

#include <QObject>
#include <QSettings>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind::app {

class LoginItem;
class TabLister;

class AppModel final : public QObject {
    Q_OBJECT
  public:
    AppModel(std::shared_ptr<Library> library, std::shared_ptr<Embedder> embedder, AppEnvironment env = {},
             QObject* parent = nullptr);
    ~AppModel() override;

    // What the app hands every Library it makes as `post`: the results of its background saves
    // (lastError, a merge with another program's changes) then arrive through the main thread's event
    // loop without anyone polling. Needs the QCoreApplication to exist when a save finishes.
    static Library::Post libraryPost();

    // Constants.
    Library& library() const { return *library_; }
    // True while the library's file is still being read (a library made with Library::Load::
    // inBackground): library().data() is empty meanwhile. Work over the whole library (sleep runs,
    // demo data, regrouping, emptying, hint searches) asked for meanwhile starts once it is there.
    bool libraryLoading() const { return !library_->isLoaded(); }
    const std::shared_ptr<Embedder>& embedder() const { return embedder_; }
    BrowserBridge& bridge() const { return *bridge_; }
    Date now() const;

    // Published state.
    const SidebarSelection& selection() const { return selection_; }
    void setSelection(const SidebarSelection& selection);
    const std::string& query() const { return query_; }
    void setQuery(const std::string& query); // every set (re)schedules the search
    const std::vector<SavedTab>& searchResults() const { return searchResults_; }
    const std::optional<SavedTab>& detailTab() const { return detailTab_; }
    void setDetailTab(const std::optional<SavedTab>& tab);
    const SleepStage& sleepStage() const { return sleepStage_; }
    void setSleepStage(const SleepStage& stage);
    const SleepOptions& options() const { return options_; }
    void setOptions(const SleepOptions& options); // stores the setting, also when unchanged
    // The link to the browser as one value: which browser answers, what is missing while none does,
    // the last count and when it was taken, and further browsers that answer but are left alone.
    // Everything the popover says of the browser is read from it; the accessors below are its parts.
    const browserlink::LinkState& link() const { return link_; }
    bool browserConnected() const { return link_.connected; }
    void setBrowserConnected(bool connected);
    std::optional<int> liveTabs() const;
    std::optional<int> liveWindows() const;
    // What is wrong with the link: what is missing and the step that mends it, or why the last ask
    // failed; none.
    std::optional<std::string> browserMessage() const { return link_.message(); }
    // The name of the browser in use ("Chromium", "Firefox") as its host answered the last ask;
    // "" while none answered. Texts about that browser name it; without a name they say "Browser".
    const std::string& browserName() const { return link_.browser; }
    // The browser the current (or last) sleep run reads and closes, once its reading step has read
    // the tabs; "" before that and in a demo run. The run's labels name it and no other.
    const std::string& sleepBrowser() const { return sleepBrowser_; }
    // The action that opens a saved tab: "In Chromium öffnen" while that browser answers through its
    // extension (opening goes there), else "Im Browser öffnen" (the desktop's default browser).
    std::string openInBrowserText() const;
    bool demoMode() const { return demoMode_; }
    void setDemoMode(bool on);
    const std::vector<ChatMessage>& chat() const { return chat_; }
    void setChat(std::vector<ChatMessage> chat); // the screenshot mode fills a transcript
    bool chatBusy() const { return chatBusy_; }
    const std::optional<std::string>& notice() const { return notice_; }
    // Whether the notice reports something that failed ("Nicht geöffnet: …"), which the views show
    // in the look of a problem rather than in the green of news.
    bool noticeIsProblem() const { return noticeIsProblem_; }
    // Why the library file could not be read (so the library stands empty in its place) and where a
    // broken file's bytes are kept; none when it was read. Each new one also becomes the notice
    // "Bibliothek nicht lesbar: …", the launch's first one included.
    std::optional<std::string> libraryProblem() const;
    void setNotice(const std::optional<std::string>& notice); // news; none clears it
    // Clears the notice once what it reports no longer holds: the reminder it confirms has come or
    // was moved or removed, the new hints it counts were dealt with (its number follows them). Each
    // change of the library checks that by itself; the passing time is checked here (every tick).
    void dropStaleNotice();
    bool aiAvailable() const { return aiAvailable_; }
    // What the views show of the core, so that they need no core services of their own: the state of
    // the language model as one German line (asked anew at each call), the tabs and windows of the
    // demo browser snapshot, and the configuration block for desktop AI clients for a tool's path.
    std::string aiStatusLine() const;
    struct OpenCounts {
        std::int64_t tabs = 0;
        std::int64_t windows = 0;
    };
    static OpenCounts demoSnapshotCounts();
    static std::string mcpConfigBlock(std::string_view cliPath);
    bool launchAtLogin() const { return launchAtLogin_; }

    // What the views show of the library, so that none of them reads the library itself. Counts are
    // kept up to date from what each change touched (the model's own edits name their tabs; any other
    // change is counted anew), so a redraw costs the same at any size of library.
    struct LibraryCounts {
        std::int64_t tabs = 0;
        std::int64_t reminders = 0; // tabs with a reminder date, past or future
        std::int64_t notes = 0;     // tabs whose note is not empty (a note of blanks counts)
        std::int64_t openHints = 0; // hints not dismissed
        std::int64_t demoTabs = 0;  // tabs of the demo data
        friend bool operator==(const LibraryCounts&, const LibraryCounts&) = default;
    };
    const LibraryCounts& libraryCounts() const;
    // Reminders that fall on today's calendar day (local time zone) or lie before now().
    std::int64_t remindersToday() const;
    // The reminders due at `at` (at or before it) and the first one after it, from the same counts.
    struct DueReminders {
        std::int64_t due = 0;
        std::optional<Date> next;
        friend bool operator==(const DueReminders&, const DueReminders&) = default;
    };
    DueReminders dueReminders(Date at) const;
    // What the library change last announced (libraryChanged) did to tabs, when it was the model's own
    // edit: the tabs it named (it touched no others) and which of them are gone since. None for a
    // change that names nothing (a reload, a merge, a sleep run): any tab may have changed.
    struct TabChange {
        std::vector<Uuid> touched;
        std::vector<Uuid> removed;
    };
    const std::optional<TabChange>& lastTabChange() const;
    const std::vector<Topic>& topics() const { return library_->data().topics; }
    bool topicsByAI() const { return library_->data().topicsByAI; }
    const std::vector<SavedWindow>& windows() const { return library_->data().windows; }
    const Topic* topic(const Uuid& id) const;         // the first topic with that id, or nullptr
    const SavedWindow* window(const Uuid& id) const;  // the first saved window with that id, or nullptr
    const SavedTab* savedTab(const Uuid& id) const { return library_->data().tab(id); }
    const SavedWindow* windowOf(const SavedTab& tab) const { return library_->data().windowOf(tab); }
    const Topic* topicOf(const SavedTab& tab) const { return library_->data().topicOf(tab); }
    const UserContext& context() const { return library_->data().context; }
    std::filesystem::path libraryFile() const { return library_->store().fileURL(); }
    // "Speichern fehlgeschlagen: …" while the last save failed.
    const std::optional<std::string>& librarySaveError() const { return library_->lastError(); }
    // Equal numbers mean an unchanged library.
    std::uint64_t libraryVersion() const { return library_->changeCount(); }
    // A lister of the selection's tabs over the library as it is now, for a view that spreads the pass
    // over several turns (it reads the library until it is done: start a new one after a change), and
    // the listed tabs held shared with the library.
    std::unique_ptr<TabLister> lister(const SidebarSelection& selection) const;
    TabList sharedTabs(const std::vector<std::size_t>& positions) const;

    // Tab lists and search.
    std::vector<SavedTab> tabs(const SidebarSelection& selection) const;
    std::vector<SavedTab> visibleTabs() const;
    // The same lists without copying the tabs, for long lists: pointers into the library's data (or
    // into searchResults), valid until the next libraryChanged() (or searchResultsChanged()).
    std::vector<const SavedTab*> tabRefs(const SidebarSelection& selection) const;
    std::vector<const SavedTab*> visibleTabRefs() const;
    std::optional<Hint> hint(const SavedTab& tab) const;
    // The hint of each row of the hints list: the open hints whose tab exists, in the order of
    // tabs(hints). A tab with two open hints has two rows, each with its own hint; use this, not
    // hint(tab), for the rows of that list.
    std::vector<Hint> hintRows() const;

    // Looks whether another program wrote the library's file and takes it over (Library::
    // reloadIfChangedOnDisk). After that, and after every save that merged another program's write,
    // the reminders follow the file once followReminders() was called (see ReminderSchedule).
    void reloadIfChangedOnDisk();
    // Launch calls it once it has scheduled the library's future reminders.
    void followReminders();

    // Browser connection and live count. Both return at once: the browser is asked on the model's
    // pool, and what it answers (counts, connected, browserMessage) is published when it arrives.
    void connectBrowser();
    void refreshLiveCount();

    // Sleep run.
    void sleepAllTabs();
    void cancelSleep();

    // Acting on saved tabs.
    void open(const std::vector<SavedTab>& tabs);
    void setReminder(const std::vector<SavedTab>& tabs, Date at);
    void save(const SavedTab& tab);
    void remove(const SavedTab& tab); // `delete` is a C++ keyword
    void dismissHint(const SavedTab& tab);

    // Project hints.
    void dailyHintCheck();
    // Runs one generation on the pool; the new hints are stored, the notice set and `done` told their
    // number once it ends (none when the library was emptied meanwhile).
    void generateHints(bool notify, std::function<void(int)> done = {});

    // Chat.
    void ask(const std::string& question);

    // Library upkeep, context folders, login item.
    // False while a sleep run is busy: the demo data would replace the tabs the run stores and closes.
    bool canLoadDemoData() const;
    void loadDemoData(); // does nothing while canLoadDemoData() is false
    void regroupTopics();
    void clearLibrary();
    void addContextFolder(const std::string& path);
    void removeContextFolder(const std::string& path);
    void updateContext(const std::function<void(UserContext&)>& change);
    void setLaunchAtLogin(bool on);

  signals:
    void changed(); // every property change and every library change
    void selectionChanged();
    void queryChanged();
    void searchResultsChanged();
    void detailTabChanged();
    void sleepStageChanged();
    void optionsChanged();
    void browserConnectedChanged();
    void liveCountChanged(); // liveTabs and liveWindows
    void browserMessageChanged();
    void demoModeChanged();
    void chatChanged();
    void chatBusyChanged();
    void noticeChanged();
    void launchAtLoginChanged();
    void libraryChanged(); // the library's data or lastError changed
    void libraryLoaded();  // the library's file has been read (once, after libraryChanged)

  private:
    // Publishing setters of the state that only the model's own operations change; each emits its
    // signal and changed() when the value changes.
    void setSearchResults(std::vector<SavedTab> results);
    // Publishes the link's new state: browserConnectedChanged, liveCountChanged and
    // browserMessageChanged for the parts that changed, then changed() when anything shown changed.
    void setLink(browserlink::LinkState link);
    // The count (taken now); none makes it unknown.
    void setLiveCount(std::optional<int> tabs, std::optional<int> windows);
    // What the browser last said is wrong no longer holds (a run went through, demo mode stands in).
    void clearLinkMessage();
    void setChatBusy(bool busy);
    void setProblemNotice(const std::string& notice);
    void showNotice(const std::optional<std::string>& notice, bool problem);
    void setLaunchAtLoginState(bool on);

    void saveOptions();
    // tabRefs made anew, without the memo of the last list.
    std::vector<const SavedTab*> listRefs(const SidebarSelection& selection) const;
    void scheduleSearch();
    void startSearch();
    void warmSearch();
    // Computes the vectors the library lacks on the pool, once (see TabVectors).
    void fillVectors();
    void vectorsFilled(bool whole);
    // Asks the browser on the pool whether it runs and, if so, for its counts; publishes the answer
    // as connectBrowser (connecting) or refreshLiveCount would.
    void countTabs(bool connecting);
    // Runs `work` now, or once the library is loaded.
    void whenLoaded(std::function<void()> work);
    void libraryDidLoad();

    // Filled in by the implementation; kept here so the header states what the model owns.
    std::shared_ptr<Library> library_;
    std::shared_ptr<Embedder> embedder_;
    std::shared_ptr<BrowserBridge> bridge_;
    AppEnvironment env_;

    SidebarSelection selection_;
    std::string query_;
    std::vector<SavedTab> searchResults_;
    std::optional<SavedTab> detailTab_;
    SleepStage sleepStage_ = SleepStage::idle();
    SleepOptions options_;
    browserlink::LinkState link_;
    std::string sleepBrowser_;
    bool demoMode_ = false;
    std::vector<ChatMessage> chat_;
    bool chatBusy_ = false;
    std::optional<std::string> notice_;
    bool noticeIsProblem_ = false;
    bool aiAvailable_ = false;
    bool launchAtLogin_ = false;

    struct Private;
    std::unique_ptr<Private> d_;
    friend struct AppModelProbe; // tests reach the private bookkeeping through it

};

} // namespace kobalind::app
