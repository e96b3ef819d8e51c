/*
 * Creates one QAction per Item, parented to the MainMenu, and wires each to a ShellCommands call,
 * an application-wide Qt call, or an editing slot of the focused widget. createMenuBar arranges
 * these same shared actions into five menus, so every bar it makes shares their shortcuts and
 * checked state. The window menu is rebuilt from the visible main windows each time it is about to
 * show. commands_ is a reference, so the ShellCommands object must outlive the menu.
 */
#include "MainMenu.h"

#include "AppDialogs.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>

namespace kobalind::app {

namespace {

// The editing commands go to the focused widget when it offers them (line and text edits do).
void sendToFocus(const char* slot) {
    // For "copy", the lookup is "copy()" in the focused widget's meta-object. The slot is invoked
    // only if it exists, so widgets without it ignore the command.
    if (QWidget* focus = QApplication::focusWidget()) {
        const QByteArray signature = QByteArray(slot) + "()";
        if (focus->metaObject()->indexOfMethod(signature.constData()) >= 0)
            QMetaObject::invokeMethod(focus, slot);
    }
}

// Null when no window of the app is active. The about box then has no parent.
QWidget* activeAppWindow() { return QApplication::activeWindow(); }

} // namespace

MainMenu::MainMenu(ShellCommands& commands, QObject* parent) : QObject(parent), commands_(commands) {
    // Connects with this as context, so the connections end with the MainMenu. The handler may be
    // a lambda or a member pointer, as the hide action shows.
    const auto on = [this](Item item, auto handler) { connect(action(item), &QAction::triggered, this, handler); };

    // Every item is made here before the connections below look it up through action().
    make(Item::about, QStringLiteral("Über Kobalind"));
    make(Item::settings, QStringLiteral("Einstellungen …"), QStringLiteral("Ctrl+,"));
    make(Item::hide, QStringLiteral("Kobalind ausblenden"), QStringLiteral("Ctrl+H"));
    make(Item::quit, QStringLiteral("Kobalind beenden"), QStringLiteral("Ctrl+Q"));
    make(Item::library, QStringLiteral("Bibliothek"), QStringLiteral("Ctrl+1"));
    make(Item::chat, QStringLiteral("Frag deine Tabs"), QStringLiteral("Ctrl+2"));
    make(Item::context, QStringLiteral("Mein Kontext"), QStringLiteral("Ctrl+3"));
    make(Item::regroup, QStringLiteral("Themen neu bilden"));
    make(Item::findHints, QStringLiteral("Hinweise jetzt suchen"));
    make(Item::close, QStringLiteral("Fenster schliessen"), QStringLiteral("Ctrl+W"));
    make(Item::undo, QStringLiteral("Widerrufen"), QStringLiteral("Ctrl+Z"));
    make(Item::redo, QStringLiteral("Wiederholen"), QStringLiteral("Ctrl+Shift+Z"));
    make(Item::cut, QStringLiteral("Ausschneiden"), QStringLiteral("Ctrl+X"));
    make(Item::copy, QStringLiteral("Kopieren"), QStringLiteral("Ctrl+C"));
    make(Item::paste, QStringLiteral("Einsetzen"), QStringLiteral("Ctrl+V"));
    make(Item::selectAll, QStringLiteral("Alles auswählen"), QStringLiteral("Ctrl+A"));
    make(Item::minimize, QStringLiteral("Minimieren"), QStringLiteral("Ctrl+M"));
    make(Item::loadDemo, QStringLiteral("Beispiel-Daten laden"));
    make(Item::demoMode, QStringLiteral("Demo-Modus (Beispiel-Daten statt Browser)"));
    make(Item::clearLibrary, QStringLiteral("Bibliothek leeren …"));
    // Its tick is set from outside by setDemoChecked. A click both toggles it and calls
    // toggleDemo.
    action(Item::demoMode)->setCheckable(true);
    // The roles let Qt move these items to a platform's standard places. Elsewhere they stay in
    // the "Kobalind" menu.
    action(Item::about)->setMenuRole(QAction::AboutRole);
    action(Item::settings)->setMenuRole(QAction::PreferencesRole);
    action(Item::quit)->setMenuRole(QAction::QuitRole);

    // Runs modally. The returned box is a temporary that is deleted once exec returns.
    on(Item::about, [] { AppDialogs::about(activeAppWindow())->exec(); });
    on(Item::settings, [this] { commands_.openSettings(); });
    on(Item::hide, &MainMenu::hideApplication);
    on(Item::quit, [] { QCoreApplication::quit(); });
    on(Item::library, [this] { commands_.openLibrary(); });
    on(Item::chat, [this] { commands_.openChat(); });
    on(Item::context, [this] { commands_.openContext(); });
    on(Item::regroup, [this] { commands_.regroup(); });
    on(Item::findHints, [this] { commands_.findHints(); });
    // Acts on the active window only, so nothing happens while the app is inactive.
    on(Item::close, [] {
        if (QWidget* window = activeAppWindow()) window->close();
    });
    on(Item::undo, [] { sendToFocus("undo"); });
    on(Item::redo, [] { sendToFocus("redo"); });
    on(Item::cut, [] { sendToFocus("cut"); });
    on(Item::copy, [] { sendToFocus("copy"); });
    on(Item::paste, [] { sendToFocus("paste"); });
    on(Item::selectAll, [] { sendToFocus("selectAll"); });
    on(Item::minimize, [] {
        if (QWidget* window = activeAppWindow()) window->showMinimized();
    });
    on(Item::loadDemo, [this] { commands_.loadDemo(); });
    on(Item::demoMode, [this] { commands_.toggleDemo(); });
    on(Item::clearLibrary, [this] { commands_.clearLibrary(); });
}

// With an empty shortcut, the action has none. Actions are children of the MainMenu, so they
// outlive any menu bar built from them.
QAction* MainMenu::make(Item item, const QString& title, const QString& shortcut) {
    auto* action = new QAction(title, this);
    if (!shortcut.isEmpty()) action->setShortcut(QKeySequence(shortcut));
    actions_[item] = action;
    return action;
}

// setChecked does not emit triggered, so setting the tick here does not call toggleDemo back.
void MainMenu::setDemoChecked(bool on) { action(Item::demoMode)->setChecked(on); }

// Hides every visible top-level window except the tray's. Hidden windows come back only when
// something shows them again.
void MainMenu::hideApplication() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->isWindow() && !isTrayWindow(*widget)) widget->hide();
    }
}

// On X11 the tray icon is a small top-level window of the app that the panel embeds (the XEmbed
// tray protocol); hiding it would take the moon out of the panel, and nothing maps it again.
bool MainMenu::isTrayWindow(const QWidget& widget) { return widget.inherits("QSystemTrayIconSys"); }

// The parent owns the bar. The actions stay owned by the MainMenu and may appear in several bars
// at once.
QMenuBar* MainMenu::createMenuBar(QWidget* parent) {
    auto* bar = new QMenuBar(parent);
    // The application menu has no title of its own elsewhere; a menu bar on Linux needs one.
    QMenu* app = bar->addMenu(QStringLiteral("Kobalind"));
    app->addAction(action(Item::about));
    app->addSeparator();
    app->addAction(action(Item::settings));
    app->addSeparator();
    app->addAction(action(Item::hide));
    app->addSeparator();
    app->addAction(action(Item::quit));

    QMenu* file = bar->addMenu(QStringLiteral("Datei"));
    file->addAction(action(Item::library));
    file->addAction(action(Item::chat));
    file->addAction(action(Item::context));
    file->addSeparator();
    file->addAction(action(Item::regroup));
    file->addAction(action(Item::findHints));
    file->addSeparator();
    file->addAction(action(Item::close));

    QMenu* edit = bar->addMenu(QStringLiteral("Bearbeiten"));
    edit->addAction(action(Item::undo));
    edit->addAction(action(Item::redo));
    edit->addSeparator();
    edit->addAction(action(Item::cut));
    edit->addAction(action(Item::copy));
    edit->addAction(action(Item::paste));
    edit->addAction(action(Item::selectAll));

    QMenu* windows = bar->addMenu(QStringLiteral("Fenster"));
    windows->setObjectName(QStringLiteral("windowMenu"));
    // Filled once now so the menu has entries before its first showing, then refilled on each
    // aboutToShow.
    fillWindowMenu(windows);
    connect(windows, &QMenu::aboutToShow, this, [this, windows] { fillWindowMenu(windows); });

    QMenu* help = bar->addMenu(QStringLiteral("Hilfe"));
    help->addAction(action(Item::loadDemo));
    help->addAction(action(Item::demoMode));
    help->addSeparator();
    help->addAction(action(Item::clearLibrary));
    return bar;
}

// "Minimieren", then the app's open windows, the active one checked.
void MainMenu::fillWindowMenu(QMenu* menu) {
    // Removes everything but "Minimieren". Separators and window entries from earlier fills are
    // children of the menu and get deleted. Shared actions are only removed.
    for (QAction* old : menu->actions()) {
        if (old != action(Item::minimize)) {
            menu->removeAction(old);
            if (old->parent() == menu) old->deleteLater();
        }
    }
    // "Minimieren" is added on the first fill only. Later fills keep it as the first entry.
    if (menu->actions().isEmpty()) menu->addAction(action(Item::minimize));
    bool separated = false;
    // Only visible QMainWindows get an entry. Dialogs and the tray window are skipped, and the
    // separator appears only when at least one entry follows.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* window = qobject_cast<QMainWindow*>(widget);
        if (!window || !window->isVisible()) continue;
        if (!separated) {
            menu->addSeparator()->setParent(menu);
            separated = true;
        }
        QAction* entry = menu->addAction(window->windowTitle());
        entry->setCheckable(true);
        entry->setChecked(window == QApplication::activeWindow());
        // If the window is destroyed before its entry is clicked, the QPointer becomes null and
        // the click does nothing.
        QPointer<QMainWindow> target(window);
        connect(entry, &QAction::triggered, menu, [target] {
            if (!target) return;
            // A minimized window is restored first, because raising it alone would leave it
            // minimized.
            if (target->isMinimized()) target->showNormal();
            target->raise();
            target->activateWindow();
        });
    }
}

} // namespace kobalind::app
