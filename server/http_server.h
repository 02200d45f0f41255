#pragma once

#include "http_message.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>

#include <chrono>
#include <functional>

class QTcpSocket;

namespace vexo::devserver {

class HttpConnection;

struct HttpServerOptions {
    HttpLimits limits;
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)}; // no request on an open connection
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(10)}; // one request to arrive, or its answer to leave
    int maxConnections = 256;
};

// Sends the answer to one request, whenever it is ready. Does nothing once the connection is gone.
class HttpResponder {
public:
    explicit HttpResponder(HttpConnection *connection);
    void send(const HttpResponse &response) const;
    // False once the client has gone: its answer is no longer worth working out.
    bool isOpen() const { return !m_connection.isNull(); }

private:
    QPointer<HttpConnection> m_connection;
};

// An HTTP/1.1 server that reads each request in full, within the limits and time-outs, before the handler sees it.
// Requests that break the limits or the syntax are answered here and their connection is closed.
class HttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const HttpRequest &request, const HttpResponder &responder)>;
    using Log = std::function<void(const QString &line)>;

    HttpServer(HttpServerOptions options, Handler handler, Log log);
    ~HttpServer() override;

    // The port listened on, or 0 when listening failed.
    quint16 listen(const QHostAddress &address, quint16 port);

private:
    void acceptConnections();
    void connectionClosed();

    HttpServerOptions m_options;
    Handler m_handler;
    Log m_log;
    QTcpServer m_server;
    QTimer m_acceptRetry;
    int m_connections = 0;
};

// One client connection: reads a request, hands it on, writes the answer, then reads the next one.
class HttpConnection : public QObject {
    Q_OBJECT
public:
    HttpConnection(QTcpSocket *socket, const HttpServerOptions &options, const HttpServer::Handler &handler,
                   const HttpServer::Log &log);

    void respond(const HttpResponse &response);

private:
    enum class Phase { Reading, Handling, Writing, Closing };

    void readMore();
    void answerAndClose(int status, const QString &message);
    void written();
    void timedOut();
    void startTimer(std::chrono::milliseconds timeout);
    void closeNow();

    QTcpSocket *m_socket;
    const HttpServerOptions &m_options;
    const HttpServer::Handler &m_handler;
    const HttpServer::Log &m_log;
    HttpRequestReader m_reader;
    QByteArray m_buffer;
    QTimer m_timer;
    Phase m_phase = Phase::Reading;
    bool m_keepAlive = true;
    bool m_requestStarted = false;
    QByteArray m_method;
    QByteArray m_path;
};

} // namespace vexo::devserver
