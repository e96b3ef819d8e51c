#include "SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

namespace kobalind::app {

namespace {
constexpr int connectAttempts = 20; // the first instance may still be starting: up to about 2 s
constexpr int attemptPauseMs = 100;
} // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent),
      folder_(folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) : folder) {}

SingleInstance::~SingleInstance() {
    for (QLocalSocket* socket : open_) socket->disconnect(this);
    open_.clear();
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
        while (QLocalSocket* socket = server_->nextPendingConnection()) accept(socket);
    });
    return server_->listen(socketPath());
}

void SingleInstance::accept(QLocalSocket* socket) {
    if (open_.size() >= maxConnections) drop(open_.first());
    open_.append(socket);
    socket->setReadBufferSize(maxMessageBytes);

    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    connect(idle, &QTimer::timeout, this, [this, socket] { drop(socket); });
    idle->start(idleTimeout_);

    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readMessage(socket); });
    // A start that writes and leaves at once may be gone before its line was handled.
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
        readMessage(socket);
        drop(socket);
    });
    readMessage(socket);
}

void SingleInstance::readMessage(QLocalSocket* socket) {
    if (!open_.contains(socket)) return; // already answered
    if (!socket->canReadLine()) {
        // The read buffer holds at most maxMessageBytes: full without a line break, it never will be.
        if (socket->bytesAvailable() >= maxMessageBytes) drop(socket);
        return;
    }
    const QByteArray line = socket->readLine(maxMessageBytes + 1).trimmed();
    // One message per connection: what follows the first line is not read.
    drop(socket);
    if (line == "activate") emit activateRequested();
}

void SingleInstance::drop(QLocalSocket* socket) {
    if (!open_.removeOne(socket)) return;
    socket->abort();
    socket->deleteLater();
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
