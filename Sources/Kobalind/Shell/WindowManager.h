#pragma once
// The app's four windows: library, chat, context and settings. Each is made on its first show, never
// destroyed (closing only hides it, so it comes back with its content as it was) and brought to the
// front on every show. Frames are kept in the settings under the window's autosave name and restored
// at the next start; a window without a stored frame opens centred.

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <functional>
#include <map>
#include <optional>

class QSettings;
class QTimer;

namespace kobalind::app {

class AppModel;

// A top-level window of the app. Remembers its frame whenever it is moved, resized or hidden.
class AppWindow : public QMainWindow {
    Q_OBJECT
  public:
    AppWindow(QString autosaveName, QSettings& settings);
    const QString& autosaveName() const { return autosaveName_; }
    // Puts the stored frame back; false when none is stored (or it cannot be read).
    bool restoreFrame();
    void saveFrame();

  protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    QString autosaveName_;
    QSettings& settings_;
    QTimer* saveSoon_;
};

class WindowManager : public QObject {
    Q_OBJECT
  public:
    enum class Key { library, chat, context, settings };

    // Makes the view hosted by each window; the library view gets the action that opens the chat with
    // a question. Tests hand in light stand-ins.
    struct Views {
        std::function<QWidget*(AppModel&, std::function<void(const QString&)> openChat)> library;
        std::function<QWidget*(AppModel&)> chat;
        std::function<QWidget*(AppModel&)> context;
        std::function<QWidget*(AppModel&)> settings;
    };

    struct WindowShape {
        QString title;
        QString autosaveName;
        std::optional<QSize> contentSize;    // none: the view's own size, and the window is not resizable
        std::optional<QSize> minimumContentSize;
    };
    static WindowShape shape(Key key);
    static QString keyName(Key key); // "library", "chat", "context", "settings"

    WindowManager(AppModel& model, Views views, QSettings& settings, QObject* parent = nullptr);
    ~WindowManager() override;

    void showLibrary();
    // Shows the chat window, then asks the question when there is one that is not empty.
    void showChat(const std::optional<QString>& question = std::nullopt);
    void showContext();
    void showSettings();
    void show(Key key);
    // Makes the window without showing it, unless it is there already (a launch spreads the work of
    // its first window over two turns of the event loop).
    AppWindow& prepare(Key key);

    // The window, or none before its first show (or prepare).
    AppWindow* window(Key key) const;
    // Every window made so far, in the order made.
    QList<AppWindow*> windows() const;
    // Stores the frames of all windows now (at quit).
    void saveFrames();

    // Called once for every new window before it is first shown (the shell installs the menu bar here).
    std::function<void(AppWindow&)> decorate;

  signals:
    void windowCreated(kobalind::app::AppWindow* window);

  private:
    AppWindow* create(Key key);

    AppModel& model_;
    Views views_;
    QSettings& settings_;
    std::map<Key, AppWindow*> windows_;
    QList<AppWindow*> order_;
};

} // namespace kobalind::app
