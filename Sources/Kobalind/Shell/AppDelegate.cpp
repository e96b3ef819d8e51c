#include "AppDelegate.h"

#include "AppDialogs.h"
#include "AppIcon.h"
#include "AppViews.h"
#include "NotificationResponder.h"
#include "SessionEnd.h"

#include <Kobalind/Model/AppModel.h>
#include <Kobalind/Services/DesktopNotificationCenter.h>
#include <Kobalind/Services/LoginItem.h>
#include <Kobalind/Services/SettingsFile.h>
#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/UseCases/Reminders.h>

#include <KobalindCore/Platform/NotificationCenter.h>

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSessionManager>
#include <QSettings>
#include <QStyleFactory>

#include <array>
#include <cstdio>

namespace kobalind::app {

AppDelegate::AppDelegate(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts)) {
    debounce_.setSingleShot(true);
    debounce_.setInterval(debounceMs);
    timer_.setInterval(tickMs);
}

AppDelegate::~AppDelegate() {
    timer_.stop();
    debounce_.stop();
    // The core must not call into a centre that goes away with the application.
    if (notifications_ && Reminders::notificationCenter() == notifications_) Reminders::setNotificationCenter(nullptr);
    if (windows_) windows_->saveFrames();
}

void AppDelegate::step(std::string_view name) {
    if (parts_.onStep) parts_.onStep(name);
}

// The launch runs in stages, one per turn of the event loop, so that the main thread never works
// long in one go: the library's read starts first (it takes seconds on the writer thread), the
// library window is on screen after the second turn, and the tray item, its popover, notifications
// and periodic checks follow. Each stage finds everything the earlier ones made.
const std::array<void (AppDelegate::*)(), AppDelegate::launchStages> AppDelegate::stages_{
    &AppDelegate::startLibrary, &AppDelegate::buildModel, &AppDelegate::makeLibraryWindow, &AppDelegate::openLibraryWindow,
    &AppDelegate::buildStatusItem, &AppDelegate::buildPopover, &AppDelegate::startChecks};

void AppDelegate::launch() {
    if (nextStage_ != 0) return;
    runNextStage();
}

void AppDelegate::runNextStage() {
    if (nextStage_ >= stages_.size()) return;
    (this->*stages_[nextStage_++])();
    if (nextStage_ < stages_.size()) {
        QMetaObject::invokeMethod(this, &AppDelegate::runNextStage, Qt::QueuedConnection);
        return;
    }
    emit launched();
}

void AppDelegate::finishLaunch() {
    while (nextStage_ > 0 && nextStage_ < stages_.size()) runNextStage();
}

void AppDelegate::startLibrary() {
    step("library");
    // The library's saves report back on the main thread, through the event loop. Its file is read on
    // the library's own thread: a large library takes seconds, and the window shows meanwhile.
    library_ = parts_.library ? parts_.library()
                              : std::make_shared<Library>(LibraryStore::standard(), Library::Clock{},
                                                          AppModel::libraryPost(), Library::Load::inBackground);

    // Every change is saved at once; only a save that failed needs a last word at quit.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &AppDelegate::saveLibraryBeforeQuit);

    // A change still waiting for the library's writer would be lost if the process just ended; a
    // signal during the launch is heard too.
    sessionEnd_ = std::make_unique<SessionEnd>();
    connect(sessionEnd_.get(), &SessionEnd::requested, this, [this] {
        endSession();
        QCoreApplication::exit(0);
    });
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { endSession(); },
                Qt::DirectConnection);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &AppDelegate::endSession);
}

void AppDelegate::buildModel() {
    step("appearance");
    applyLightAppearance();
    // Every window and the desktop's task list show the app's moon.
    QApplication::setWindowIcon(AppIcon::icon());

    step("embedder");
    embedder_ = parts_.embedder ? parts_.embedder() : std::make_shared<Embedder>(true);

    step("model");
    model_ = parts_.model ? parts_.model(library_, embedder_) : std::make_unique<AppModel>(library_, embedder_);

    step("windows");
    QSettings* settings = parts_.settings;
    if (!settings) {
        ownSettings_ = SettingsFile::open();
        settings = ownSettings_.get();
    }
    windows_ = std::make_unique<WindowManager>(*model_, parts_.views.library ? parts_.views : windowViews(), *settings);

    step("mainMenu");
    mainMenu_ = std::make_unique<MainMenu>(*this);
    windows_->decorate = [this](AppWindow& window) { window.setMenuBar(mainMenu_->createMenuBar(&window)); };
    // The check mark follows the model wherever demo mode is switched (demo data, browser connection).
    connect(model_.get(), &AppModel::demoModeChanged, this, &AppDelegate::updateDemoMenu);
    // Demo data would replace the tabs a running sleep run stores and then closes.
    connect(model_.get(), &AppModel::sleepStageChanged, this, &AppDelegate::updateDemoMenu);
    updateDemoMenu();

    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) becameActive();
    });
}

void AppDelegate::makeLibraryWindow() {
    step("libraryWindow");
    windows_->prepare(WindowManager::Key::library);
}

void AppDelegate::openLibraryWindow() {
    step("showLibrary");
    windows_->showLibrary();
}

void AppDelegate::buildStatusItem() {
    step("statusItem");
    tray_ = std::make_unique<TrayItem>(*model_, *this, parts_.popover ? parts_.popover : popoverView());
    tray_->show();
}

void AppDelegate::buildPopover() {
    step("popover");
    tray_->buildPopover();
}

void AppDelegate::startChecks() {
    step("notifications");
    responder_ = std::make_unique<NotificationResponder>(*model_, [this] { windows_->showLibrary(); });
    if (parts_.notifications) {
        notifications_ = parts_.notifications();
    } else if (auto desktop = DesktopNotificationCenter::installIfUsable()) {
        // The user's answers to the desktop's notifications come back as its signal.
        connect(desktop.get(), &DesktopNotificationCenter::responded, responder_.get(), &NotificationResponder::respond);
        notifications_ = std::move(desktop);
    }
    if (Reminders::isUsable()) {
        Reminders::registerCategories();
        // Launch does not wait for the rescheduling; it runs on the next turn of the event loop, or
        // once the library's file has been read.
        // From then on, reminders that another program sets, moves or removes in the file follow it.
        const auto reschedule = [this] {
            QTimer::singleShot(0, this, [this] {
                Reminders::rescheduleAll(library_->data().tabs);
                model_->followReminders();
            });
        };
        if (model_->libraryLoading())
            connect(model_.get(), &AppModel::libraryLoaded, this, reschedule, Qt::SingleShotConnection);
        else
            reschedule();
    }

    // The picture the autostart entry names by its path; written once, kept up to date.
    AppIcon::installInBackground(QString::fromStdString(AutostartLoginItem::iconPath(parts_.environment.value_or(CoreEnvironment::current()))));

    step("debounce");
    connect(model_.get(), &AppModel::changed, &debounce_, qOverload<>(&QTimer::start));
    connect(&debounce_, &QTimer::timeout, this, &AppDelegate::updateStatusTitle);

    step("timer");
    connect(&timer_, &QTimer::timeout, this, &AppDelegate::tick);
    timer_.start();

    step("refreshLiveCount");
    model_->refreshLiveCount();

    step("updateStatusTitle");
    updateStatusTitle();
}

void AppDelegate::saveLibraryBeforeQuit() {
    if (!library_) return;
    const std::optional<std::string> problem = library_->saveBeforeQuit();
    if (!problem) return;
    std::fprintf(stderr, "%s\n", problem->c_str());
    if (!notifications_) return;
    NotificationRequest request;
    request.identifier = "library-unsaved";
    request.content.title = "Kobalind";
    request.content.body = *problem;
    try {
        notifications_->add(request);
    } catch (...) {
        // Said on standard error already.
    }
}

void AppDelegate::reopen() {
    if (windows_) windows_->showLibrary();
}

void AppDelegate::becameActive() {
    if (model_) model_->reloadIfChangedOnDisk();
}

void AppDelegate::endSession() {
    if (!model_) return;
    if (model_->sleepStage().isRunning()) model_->cancelSleep();
    model_->library().flush();
}

void AppDelegate::tick() {
    if (!model_) return;
    model_->reloadIfChangedOnDisk();
    model_->refreshLiveCount();
    model_->dailyHintCheck();
    model_->dropStaleNotice();
    updateStatusTitle();
}

void AppDelegate::updateStatusTitle() {
    if (tray_ && model_) tray_->updateStatusTitle();
}

void AppDelegate::updateDemoMenu() {
    if (!mainMenu_ || !model_) return;
    mainMenu_->setDemoChecked(model_->demoMode());
    mainMenu_->action(MainMenu::Item::loadDemo)->setEnabled(model_->canLoadDemoData());
}

void AppDelegate::openLibrary() { windows_->showLibrary(); }

void AppDelegate::openChat() { windows_->showChat(); }

void AppDelegate::openContext() { windows_->showContext(); }

void AppDelegate::openSettings() { windows_->showSettings(); }

void AppDelegate::loadDemo() {
    model_->loadDemoData();
    windows_->showLibrary();
}

void AppDelegate::toggleDemo() {
    model_->setDemoMode(!model_->demoMode());
    updateDemoMenu();
}

void AppDelegate::regroup() { model_->regroupTopics(); }

void AppDelegate::findHints() {
    model_->generateHints(false);
    model_->setSelection(SidebarSelection::hints());
    windows_->showLibrary();
}

QString AppDelegate::clearText(const std::string& browser) {
    return QString::fromUtf8("Alle gespeicherten Tabs, Notizen und Erinnerungen werden aus Kobalind gelöscht. ") +
           (browser.empty() ? QStringLiteral("Der Browser bleibt, wie er ist.")
                            : QString::fromStdString(browser) + QStringLiteral(" bleibt, wie es ist."));
}

void AppDelegate::clearLibrary() {
    const AppDialogs::Question question = AppDialogs::clearLibrary(QApplication::activeWindow(), clearText(model_->browserName()));
    question.box->exec();
    if (question.box->clickedButton() == question.destroys) model_->clearLibrary();
}

} // namespace kobalind::app
