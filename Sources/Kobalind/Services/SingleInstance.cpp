#include "SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace kobalind::app {

namespace {
constexpr int connectAttempts = 20; // the first instance may still be starting: up to about 2 s
constexpr int attemptPauseMs = 100;
} // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent),
      folder_(folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) : folder) {}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
}

QString SingleInstance::lockPath() const { return folder_ + "/kobalind.lock"; }

QString SingleInstance::socketPath() const { return folder_ + "/kobalind.socket"; }

SingleInstance::Outcome SingleInstance::claim() {
    if (folder_.isEmpty() || !QDir(folder_).exists()) return Outcome::unchecked;
    lock_ = std::make_unique<QLockFile>(lockPath());
    // A lock whose process has gone is stale at once, whatever its age.
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0)) return Outcome::first;
    if (lock_->error() != QLockFile::LockFailedError) {
        lock_.reset();
        return Outcome::unchecked;
    }
    for (int attempt = 0; attempt < connectAttempts; ++attempt) {
        if (send(socketPath(), "activate\n")) break;
        QThread::msleep(attemptPauseMs);
    }
    // The lock is held by a live process: that one is the app, whether or not it heard us.
    return Outcome::otherIsRunning;
}

bool SingleInstance::listen() {
    if (!lock_ || !lock_->isLocked()) return false;
    if (server_) return server_->isListening();
    // Holding the lock means any socket file left here belongs to an instance that has ended.
    QLocalServer::removeServer(socketPath());
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            const auto readMessages = [this, socket] {
                while (socket->canReadLine()) {
                    if (socket->readLine().trimmed() == "activate") emit activateRequested();
                }
            };
            connect(socket, &QLocalSocket::readyRead, this, readMessages);
            // A start that writes and leaves at once may be gone before its line was handled.
            connect(socket, &QLocalSocket::disconnected, this, [socket, readMessages] {
                readMessages();
                socket->deleteLater();
            });
            readMessages();
        }
    });
    return server_->listen(socketPath());
}

bool SingleInstance::send(const QString& socketPath, const QByteArray& message) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(500)) return false;
    socket.write(message);
    const bool written = socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(500);
    return written;
}

} // namespace kobalind::app
