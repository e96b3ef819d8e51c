#pragma once
// A private D-Bus session bus and a small freedesktop notification server on it, for tests of the
// desktop notification centre and of what the app does with a response.
//
// PrivateSessionBus starts its own dbus-daemon (no service activation, so no real notification
// server can turn up) and sets DBUS_SESSION_BUS_ADDRESS for the process; it must be made before the
// first use of QDBusConnection::sessionBus(). FakeNotificationServer owns
// org.freedesktop.Notifications on it, records every Notify call and can click an action. It answers
// on a thread of its own, so a client on the test's main thread may also wait for it.

#include <QDBusConnection>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <memory>
#include <vector>

namespace kobalind::app::test {

class PrivateSessionBus {
  public:
    PrivateSessionBus(); // check started() before use
    ~PrivateSessionBus();
    bool started() const { return !address_.isEmpty(); }
    const QString& address() const { return address_; }
    const QString& error() const { return error_; }

  private:
    QProcess daemon_;
    QString configPath_;
    QString address_;
    QString error_;
};

struct NotifyCall {
    uint id = 0;
    QString appName;
    uint replacesId = 0;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int expireTimeout = 0;
};

class FakeNotificationServer;

// The object on the bus (lives on the server's thread).
class FakeNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  public:
    explicit FakeNotificationService(FakeNotificationServer* server) : server_(server) {}

  public slots:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout);
    QStringList GetCapabilities();
    void CloseNotification(uint id);
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

  private:
    FakeNotificationServer* server_;
};

class FakeNotificationServer {
  public:
    // Connects to the bus at `address` and takes the service name; `capabilities` is what
    // GetCapabilities answers (add "body-markup" for a server that reads markup).
    FakeNotificationServer(const QString& address, QStringList capabilities = {"actions", "body"});
    ~FakeNotificationServer();
    bool registered() const { return registered_; }

    std::vector<NotifyCall> calls() const;
    int callCount() const;
    void clear();
    void setCapabilities(QStringList capabilities);

    // Emits the signals a real server sends when the user clicks an action / closes a notification.
    void invokeAction(uint id, const QString& actionKey);
    void close(uint id, uint reason = 2);

  private:
    friend class FakeNotificationService;
    QString connectionName_;
    QThread thread_;
    FakeNotificationService* service_ = nullptr;
    bool registered_ = false;
    mutable QMutex mutex_;
    std::vector<NotifyCall> calls_;
    QStringList capabilities_;
    uint nextId_ = 1;
};

} // namespace kobalind::app::test
