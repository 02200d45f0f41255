#pragma once

// A small HTTP/1.1 server on loopback for the client's tests: it records every request and
// answers with whatever the test's handler returns, byte for byte.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <functional>
#include <optional>
#include <utility>

class QTcpSocket;

struct RecordedRequest {
    QByteArray method;
    QByteArray target; // path and query exactly as sent
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray path() const;
    std::optional<QByteArray> header(const QByteArray &name) const;
};

struct FixtureAnswer {
    int status = 200;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Close the connection without answering.
    bool dropConnection = false;
    // Wait this long before answering.
    int delayMs = 0;
    // Send nothing at all and keep the connection open.
    bool silent = false;
    // Keep the connection open after the answer (with a declared length longer than the body,
    // the server stops in the middle of the body).
    bool keepOpen = false;
    // The Content-Length sent instead of the body's size; -1 sends none.
    std::optional<qint64> declaredLength = std::nullopt;
    // Send the body in this many pieces, `delayMs` apart.
    int pieces = 1;

    static FixtureAnswer json(int status, const QByteArray &body, const QByteArray &contentType = "application/json");
    static FixtureAnswer text(int status, const QByteArray &body, const QByteArray &contentType = "text/plain");
    static FixtureAnswer redirect(int status, const QByteArray &location);
    static FixtureAnswer drop();
    static FixtureAnswer silence();
};

class HttpFixture : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<FixtureAnswer(const RecordedRequest &)>;

    HttpFixture();
    ~HttpFixture() override;

    quint16 port() const { return m_server.serverPort(); }
    QString origin() const;
    QString baseUrl() const { return origin() + QStringLiteral("/v1"); }

    void setHandler(Handler handler) { m_handler = std::move(handler); }
    const QList<RecordedRequest> &requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }

    // A loopback port on which nothing listens.
    static quint16 closedPort();

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);

    QTcpServer m_server;
    Handler m_handler;
    QList<RecordedRequest> m_requests;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};
