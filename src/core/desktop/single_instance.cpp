/*
 * Keeps to one client per user through a local socket whose name is derived from a SHA-256 hash of
 * a key. claim first tries to reach a running instance and send it a show line; only when nobody
 * answers does it listen itself. From then on the server emits activationRequested for each later
 * process that sends that line.
 */
#include "core/desktop/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QPointer>

namespace vexo {

namespace {
constexpr QByteArrayView showRequest = "show\n";
constexpr int connectTimeoutMs = 1000;
} // namespace

SingleInstance::SingleInstance(QString key, QObject *parent) : QObject(parent)
{
    if (key.isEmpty())
        key = QDir::homePath();
    // Keeps 16 hex characters of the digest, giving a name of fixed length whatever the length or
    // characters of the key.
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    m_serverName = QStringLiteral("vexo-vpn-") + QString::fromLatin1(digest);
    // Restricts access to the socket to the current user.
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->canReadLine())
                    return;
                // Reads one bounded line. Only an exact "show\n" activates, and the sender is
                // disconnected either way.
                if (socket->readLine(64) == showRequest.toByteArray())
                    emit activationRequested();
                socket->disconnectFromServer();
            });
        }
    });
}

bool SingleInstance::claim()
{
    if (askRunningToShow())
        return false;
    if (m_server.listen(m_serverName))
        return true;
    // A socket left behind by a client that crashed: nobody answered on it, so take it over.
    QLocalServer::removeServer(m_serverName);
    return m_server.listen(m_serverName) || !askRunningToShow();
}

bool SingleInstance::askRunningToShow()
{
    QLocalSocket socket;
    socket.connectToServer(m_serverName);
    if (!socket.waitForConnected(connectTimeoutMs))
        return false;
    socket.write(showRequest.data(), showRequest.size());
    socket.waitForBytesWritten(connectTimeoutMs);
    // Gives the running instance up to a second to read the line and hang up. The result is
    // already true once the connection succeeded, whatever happens here.
    socket.waitForDisconnected(connectTimeoutMs);
    return true;
}

} // namespace vexo
