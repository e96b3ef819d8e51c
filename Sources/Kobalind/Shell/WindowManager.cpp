/*
 * Builds the app's windows on demand and keeps each window's frame in the settings. AppWindow
 * writes its geometry under its autosave name, waiting on a single-shot timer while moves and
 * resizes keep coming, and writes at once when the program hides it. WindowManager::create gets
 * the hosted view from Views and wraps it in an AppWindow. It lets decorate add the menu bar,
 * sizes the window from shape(), then restores the stored frame or centres the window. windows_
 * maps keys to windows, and order_ keeps them in creation order for saveFrames and for deletion.
 */
#include "WindowManager.h"

#include <Kobalind/Model/AppModel.h>

#include <QHideEvent>

#include <QApplication>
#include <QLayout>
#include <QMenuBar>
#include <QScreen>
#include <QSettings>
#include <QTimer>

namespace kobalind::app {

// ---- AppWindow ----

AppWindow::AppWindow(QString autosaveName, QSettings& settings)
    : autosaveName_(std::move(autosaveName)), settings_(settings), saveSoon_(new QTimer(this)) {
    // Moves and resizes come in bursts while the user drags; one write after the burst is enough.
    saveSoon_->setSingleShot(true);
    // Each move or resize restarts the 300 ms wait, so only the last event of a burst leads to a
    // write.
    saveSoon_->setInterval(300);
    connect(saveSoon_, &QTimer::timeout, this, &AppWindow::saveFrame);
}

bool AppWindow::restoreFrame() {
    const QByteArray frame = settings_.value(autosaveName_).toByteArray();
    // An empty value means nothing is stored, and restoreGeometry fails on data it cannot read.
    // Either way the caller sizes and centres the window itself.
    return !frame.isEmpty() && restoreGeometry(frame);
}

void AppWindow::saveFrame() {
    // Stopped so that a pending timed write does not repeat this one.
    saveSoon_->stop();
    settings_.setValue(autosaveName_, saveGeometry());
}

void AppWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // Only while visible: the resizes create makes before the first show do not store a frame.
    if (isVisible()) saveSoon_->start();
}

void AppWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    if (isVisible()) saveSoon_->start();
}

void AppWindow::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    // Only hides the program asks for, such as close or hide(), save here; a spontaneous hide from
    // the window system does not.
    if (!event->spontaneous()) saveFrame();
}

// ---- WindowManager ----

WindowManager::WindowShape WindowManager::shape(Key key) {
    switch (key) {
    case Key::library:
        return {QStringLiteral("Kobalind · Bibliothek"), QStringLiteral("Kobalind.library"), QSize(1180, 720),
                QSize(1040, 640)};
    case Key::chat:
        return {QStringLiteral("Kobalind · Frag deine Tabs"), QStringLiteral("Kobalind.chat"), QSize(820, 680),
                QSize(720, 560)};
    case Key::context:
        return {QStringLiteral("Mein Kontext"), QStringLiteral("Kobalind.context"), std::nullopt, std::nullopt};
    case Key::settings:
        return {QStringLiteral("Kobalind · Einstellungen"), QStringLiteral("Kobalind.settings"), std::nullopt,
                std::nullopt};
    }
    // Reached only with a value outside the enum, and gives an empty shape.
    return {};
}

QString WindowManager::keyName(Key key) {
    switch (key) {
    case Key::library: return QStringLiteral("library");
    case Key::chat: return QStringLiteral("chat");
    case Key::context: return QStringLiteral("context");
    case Key::settings: return QStringLiteral("settings");
    }
    return {};
}

WindowManager::WindowManager(AppModel& model, Views views, QSettings& settings, QObject* parent)
    : QObject(parent), model_(model), views_(std::move(views)), settings_(settings) {}

// The windows are made without a Qt parent, so the manager deletes them itself.
WindowManager::~WindowManager() { qDeleteAll(order_); }

AppWindow* WindowManager::window(Key key) const {
    const auto it = windows_.find(key);
    return it == windows_.end() ? nullptr : it->second;
}

QList<AppWindow*> WindowManager::windows() const { return order_; }

void WindowManager::saveFrames() {
    for (AppWindow* window : order_) window->saveFrame();
}

AppWindow* WindowManager::create(Key key) {
    const WindowShape s = shape(key);
    QWidget* view = nullptr;
    switch (key) {
    case Key::library: {
        // The view may call this after the manager is gone; the QPointer then turns the call into
        // nothing.
        QPointer<WindowManager> self(this);
        view = views_.library(model_, [self](const QString& question) {
            if (self) self->showChat(question);
        });
        break;
    }
    case Key::chat: view = views_.chat(model_); break;
    case Key::context: view = views_.context(model_); break;
    case Key::settings: view = views_.settings(model_); break;
    }

    auto* window = new AppWindow(s.autosaveName, settings_);
    window->setObjectName(keyName(key) + QStringLiteral("Window"));
    window->setWindowTitle(s.title);
    window->setCentralWidget(view);
    // decorate runs before sizing so that the menu bar exists and its height can be added below.
    if (decorate) decorate(*window);
    // Content sizes leave out the menu bar: a 720-high library content with a 24-pixel bar gives a
    // 744-high window.
    const int menuHeight = window->menuWidget() ? window->menuWidget()->sizeHint().height() : 0;
    if (s.contentSize) {
        if (s.minimumContentSize) view->setMinimumSize(*s.minimumContentSize);
        window->resize(s.contentSize->width(), s.contentSize->height() + menuHeight);
    } else {
        // Not resizable: the window follows its view's size.
        window->layout()->setSizeConstraint(QLayout::SetFixedSize);
        window->setWindowFlag(Qt::WindowMaximizeButtonHint, false);
        window->adjustSize();
    }
    if (!window->restoreFrame()) {
        window->adjustSize();
        if (s.contentSize) window->resize(s.contentSize->width(), s.contentSize->height() + menuHeight);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = window->frameGeometry();
            // Centres the outer frame, title bar included, in the part of the primary screen that
            // panels leave free. Without a screen the window stays where it is.
            frame.moveCenter(screen->availableGeometry().center());
            window->move(frame.topLeft());
        }
    }
    // Registered before the signal, so a slot connected to windowCreated already finds the window
    // through window() and windows().
    windows_[key] = window;
    order_.append(window);
    emit windowCreated(window);
    return window;
}

AppWindow& WindowManager::prepare(Key key) {
    AppWindow* window = this->window(key);
    // A key's window is created at most once; later calls return the same window.
    return window ? *window : *create(key);
}

void WindowManager::show(Key key) {
    AppWindow* window = &prepare(key);
    // showNormal brings back a minimized window; show() alone would leave it minimized.
    if (window->isMinimized()) window->showNormal();
    else window->show();
    window->raise();
    window->activateWindow();
}

void WindowManager::showLibrary() { show(Key::library); }

void WindowManager::showChat(const std::optional<QString>& question) {
    show(Key::chat);
    // Asked after show, so the chat view already exists. An empty string asks nothing.
    if (question && !question->isEmpty()) model_.ask(question->toStdString());
}

void WindowManager::showContext() { show(Key::context); }

void WindowManager::showSettings() { show(Key::settings); }

} // namespace kobalind::app
