/*
 * Implements the loopback HTTP fixture. Every accepted socket feeds its bytes into a per-socket
 * buffer, and onReadyRead cuts a complete request out of it, records it and asks the current
 * handler for a FixtureAnswer. It then writes that answer back according to the answer's flags:
 * whole, delayed, in timed pieces, not at all, or by aborting the socket. The FixtureAnswer
 * factories fill only the status, one header and the body; drop and silence set the flags that
 * onReadyRead acts on. The destructor aborts every socket still open before the fixture's own
 * members go.
 */
#include "http_fixture.h"

#include <QTcpSocket>
#include <QTimer>

QByteArray RecordedRequest::path() const
{
    // Everything before the first '?' is kept, so "/v1/nodes?page=2" gives "/v1/nodes"; a target
    // with no query comes back whole.
    const qsizetype query = target.indexOf('?');
    return query < 0 ? target : target.left(query);
}

std::optional<QByteArray> RecordedRequest::header(const QByteArray &name) const
{
    // Names compare case-insensitively, and when a name repeats, the first one in arrival order
    // wins.
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

FixtureAnswer FixtureAnswer::json(int status, const QByteArray &body, const QByteArray &contentType)
{
    return {status, {{"Content-Type", contentType}}, body, false};
}

FixtureAnswer FixtureAnswer::text(int status, const QByteArray &body, const QByteArray &contentType)
{
    return {status, {{"Content-Type", contentType}}, body, false};
}

FixtureAnswer FixtureAnswer::redirect(int status, const QByteArray &location)
{
    return {status, {{"Location", location}}, {}, false};
}

FixtureAnswer FixtureAnswer::drop()
{
    // The status is never written: onReadyRead aborts the socket before it builds any response.
    return {0, {}, {}, true};
}

FixtureAnswer FixtureAnswer::silence()
{
    FixtureAnswer answer;
    answer.silent = true;
    return answer;
}

HttpFixture::HttpFixture()
{
    // The default until setHandler is called: a 200 with an empty data object for any request.
    m_handler = [](const RecordedRequest &) { return FixtureAnswer::json(200, R"({"data":{}})"); };
    connect(&m_server, &QTcpServer::newConnection, this, &HttpFixture::onNewConnection);
    // Port 0 lets the system pick a free port, which port() reports afterwards.
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        qFatal("The test server could not listen on loopback");
}

HttpFixture::~HttpFixture()
{
    // Connections still open (an answer cut short by the client, a server told to keep quiet) go
    // before the bookkeeping their signals would reach.
    for (QTcpSocket *socket : m_server.findChildren<QTcpSocket *>()) {
        socket->disconnect(this);
        socket->abort();
    }
}

QString HttpFixture::origin() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

quint16 HttpFixture::closedPort()
{
    // Binds a free port, reads its number and releases it, so nothing listens there once the probe
    // closes.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

void HttpFixture::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // On disconnect the partial buffer is dropped, and the socket is deleted later because it
        // is still inside its own signal.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void HttpFixture::onReadyRead(QTcpSocket *socket)
{
    // Bytes collect per socket, so a request split over several reads is handled only once its
    // headers and body have all arrived.
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    for (;;) {
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        // Splitting on '\n' and trimming each line also strips the '\r' of every CRLF.
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        RecordedRequest request;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        qsizetype contentLength = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            // Lines with no colon, or with a colon at the start, are skipped as not headers.
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                contentLength = value.toLongLong();
        }
        // The 4 covers the blank line. For example, headers ending at offset 120 with
        // Content-Length 10 need 134 buffered bytes before the request is taken.
        const qsizetype total = headerEnd + 4 + contentLength;
        if (buffer.size() < total)
            return;
        request.body = buffer.mid(headerEnd + 4, contentLength);
        // Only this request's bytes are removed; any bytes that follow stay in the buffer.
        buffer.remove(0, total);

        m_requests.append(request);
        // The request is recorded before the handler runs, so dropped and silent requests still
        // show in requests().
        const FixtureAnswer answer = m_handler(request);
        if (answer.dropConnection) {
            socket->abort();
            return;
        }
        // Nothing is written and the socket stays open until the client or the destructor closes
        // it.
        if (answer.silent)
            return;
        QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.status) + " Fixture\r\n";
        for (const auto &[name, value] : answer.headers)
            out += name + ": " + value + "\r\n";
        // Without a declared length, the body's size is sent; a declared -1 leaves the header out;
        // any other value is sent as it is, even if it does not match the body.
        const qint64 length = answer.declaredLength.value_or(answer.body.size());
        if (length >= 0)
            out += "Content-Length: " + QByteArray::number(length) + "\r\n";
        if (!answer.keepOpen)
            out += "Connection: close\r\n";
        out += "\r\n";
        if (answer.pieces > 1) {
            socket->write(out);
            // Ceiling division. A 10-byte body in 3 pieces goes out as 4, 4 and 2 bytes, at
            // delayMs, 2×delayMs and 3×delayMs after the headers.
            const qsizetype size = (answer.body.size() + answer.pieces - 1) / answer.pieces;
            for (int piece = 0; piece < answer.pieces; ++piece) {
                const bool last = piece == answer.pieces - 1;
                // With the socket as context, a pending piece is discarded if the socket is
                // destroyed first.
                QTimer::singleShot((piece + 1) * answer.delayMs, socket,
                                   [socket, chunk = answer.body.mid(piece * size, size), last, keepOpen = answer.keepOpen] {
                                       socket->write(chunk);
                                       if (last && !keepOpen)
                                           socket->disconnectFromHost();
                                   });
            }
            return;
        }
        out += answer.body;
        // The response is captured by value, so a delayed send still has its bytes after this call
        // returns.
        const auto send = [socket, out, keepOpen = answer.keepOpen] {
            socket->write(out);
            if (!keepOpen)
                socket->disconnectFromHost();
        };
        if (answer.delayMs > 0)
            QTimer::singleShot(answer.delayMs, socket, send);
        else
            send();
        return;
    }
}
