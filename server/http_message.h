#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrlQuery>

namespace vexo::devserver {

// What one request may hold; anything larger is refused before it is read in full.
struct HttpLimits {
    qsizetype requestLine = 8 * 1024;
    qsizetype headerSection = 16 * 1024; // all header lines together
    int headerCount = 64;
    qsizetype body = 64 * 1024;
};

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray method;
    QByteArray path; // as sent, still percent-encoded
    QStringList segments; // the path split at '/' and decoded, without the empty first one
    QUrlQuery query;
    HttpHeaders headers;
    QByteArray body;
    QHostAddress peer;

    // The first header of that name (case-insensitive), or none.
    QByteArray header(const QByteArray &name) const;
};

// Answers are JSON objects, as everywhere in the Service API.
struct HttpResponse {
    int status = 200;
    QJsonObject body;
    HttpHeaders headers;
};

// The message of an error answer of the Service API: {"message": "..."}.
HttpResponse errorResponse(int status, const QString &message);

// The bytes of a response; without the body for HEAD.
QByteArray responseBytes(const HttpResponse &response, bool closing, bool headOnly);

// One line of the request log. The path is cut short, and control characters never reach the log.
QString requestLogLine(const QByteArray &method, const QByteArray &path, int status);

// Reads one HTTP/1.1 request at a time from the bytes of a connection, within the limits.
class HttpRequestReader {
public:
    enum class State { NeedMore, Complete, Failed };

    explicit HttpRequestReader(const HttpLimits &limits);

    // Takes from `buffer` the bytes of the current request that it can use.
    State read(QByteArray &buffer);
    // After Complete: the request; the reader then starts on the next one.
    HttpRequest takeRequest();
    // True once when the headers asked to be told to send the body ("Expect: 100-continue").
    bool takeContinueRequest();
    // Whether the connection stays open after this request's answer.
    bool keepAlive() const { return m_keepAlive; }
    bool started() const { return m_stage != Stage::RequestLine || m_consumed > 0; }
    // After Failed: what to answer.
    int failureStatus() const { return m_failureStatus; }
    const QString &failureMessage() const { return m_failureMessage; }
    const QByteArray &method() const { return m_request.method; }

private:
    enum class Stage { RequestLine, Headers, Body, Done };

    State fail(int status, const QString &message);
    State readRequestLine(const QByteArray &line);
    State readHeaderLine(const QByteArray &line);
    State headersComplete();

    HttpLimits m_limits;
    Stage m_stage = Stage::RequestLine;
    HttpRequest m_request;
    qsizetype m_consumed = 0; // bytes of the current request taken so far
    qsizetype m_headerBytes = 0;
    qsizetype m_bodyLength = 0;
    bool m_keepAlive = true;
    bool m_continue = false;
    int m_failureStatus = 0;
    QString m_failureMessage;
};

} // namespace vexo::devserver
