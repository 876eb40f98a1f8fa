/*
 * Lets one copy of the program run and passes later launches to it. A lock file decides who is
 * first; the winner opens a local socket, and a later copy connects, sends its launch as one line
 * and waits for "ok". claim must come before listen, and connections made between the two wait in
 * the server's queue.
 */
#include "qt/single_instance.h"

#include <algorithm>

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>

namespace quvo {

SingleInstance::SingleInstance(const QString& app_identifier, const QString& lock_dir,
                               const QString& socket_dir)
    : lock_path_(QDir(lock_dir).filePath(QStringLiteral("instance.lock"))),
      socket_path_(QDir(socket_dir).filePath(app_identifier + QStringLiteral(".instance"))) {}

SingleInstance::~SingleInstance() = default;

// Ends as primary with lock and server held, as handed_over once the running copy has confirmed,
// or as failed with the reason in error_.
SingleInstance::Role SingleInstance::claim(const Launch& launch, int timeout_ms) {
  QDir().mkpath(QFileInfo(lock_path_).absolutePath());
  QDir().mkpath(QFileInfo(socket_path_).absolutePath());
  lock_ = std::make_unique<QLockFile>(lock_path_);
  lock_->setStaleLockTime(0);  // stale only when its holder is gone
  if (lock_->tryLock(0)) {
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // A crashed copy can leave its socket file behind, which would make listen fail; holding the
    // lock means no running copy owns it.
    QLocalServer::removeServer(socket_path_);
    if (!server_->listen(socket_path_)) {
      error_ = server_->errorString();
      return Role::failed;
    }
    return Role::primary;
  }
  lock_.reset();

  // The running copy may still be starting: retry until it listens.
  const QByteArray message = QByteArray::fromStdString(encode_launch(launch));
  // One deadline covers all connection attempts and the wait for the answer.
  QDeadlineTimer deadline(timeout_ms);
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(socket_path_);
    // At least 1 ms, in case the time runs out just after the loop's check.
    if (socket.waitForConnected(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) {
      socket.write(message);
      socket.flush();
      while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(1000)) {
      }
      // The running copy answers once it has taken the launch.
      if (socket.waitForReadyRead(
              static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))) &&
          socket.readAll().startsWith("ok")) {
        return Role::handed_over;
      }
      // No retry after a connection: the launch may already have arrived, and sending it again
      // could deliver it twice.
      error_ = QStringLiteral("the running copy did not take the launch");
      return Role::failed;
    }
    QThread::msleep(50);
  }
  error_ = QStringLiteral("another copy holds the profile but cannot be reached");
  return Role::failed;
}

void SingleInstance::listen(std::function<void(Launch)> on_launch) {
  // Only a successful claim as primary leaves a listening server here.
  if (!server_) return;
  auto handler = std::make_shared<std::function<void(Launch)>>(std::move(on_launch));
  auto accept = [this, handler] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      struct Pending {
        QByteArray data;
        bool taken = false;
      };
      auto pending = std::make_shared<Pending>();
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      auto read = [socket, pending, handler] {
        if (pending->taken) return;
        pending->data.append(socket->readAll());
        // A message may arrive in pieces: "ab" gives -1 and waits, then "c\n" gives 3, and left(3)
        // yields "abc".
        const auto end = pending->data.indexOf('\n');
        if (end < 0) {
          // Bounds what a sender can pile up without ever ending its line.
          if (pending->data.size() > static_cast<qsizetype>(kMaxLaunchMessageBytes))
            socket->abort();
          return;
        }
        // Both readyRead and the queued call below can run this reader; the flag keeps a launch
        // from being delivered twice.
        pending->taken = true;
        auto launch = decode_launch(pending->data.left(end).toStdString());
        if (!launch) {
          socket->abort();
          return;
        }
        // Confirmed before the handler runs, so the sending copy need not wait for the handler's
        // work.
        socket->write("ok\n");
        socket->flush();
        socket->disconnectFromServer();
        (*handler)(std::move(*launch));
      };
      QObject::connect(socket, &QLocalSocket::readyRead, socket, read);
      // Bytes that arrived before anyone listened raise no further signal.
      if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(socket, read, Qt::QueuedConnection);
    }
  };
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), accept);
  // Copies that connected before anyone listened are waiting already.
  QMetaObject::invokeMethod(server_.get(), accept, Qt::QueuedConnection);
}

}  // namespace quvo
