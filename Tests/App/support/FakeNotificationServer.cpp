/*
 * Runs a private dbus-daemon for the test process and a fake freedesktop notification server on
 * it. PrivateSessionBus writes a bus config into the temp folder, starts the daemon, reads the
 * address it prints and exports it as DBUS_SESSION_BUS_ADDRESS; its destructor stops the daemon
 * and removes the config. FakeNotificationServer opens its own named connection to that address,
 * exports a FakeNotificationService that lives on the server's thread, and claims
 * org.freedesktop.Notifications. The service's slots run on that thread and change the server's
 * calls_, capabilities_ and nextId_ under the server's mutex, which the test thread's accessors
 * also take. invokeAction and close emit the signals a client listens for.
 */
#include "FakeNotificationServer.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QMutexLocker>
#include <QUuid>

#include <csignal>
#include <cstdlib>
#include <sys/prctl.h>

namespace kobalind::app::test {

namespace {

// A session bus without service activation: only what the test puts on it is there.
constexpr const char* busConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

} // namespace

// Each failing step sets error_ and returns early with address_ still empty, so started() reports
// false and the environment variable is left untouched; it is only set once all steps succeeded.
PrivateSessionBus::PrivateSessionBus() {
    const QString folder = QDir::tempPath();
    // The UUID in the file name lets several test processes share the temp folder without
    // overwriting each other's config.
    configPath_ = folder + "/kobalind-bus-" + QUuid::createUuid().toString(QUuid::WithoutBraces) + ".conf";
    QFile config(configPath_);
    // The temp folder fills %1, so the daemon's socket lands in the same folder. A failed open and
    // a negative write count both end here.
    if (!config.open(QIODevice::WriteOnly) || config.write(QString::fromLatin1(busConfig).arg(folder).toUtf8()) < 0) {
        error_ = "cannot write " + configPath_;
        return;
    }
    config.close();

    // The daemon ends with the test program, also when the test crashes.
    daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // --nofork keeps the daemon as this QProcess's own child, so terminate() in the destructor
    // reaches it; --print-address writes the bus address to stdout as one line.
    daemon_.start("dbus-daemon", {"--config-file=" + configPath_, "--print-address", "--nofork", "--nopidfile"});
    if (!daemon_.waitForStarted(10000)) {
        error_ = "dbus-daemon did not start: " + daemon_.errorString();
        return;
    }
    // The address can arrive in pieces, so output is gathered until a newline shows up; ten
    // seconds without output end the loop with whatever was read.
    QByteArray line;
    while (!line.contains('\n') && daemon_.waitForReadyRead(10000)) line += daemon_.readAllStandardOutput();
    // trimmed() drops the trailing newline; nothing read leaves the address empty, which the next
    // check reports together with the daemon's stderr.
    address_ = QString::fromUtf8(line).trimmed();
    if (address_.isEmpty()) {
        error_ = "dbus-daemon gave no address: " + QString::fromUtf8(daemon_.readAllStandardError());
        return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8().constData(), 1);
}

// Asks the daemon to stop, kills it if it has not ended within five seconds, then waits again so
// the process is reaped before the config file goes.
PrivateSessionBus::~PrivateSessionBus() {
    daemon_.terminate();
    if (!daemon_.waitForFinished(5000)) daemon_.kill();
    daemon_.waitForFinished(5000);
    QFile::remove(configPath_);
}

// A nonzero replacesId is reused as the id and the call is recorded again under it; zero takes the
// next id from nextId_, which starts at 1, so two fresh calls get 1 and 2. The icon is not
// recorded.
uint FakeNotificationService::Notify(const QString& appName, uint replacesId, const QString& /*appIcon*/,
                                     const QString& summary, const QString& body, const QStringList& actions,
                                     const QVariantMap& hints, int expireTimeout) {
    QMutexLocker lock(&server_->mutex_);
    const uint id = replacesId != 0 ? replacesId : server_->nextId_++;
    server_->calls_.push_back(NotifyCall{id, appName, replacesId, summary, body, actions, hints, expireTimeout});
    return id;
}

QStringList FakeNotificationService::GetCapabilities() {
    QMutexLocker lock(&server_->mutex_);
    return server_->capabilities_;
}

// A client's close is reported with reason 3, while close() called by a test defaults to 2.
void FakeNotificationService::CloseNotification(uint id) { server_->close(id, 3); }

// QtDBus sends the three non-const reference parameters back as further output arguments after the
// returned name.
QString FakeNotificationService::GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    vendor = "Kobalind tests";
    version = "1";
    specVersion = "1.2";
    return "fake-notification-server";
}

// The service is created here and then moved to the already running thread, so its slots answer
// there and a client on the main thread can block on a reply without a deadlock.
FakeNotificationServer::FakeNotificationServer(const QString& address, QStringList capabilities)
    : connectionName_("fake-notification-server-" + QUuid::createUuid().toString(QUuid::WithoutBraces)),
      capabilities_(std::move(capabilities)) {
    thread_.start();
    service_ = new FakeNotificationService(this);
    service_->moveToThread(&thread_);
    // A connection under its own unique name keeps the server apart from the process's
    // sessionBus() connection that clients use.
    QDBusConnection bus = QDBusConnection::connectToBus(address, connectionName_);
    // registered_ is true only when the connection, the object export and the name claim all
    // succeed; the chain stops at the first failure.
    registered_ = bus.isConnected() &&
                  bus.registerObject("/org/freedesktop/Notifications", service_, QDBusConnection::ExportAllSlots) &&
                  bus.registerService("org.freedesktop.Notifications");
}

// The name and object are unregistered while the connection is still open; the scoped
// QDBusConnection copy is released before disconnectFromBus.
FakeNotificationServer::~FakeNotificationServer() {
    {
        QDBusConnection bus(connectionName_);
        bus.unregisterService("org.freedesktop.Notifications");
        bus.unregisterObject("/org/freedesktop/Notifications");
    }
    QDBusConnection::disconnectFromBus(connectionName_);
    // The service is deleted on its own thread and BlockingQueuedConnection waits for that, so no
    // slot can still be running when the thread is asked to quit.
    QMetaObject::invokeMethod(service_, [service = service_] { delete service; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

// Returns a copy taken under the lock, so the test can inspect it while the service thread keeps
// recording.
std::vector<NotifyCall> FakeNotificationServer::calls() const {
    QMutexLocker lock(&mutex_);
    return calls_;
}

int FakeNotificationServer::callCount() const {
    QMutexLocker lock(&mutex_);
    return static_cast<int>(calls_.size());
}

void FakeNotificationServer::clear() {
    QMutexLocker lock(&mutex_);
    calls_.clear();
}

void FakeNotificationServer::setCapabilities(QStringList capabilities) {
    QMutexLocker lock(&mutex_);
    capabilities_ = std::move(capabilities);
}

// Sent from the server's own connection, so the signal comes from the owner of the notification
// name; the id is not checked against those handed out.
void FakeNotificationServer::invokeAction(uint id, const QString& actionKey) {
    QDBusMessage signal =
        QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked");
    signal << id << actionKey;
    QDBusConnection(connectionName_).send(signal);
}

// Emits NotificationClosed with the given reason; the notification stays in calls_.
void FakeNotificationServer::close(uint id, uint reason) {
    QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                     "NotificationClosed");
    signal << id << reason;
    QDBusConnection(connectionName_).send(signal);
}

} // namespace kobalind::app::test
