#pragma once
// One running app per user. The first start holds a lock file in the XDG runtime folder and listens
// on a local socket beside it; a later start finds the lock taken, sends "activate" over the socket
// and is told to end. Starts that cannot use the runtime folder at all are never refused: they run
// unchecked, side by side, as several copies of a program without a shared identity would.
//
// The check itself needs no application object, so a second start can end before it connects to the
// display, reads the library or makes a window. listen() needs the application's event loop.
//
// Anything of this user can connect to the socket, so what the listener takes is bounded: one line of
// at most `maxMessageBytes` per connection, after which the connection is closed; a connection that
// sends no full line within `idleTimeout` is closed; at most `maxConnections` are open at a time, and a
// new one beyond that closes the oldest, so a caller that holds connections open cannot lock out the
// next start.

#include <QList>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace kobalind::app {

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    enum class Outcome {
        first,           // this process holds the lock; call listen() once the application exists
        otherIsRunning,  // another instance runs and was asked to come forward; end with status 0
        unchecked,       // the runtime folder is unusable; run without the check
    };

    static constexpr qsizetype maxMessageBytes = 256;
    static constexpr std::chrono::milliseconds idleTimeout{2000};
    static constexpr int maxConnections = 8;

    // `folder` defaults to the XDG runtime folder (QStandardPaths::RuntimeLocation).
    explicit SingleInstance(QString folder = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    Outcome claim();
    // Starts answering later starts; true when listening. Only after claim() gave `first`.
    bool listen();

    QString lockPath() const;
    QString socketPath() const;

    // Tests stretch or shorten the wait for a message; takes effect for connections made afterwards.
    void setIdleTimeout(std::chrono::milliseconds timeout) { idleTimeout_ = timeout; }

    // Sends one message to the running instance; true when it was delivered.
    static bool send(const QString& socketPath, const QByteArray& message);

  signals:
    void activateRequested();

  private:
    void accept(QLocalSocket* socket);
    void readMessage(QLocalSocket* socket);
    void drop(QLocalSocket* socket); // closes a connection that is still open

    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
    QList<QLocalSocket*> open_; // oldest first
    std::chrono::milliseconds idleTimeout_ = idleTimeout;
};

} // namespace kobalind::app
