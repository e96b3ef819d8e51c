#pragma once
// The running application. launch() builds it in a fixed order over a few turns of the event loop
// (library, embedder, model, window manager, main menu, the library window, tray item, notifications,
// change debounce, timer), counts the browser's tabs once and sets the tray's title; `launched` says
// when it is done. Afterwards it keeps the tray's title in
// step with the model (one update 200 ms after a burst of changes), runs the periodic checks every
// 30 s and reloads the library when the app becomes active. Closing the last window leaves the app
// running in the tray. The delegate carries out the commands of the menus and the tray.

#include "MainMenu.h"
#include "TrayItem.h"
#include "WindowManager.h"

#include <KobalindCore/System/CoreEnvironment.h>

#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QSettings;

namespace kobalind {
class Embedder;
class Library;
class NotificationCenter;
} // namespace kobalind

namespace kobalind::app {

class AppModel;
class NotificationResponder;

class AppDelegate : public QObject, public ShellCommands {
    Q_OBJECT
  public:
    static constexpr int debounceMs = 200;
    static constexpr int tickMs = 30'000;

    // How launch makes each piece. Empty members get the real ones; tests hand in their own.
    struct Parts {
        std::function<std::shared_ptr<Library>()> library;
        std::function<std::shared_ptr<Embedder>()> embedder;
        std::function<std::unique_ptr<AppModel>(std::shared_ptr<Library>, std::shared_ptr<Embedder>)> model;
        WindowManager::Views views;
        TrayItem::PopoverContent popover;
        // The desktop's notification centre, already handed to the core; none when unusable.
        std::function<std::shared_ptr<NotificationCenter>()> notifications;
        QSettings* settings = nullptr; // window frames; default: the app's own settings
        // Told the name of each launch step as it begins (tests check the order).
        std::function<void(std::string_view)> onStep;
        // The environment the program started in; default: the process's environment at launch.
        std::optional<CoreEnvironment> environment;
    };

    explicit AppDelegate(Parts parts, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Starts the launch: its first stage now, the others on the next turns of the event loop.
    void launch();
    // Runs the stages still waiting at once (for callers that cannot wait for the event loop).
    void finishLaunch();
    bool isLaunched() const { return nextStage_ == stages_.size(); }

    // Life-cycle events.
    void reopen();          // a second start or the desktop asks for the app: the library window
    void becameActive();    // reload the library when the file changed meanwhile
    // At quit, when the library's last save failed: tries once more, and when that fails too keeps a
    // copy and says so (standard error and a desktop notification).
    void saveLibraryBeforeQuit();
    void tick();            // the 30-second checks
    // The session ends (a signal, the session manager, a quit command): a running sleep run is
    // stopped as its cancel does, and the library's last change is written before this returns.
    void endSession();
    void updateStatusTitle();

    // Commands of the menus and the tray.
    void openLibrary() override;
    void openChat() override;
    void openContext() override;
    void openSettings() override;
    void loadDemo() override;
    void toggleDemo() override;
    void regroup() override;
    void findHints() override;
    void clearLibrary() override;

    AppModel* model() const { return model_.get(); }
    WindowManager* windows() const { return windows_.get(); }
    MainMenu* mainMenu() const { return mainMenu_.get(); }
    TrayItem* tray() const { return tray_.get(); }
    NotificationResponder* responder() const { return responder_.get(); }
    QTimer& timer() { return timer_; }
    QTimer& debounce() { return debounce_; }

    // The explanation in the emptying confirmation (see AppDialogs::clearTitle); it names the browser
    // in use ("" for none).
    static QString clearText(const std::string& browser);

  signals:
    void launched();

  private:
    static constexpr std::size_t launchStages = 7;
    void runNextStage();
    // The launch's stages, in order.
    void startLibrary();
    void buildModel();
    void makeLibraryWindow();
    void openLibraryWindow();
    void buildStatusItem();
    void buildPopover();
    void startChecks();

    void step(std::string_view name);
    void updateDemoMenu();

    Parts parts_;
    std::unique_ptr<QSettings> ownSettings_;
    std::shared_ptr<Library> library_;
    std::shared_ptr<Embedder> embedder_;
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<WindowManager> windows_;
    std::unique_ptr<MainMenu> mainMenu_;
    std::unique_ptr<TrayItem> tray_;
    std::shared_ptr<NotificationCenter> notifications_;
    std::unique_ptr<NotificationResponder> responder_;
    std::unique_ptr<class SessionEnd> sessionEnd_;
    QTimer debounce_;
    QTimer timer_;
    static const std::array<void (AppDelegate::*)(), launchStages> stages_;
    std::size_t nextStage_ = 0;
};

} // namespace kobalind::app
