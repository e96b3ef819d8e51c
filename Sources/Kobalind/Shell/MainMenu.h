#pragma once
// The app's main menu. Linux has no single menu bar for an application, so every window gets its own
// QMenuBar built from one shared set of QActions: a shortcut, a check mark or an enabled state is the
// same in every window. The application's own commands go to ShellCommands; the editing and window
// commands go to the widget that has the keyboard focus or to the active window.

#include <QObject>
#include <QString>

#include <map>

class QAction;
class QMenu;
class QMenuBar;
class QWidget;

namespace kobalind::app {

// The commands the menus and the tray's menu call; the application delegate carries them out.
class ShellCommands {
  public:
    virtual ~ShellCommands() = default;
    virtual void openLibrary() = 0;
    virtual void openChat() = 0;
    virtual void openContext() = 0;
    virtual void openSettings() = 0;
    virtual void loadDemo() = 0;
    virtual void toggleDemo() = 0;
    virtual void regroup() = 0;
    virtual void findHints() = 0;
    virtual void clearLibrary() = 0;
};

class MainMenu : public QObject {
    Q_OBJECT
  public:
    enum class Item {
        about, settings, hide, quit,                      // application menu
        library, chat, context, regroup, findHints, close, // "Datei"
        undo, redo, cut, copy, paste, selectAll,           // "Bearbeiten"
        minimize,                                          // "Fenster"
        loadDemo, demoMode, clearLibrary,                  // "Hilfe"
    };

    explicit MainMenu(ShellCommands& commands, QObject* parent = nullptr);

    // A new menu bar with the five menus, in order; owned by `parent` (the window).
    QMenuBar* createMenuBar(QWidget* parent);
    QAction* action(Item item) const { return actions_.at(item); }
    // Sets the check mark of "Demo-Modus (Beispiel-Daten statt Browser)".
    void setDemoChecked(bool on);

    // The window commands, applied to the active window of the app. Hiding hides the app's own
    // windows, never the tray icon's.
    static void hideApplication();
    static bool isTrayWindow(const QWidget& widget);

  private:
    QAction* make(Item item, const QString& title, const QString& shortcut = {});
    void fillWindowMenu(QMenu* menu);

    ShellCommands& commands_;
    std::map<Item, QAction*> actions_;
};

} // namespace kobalind::app
