// The program `Kobalind`: the test modes first, then one instance per user, then the app in the tray.

#include <Kobalind/Model/ProbeStamps.h>
#include <Kobalind/Services/SingleInstance.h>
#include <Kobalind/Shell/AppDelegate.h>
#include <Kobalind/Shell/QtTranslations.h>
#include <Kobalind/Shell/SessionEnd.h>
#include <Kobalind/Shell/SnapshotMode.h>
#include <Kobalind/Shell/TimedApplication.h>

#include <KobalindCore/System/CoreEnvironment.h>

#include <QApplication>

#include <utility>

int main(int argc, char** argv) {
    using namespace kobalind::app;

    const kobalind::CoreEnvironment environment = kobalind::CoreEnvironment::current();
    ProbeStamps::writeTo(environment.probeStamps);

    // --sleeptest, then --snapshot: they work beside a running instance and end here.
    if (const auto status = Snapshot::runIfRequested(argc, argv)) return *status;

    // Without a test mode's flag the line above only looked at the arguments. From here on SIGTERM,
    // SIGINT and SIGHUP end the app through its own handler (status 0, the last change written), also
    // while it is still starting: the signal waits until the event loop hears it.
    SessionEnd::catchSignals();

    // A second start asks the first to come forward and ends before it reads the library, connects
    // to the display or makes a window.
    SingleInstance instance;
    if (instance.claim() == SingleInstance::Outcome::otherIsRunning) return 0;

    QCoreApplication::setOrganizationName(QStringLiteral("Kobalind"));
    QCoreApplication::setApplicationName(QStringLiteral("Kobalind"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KOBALIND_VERSION));
    TimedApplication app(argc, argv);
    loadQtTranslations(app);
    // Closing the last window leaves the app running in the tray.
    QApplication::setQuitOnLastWindowClosed(false);

    AppDelegate::Parts parts;
    parts.environment = environment;
    AppDelegate delegate(std::move(parts));
    QObject::connect(&instance, &SingleInstance::activateRequested, &delegate, &AppDelegate::reopen);
    instance.listen();
    delegate.launch();
    return app.exec();
}
