#include "http_server.h"

#include <QTcpSocket>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace vexo::devserver {

namespace {
// How long a closed connection's unread input is drained, so that the client gets the answer rather than a reset.
constexpr std::chrono::milliseconds lingerTime(2000);
// How long to wait before accepting again after accepting failed (out of file descriptors, for one).
constexpr std::chrono::milliseconds acceptPause(200);

void shutdownSending(QTcpSocket *socket)
{
#ifdef Q_OS_WIN
    ::shutdown(static_cast<SOCKET>(socket->socketDescriptor()), SD_SEND);
#else
    ::shutdown(static_cast<int>(socket->socketDescriptor()), SHUT_WR);
#endif
}
} // namespace

HttpResponder::HttpResponder(HttpConnection *connection)
    : m_connection(connection)
{
}

void HttpResponder::send(const HttpResponse &response) const
{
    if (m_connection)
        m_connection->respond(response);
}

HttpServer::HttpServer(HttpServerOptions options, Handler handler, Log log)
    : m_options(options)
    , m_handler(std::move(handler))
    , m_log(std::move(log))
{
    m_acceptRetry.setSingleShot(true);
    m_acceptRetry.setInterval(acceptPause);
    connect(&m_server, &QTcpServer::newConnection, this, &HttpServer::acceptConnections);
    // Without a pause a failing accept would be retried at once, again and again, and spin a core.
    connect(&m_server, &QTcpServer::acceptError, this, [this] {
        m_server.pauseAccepting();
        m_acceptRetry.start();
    });
    connect(&m_acceptRetry, &QTimer::timeout, this, [this] {
        m_server.resumeAccepting();
        acceptConnections();
    });
}

HttpServer::~HttpServer()
{
    const auto connections = findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly);
    for (HttpConnection *connection : connections) {
        disconnect(connection, nullptr, this, nullptr);
        delete connection;
    }
}

quint16 HttpServer::listen(const QHostAddress &address, quint16 port)
{
    return m_server.listen(address, port) ? m_server.serverPort() : 0;
}

void HttpServer::acceptConnections()
{
    while (m_connections < m_options.maxConnections && m_server.hasPendingConnections()) {
        QTcpSocket *socket = m_server.nextPendingConnection();
        auto *connection = new HttpConnection(socket, m_options, m_handler, m_log);
        connection->setParent(this);
        ++m_connections;
        connect(connection, &QObject::destroyed, this, &HttpServer::connectionClosed);
    }
    // Further clients wait in the listen queue until a connection closes.
    if (m_connections >= m_options.maxConnections)
        m_server.pauseAccepting();
}

void HttpServer::connectionClosed()
{
    --m_connections;
    if (!m_acceptRetry.isActive())
        m_server.resumeAccepting();
    acceptConnections();
}

HttpConnection::HttpConnection(QTcpSocket *socket, const HttpServerOptions &options,
                               const HttpServer::Handler &handler, const HttpServer::Log &log)
    : m_socket(socket)
    , m_options(options)
    , m_handler(handler)
    , m_log(log)
    , m_reader(options.limits)
{
    m_socket->setParent(this);
    // What a request may hold, so that unread input waits in the kernel, not in memory.
    m_socket->setReadBufferSize(options.limits.requestLine + options.limits.headerSection + options.limits.body);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &HttpConnection::timedOut);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::readMore);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpConnection::written);
    connect(m_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &QObject::deleteLater);
    startTimer(options.idleTimeout);
    readMore();
}

void HttpConnection::startTimer(std::chrono::milliseconds timeout)
{
    m_timer.start(timeout);
}

void HttpConnection::closeNow()
{
    m_socket->abort();
    deleteLater();
}

void HttpConnection::readMore()
{
    if (m_phase == Phase::Closing) {
        m_socket->readAll();
        return;
    }
    // While a request is handled or answered, further input waits in the socket.
    if (m_phase != Phase::Reading)
        return;

    const qint64 room = std::min<qint64>(m_socket->readBufferSize() - m_buffer.size(), m_socket->bytesAvailable());
    if (room > 0)
        m_buffer += m_socket->read(room);
    if (m_buffer.isEmpty() && !m_reader.started())
        return;
    if (!m_requestStarted) {
        // From its first byte, a request has a fixed time to arrive in full, however slowly it trickles in.
        m_requestStarted = true;
        startTimer(m_options.requestTimeout);
    }

    switch (m_reader.read(m_buffer)) {
    case HttpRequestReader::State::Failed:
        answerAndClose(m_reader.failureStatus(), m_reader.failureMessage());
        return;
    case HttpRequestReader::State::NeedMore:
        if (m_reader.takeContinueRequest())
            m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        return;
    case HttpRequestReader::State::Complete:
        break;
    }

    m_timer.stop();
    m_keepAlive = m_reader.keepAlive();
    HttpRequest request = m_reader.takeRequest();
    request.peer = m_socket->peerAddress();
    m_method = request.method;
    m_path = request.path;
    m_phase = Phase::Handling;
    m_handler(request, HttpResponder(this));
}

void HttpConnection::respond(const HttpResponse &response)
{
    if (m_phase != Phase::Handling)
        return;
    m_log(requestLogLine(m_method, m_path, response.status));
    m_socket->write(responseBytes(response, !m_keepAlive, m_method == "HEAD"));
    m_phase = Phase::Writing;
    // A client that does not read its answer does not keep the connection forever.
    startTimer(m_options.requestTimeout);
}

void HttpConnection::answerAndClose(int status, const QString &message)
{
    m_keepAlive = false;
    m_method = m_reader.method();
    m_path.clear();
    m_phase = Phase::Handling;
    respond(errorResponse(status, message));
}

void HttpConnection::written()
{
    if (m_phase != Phase::Writing || m_socket->bytesToWrite() > 0)
        return;
    if (!m_keepAlive) {
        m_phase = Phase::Closing;
        shutdownSending(m_socket);
        startTimer(lingerTime);
        readMore();
        return;
    }
    m_phase = Phase::Reading;
    m_requestStarted = false;
    startTimer(m_options.idleTimeout);
    readMore();
}

void HttpConnection::timedOut()
{
    switch (m_phase) {
    case Phase::Reading:
        if (m_requestStarted) {
            answerAndClose(408, QStringLiteral("The request took too long to arrive"));
            return;
        }
        closeNow();
        return;
    case Phase::Handling:
        return;
    case Phase::Writing:
    case Phase::Closing:
        closeNow();
        return;
    }
}

} // namespace vexo::devserver
