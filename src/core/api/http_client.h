#pragma once

#include "core/json/json_text.h"
#include "core/error/app_exception.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

class QNetworkAccessManager;

namespace vexo {

using HttpQuery = QList<std::pair<QString, QString>>;
using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

// What the caller needs of a successful answer's body.
enum class ExpectBody {
    Any,
    // A present body must be a JSON object; anything else fails the request without an answer.
    Object,
};

struct HttpRequest {
    QByteArray method = "GET";
    QString path = {}; // relative to the base URL, e.g. "/nodes"
    HttpQuery query = {};
    std::optional<OrderedJsonObject> body = std::nullopt;
    HttpHeaders headers = {};
    ExpectBody expect = ExpectBody::Any;

    std::optional<QByteArray> header(const QByteArray &name) const;
    void setHeader(const QByteArray &name, const QByteArray &value);
    void removeHeader(const QByteArray &name);
};

// An answer body: decoded JSON when the answer declared a JSON content type, text otherwise.
// An empty (or null) JSON body is absent.
class HttpBody {
public:
    enum class Kind { Absent, Json, Text };

    HttpBody() = default;
    static HttpBody fromJson(const QJsonValue &value);
    static HttpBody fromText(const QString &text);

    Kind kind() const { return m_kind; }
    bool isPresent() const { return m_kind != Kind::Absent; }
    bool isJson() const { return m_kind == Kind::Json; }
    bool isObject() const { return m_kind == Kind::Json && m_json.isObject(); }
    const QJsonValue &json() const { return m_json; }
    QJsonObject object() const { return m_json.toObject(); }
    const QString &text() const { return m_text; }

private:
    Kind m_kind = Kind::Absent;
    QJsonValue m_json;
    QString m_text;
};

struct HttpResponse {
    int statusCode = 0;
    HttpHeaders headers;
    HttpBody body;
    QUrl url; // where the answer came from, after redirects

    std::optional<QByteArray> header(const QByteArray &name) const;
};

// A failure of the HTTP client itself: an error status (with the answer), or no usable answer
// (no connection, no progress within the transfer time-out, an answer the caller cannot use, a
// redirect that is not followed, a hook that failed).
class HttpFailure : public OperationalFailure {
public:
    HttpFailure(std::optional<HttpResponse> response, std::optional<QString> explanation);

    const std::optional<HttpResponse> &response() const { return m_response; }
    // The client's own readable description of the failure, if it has one.
    const std::optional<QString> &explanation() const { return m_explanation; }

private:
    std::optional<HttpResponse> m_response;
    std::optional<QString> m_explanation;
};

// Runs around every request, in the order the hooks were added. A request hook may change the
// request; an error hook sees every failure before the caller does and cannot change it.
class HttpHooks {
public:
    virtual ~HttpHooks() = default;
    virtual QCoro::Task<HttpRequest> onRequest(HttpRequest request) = 0;
    virtual QCoro::Task<void> onError(HttpFailure failure) = 0;
};

// The HTTP client of the Service API: JSON in, JSON or text out, with a base URL and hooks.
class HttpClient {
public:
    static constexpr int maxRedirects = 5;
    // Answer bodies above this size are refused without reading the rest.
    static constexpr qint64 maxBodyBytes = 16 * 1024 * 1024;

    // A request ends with a connection failure once nothing was sent or received for
    // `transferTimeout`.
    HttpClient(QString baseUrl, std::chrono::milliseconds transferTimeout);
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    const QString &baseUrl() const { return m_baseUrl; }
    std::chrono::milliseconds transferTimeout() const { return m_transferTimeout; }
    // The hooks must outlive the client.
    void addHooks(HttpHooks *hooks);

    QCoro::Task<HttpResponse> send(HttpRequest request);

    QCoro::Task<HttpResponse> get(QString path, HttpQuery query = {}, ExpectBody expect = ExpectBody::Any);
    QCoro::Task<HttpResponse> post(QString path, std::optional<OrderedJsonObject> body = std::nullopt,
                                   ExpectBody expect = ExpectBody::Any);

    // The base URL followed directly by the path, every doubled slash after the scheme reduced to
    // one, then the query.
    static QUrl joinUrl(const QString &baseUrl, const QString &path, const HttpQuery &query);
    // True for "application/json", "text/json" and any type ending in "+json".
    static bool isJsonContentType(const QByteArray &contentType);
    // A few lines naming the status code and its class.
    static QString statusExplanation(int statusCode);
    // Why a redirect from `from` to `to` is not followed, or none when it may be. A body never
    // goes to another origin, and nothing goes from https to http.
    static std::optional<QString> redirectRefusal(const QUrl &from, const QUrl &to, bool carriesBody);

private:
    QCoro::Task<HttpResponse> transfer(HttpRequest request);

    QString m_baseUrl;
    std::chrono::milliseconds m_transferTimeout;
    std::vector<HttpHooks *> m_hooks;
};

// The one network access manager of the process, created on first use.
QNetworkAccessManager *networkAccessManager();

} // namespace vexo
