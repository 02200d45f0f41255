/*
 * Sends Service API requests over Qt's network stack as coroutines and turns every outcome into an
 * HttpResponse or an HttpFailure. send passes the request through each hook's onRequest in the
 * order added, then transfer, which follows redirects itself and watches each reply with a
 * TransferWatch for stalls and oversized bodies. An answer outside 2xx fails with the response
 * attached, so callers can still read its body. Any failure from a hook or from transfer is shown
 * to every hook's onError and then rethrown unchanged. The process shares one
 * QNetworkAccessManager.
 */
#include "core/api/http_client.h"

#include "core/qt/delete_later.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

#include <memory>

namespace vexo {

namespace {

// Returns the first match, ignoring case, so "content-type" finds "Content-Type". setHeader keeps
// one entry per name on requests, but a response may repeat a header and only its first value
// comes back.
std::optional<QByteArray> findHeader(const HttpHeaders &headers, const QByteArray &name)
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

using ReplyPtr = DeleteLaterPtr<QNetworkReply>;

// Watches one reply while it runs: ends it when nothing moved for the time-out or when its body
// outgrows the limit, and takes the body in as it arrives.
class TransferWatch : public QObject {
public:
    TransferWatch(QNetworkReply *reply, std::chrono::milliseconds timeout) : m_reply(reply)
    {
        m_timer.setSingleShot(true);
        m_timer.setInterval(timeout);
        connect(&m_timer, &QTimer::timeout, this, [this] { end(m_timedOut); });
        // Every sign of progress restarts the single-shot timer, so the time-out measures idle
        // time, not the whole transfer: with 30 s, a download that sends a chunk every 10 s never
        // times out.
        const auto progressed = [this] { m_timer.start(); };
        connect(reply, &QNetworkReply::uploadProgress, this, progressed);
        connect(reply, &QNetworkReply::downloadProgress, this, progressed);
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
            m_timer.start();
            // A declared Content-Length above the limit ends the reply before any of its body is
            // read.
            const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > HttpClient::maxBodyBytes)
                end(m_tooLarge);
        });
        connect(reply, &QNetworkReply::readyRead, this, [this] {
            m_timer.start();
            collect();
        });
        // After the reply has finished, the timer can no longer fire and mark a completed reply as
        // timed out.
        connect(reply, &QNetworkReply::finished, &m_timer, &QTimer::stop);
        // Starts the first interval now, so a request that never emits any signal still times out.
        m_timer.start();
    }

    bool timedOut() const { return m_timedOut; }
    bool tooLarge() const { return m_tooLarge; }

    // The whole body, once the reply has finished.
    QByteArray takeBody()
    {
        // Picks up bytes still buffered after the last readyRead.
        collect();
        return std::exchange(m_body, {});
    }

private:
    void collect()
    {
        // Once an abort is pending, further bytes are left unread.
        if (m_ending)
            return;
        m_body += m_reply->readAll();
        // With 16 MiB (16777216 bytes), the chunk that brings the body to 16777217 bytes discards
        // it and ends the reply.
        if (m_body.size() > HttpClient::maxBodyBytes) {
            m_body.clear();
            end(m_tooLarge);
        }
    }

    // Aborted from the event loop: the reply's finished signal resumes the waiting request, which
    // must not happen inside one of this object's own slots.
    void end(bool &reason)
    {
        // The first reason wins, so at most one of the time-out and size flags is ever set.
        if (m_ending)
            return;
        m_ending = true;
        reason = true;
        m_timer.stop();
        QMetaObject::invokeMethod(m_reply, &QNetworkReply::abort, Qt::QueuedConnection);
    }

    // Not owned: the ReplyPtr in transfer owns the reply and outlives this watch.
    QNetworkReply *m_reply;
    QTimer m_timer;
    QByteArray m_body;
    bool m_timedOut = false;
    bool m_tooLarge = false;
    // Set once by end; afterwards collect stops reading and later calls to end do nothing.
    bool m_ending = false;
};

// Errors that mean the answer never arrived whole, even if a status line was read. The others
// (content and server errors) are Qt's names for the status the server sent.
bool isTransportError(QNetworkReply::NetworkError error)
{
    if (error == QNetworkReply::NoError)
        return false;
    // Relies on Qt numbering the connection errors below the first proxy error.
    if (error < QNetworkReply::ProxyConnectionRefusedError)
        return true; // connection errors, including time-outs, cancels and redirect errors
    switch (error) {
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::UnknownProxyError:
    // The remaining protocol errors stand for statuses the server sent, so their answer is kept.
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolFailure:
        return true;
    default:
        return false;
    }
}

// 300, 304 and 305 are not followed; they fail later as statuses outside 2xx, with the response
// attached.
bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int defaultPort(const QUrl &url)
{
    if (url.scheme() == QLatin1String("https"))
        return 443;
    if (url.scheme() == QLatin1String("http"))
        return 80;
    return -1;
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(defaultPort(a)) == b.port(defaultPort(b));
}

// A non-JSON type always gives a present text body, even an empty one: a 2xx answer with no
// Content-Type and no bytes is present text, which fails an ExpectBody::Object request.
HttpBody decodeBody(const QByteArray &contentType, QByteArray bytes)
{
    if (!HttpClient::isJsonContentType(contentType))
        return HttpBody::fromText(QString::fromUtf8(bytes));
    // Some servers put a UTF-8 byte-order mark before the JSON text.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    // An empty JSON body, or one left empty by the mark's removal, is absent; a JSON null also
    // becomes absent through fromJson.
    if (bytes.isEmpty())
        return {};
    const std::optional<QJsonValue> value = parseJson(bytes);
    // A body that claims to be JSON but is not stays readable as text.
    if (!value)
        return HttpBody::fromText(QString::fromUtf8(bytes));
    return HttpBody::fromJson(*value);
}

QString connectionExplanation(const QString &underlying)
{
    return QStringLiteral("The connection to the server failed: %1").arg(underlying);
}

} // namespace

// ---------------------------------------------------------------------------------------------

std::optional<QByteArray> HttpRequest::header(const QByteArray &name) const
{
    return findHeader(headers, name);
}

// Removing every case variant first leaves exactly one entry, appended last: an existing
// "authorization" is replaced, not duplicated.
void HttpRequest::setHeader(const QByteArray &name, const QByteArray &value)
{
    removeHeader(name);
    headers.append({name, value});
}

void HttpRequest::removeHeader(const QByteArray &name)
{
    headers.removeIf([&name](const auto &header) { return header.first.compare(name, Qt::CaseInsensitive) == 0; });
}

// A Json body therefore never holds null or undefined.
HttpBody HttpBody::fromJson(const QJsonValue &value)
{
    HttpBody body;
    if (value.isNull() || value.isUndefined())
        return body;
    body.m_kind = Kind::Json;
    body.m_json = value;
    return body;
}

HttpBody HttpBody::fromText(const QString &text)
{
    HttpBody body;
    body.m_kind = Kind::Text;
    body.m_text = text;
    return body;
}

std::optional<QByteArray> HttpResponse::header(const QByteArray &name) const
{
    return findHeader(headers, name);
}

// The base text falls back to a generic message, while explanation() stays empty, so readers can
// tell whether the client described the failure itself.
HttpFailure::HttpFailure(std::optional<HttpResponse> response, std::optional<QString> explanation)
    : OperationalFailure(explanation.value_or(QStringLiteral("Network request failed"))),
      m_response(std::move(response)), m_explanation(std::move(explanation))
{
}

// ---------------------------------------------------------------------------------------------

HttpClient::HttpClient(QString baseUrl, std::chrono::milliseconds transferTimeout)
    : m_baseUrl(std::move(baseUrl)), m_transferTimeout(transferTimeout)
{
}

// Not owned and not checked for duplicates: hooks added twice run twice, in both onRequest and
// onError.
void HttpClient::addHooks(HttpHooks *hooks)
{
    m_hooks.push_back(hooks);
}

QCoro::Task<HttpResponse> HttpClient::get(QString path, HttpQuery query, ExpectBody expect)
{
    return send({.method = "GET", .path = std::move(path), .query = std::move(query), .expect = expect});
}

QCoro::Task<HttpResponse> HttpClient::post(QString path, std::optional<OrderedJsonObject> body, ExpectBody expect)
{
    return send({.method = "POST", .path = std::move(path), .body = std::move(body), .expect = expect});
}

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request)
{
    // Added before the hooks run, so a hook sees the header and may replace it.
    if (request.body && !request.header("Content-Type"))
        request.setHeader("Content-Type", "application/json");

    std::exception_ptr failure;
    try {
        // Each hook receives the request as the previous hook returned it.
        for (HttpHooks *hooks : m_hooks)
            request = co_await hooks->onRequest(std::move(request));
    } catch (...) {
        // A hook that throws stops the request before any transfer, and the failure carries no
        // response.
        failure = std::make_exception_ptr(HttpFailure(
            std::nullopt,
            QStringLiteral("The request could not be prepared: %1").arg(failureText(std::current_exception()))));
    }

    if (!failure) {
        try {
            co_return co_await transfer(std::move(request));
        } catch (const HttpFailure &) {
            failure = std::current_exception();
        }
    }

    // Every failure passes every error hook; a hook that fails itself does not change what the
    // caller gets.
    std::optional<HttpFailure> seen;
    // failure always holds an HttpFailure at this point, either built above or caught from
    // transfer, so seen is always set; the copy lets each hook take its own value.
    try {
        std::rethrow_exception(failure);
    } catch (const HttpFailure &httpFailure) {
        seen = httpFailure;
    }
    // Only HttpFailure is caught around transfer, so any other exception leaves send without
    // reaching the error hooks.
    for (HttpHooks *hooks : m_hooks) {
        try {
            co_await hooks->onError(*seen);
        } catch (...) {
        }
    }
    // Rethrows the stored exception itself, not the copy shown to the hooks.
    std::rethrow_exception(failure);
}

QCoro::Task<HttpResponse> HttpClient::transfer(HttpRequest request)
{
    // Method, payload and headers are copied because a redirect may change them, while
    // request.expect is still read when the final answer arrives.
    QUrl url = joinUrl(m_baseUrl, request.path, request.query);
    QByteArray method = request.method;
    QByteArray payload = request.body ? request.body->toCompactJson() : QByteArray();
    bool hasPayload = request.body.has_value();
    HttpHeaders headers = request.headers;

    for (int redirects = 0;; ++redirects) {
        QNetworkRequest outgoing(url);
        outgoing.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        for (const auto &[name, value] : headers)
            outgoing.setRawHeader(name, value);

        // Without a payload the overload sends no body at all; the ReplyPtr releases each reply at
        // the end of its loop pass.
        ReplyPtr reply(hasPayload ? networkAccessManager()->sendCustomRequest(outgoing, method, payload)
                                  : networkAccessManager()->sendCustomRequest(outgoing, method));
        // Built before awaiting so that no signal during the wait is missed; it is destroyed with
        // its connections at the end of the pass.
        TransferWatch watch(reply.get(), m_transferTimeout);
        co_await reply.get();

        // The seconds are derived from milliseconds: a 30000 ms time-out reads "30 seconds".
        if (watch.timedOut()) {
            throw HttpFailure(std::nullopt, connectionExplanation(QStringLiteral("nothing was sent or received for %1 seconds")
                                                                      .arg(double(m_transferTimeout.count()) / 1000.0)));
        }
        if (watch.tooLarge()) {
            throw HttpFailure(std::nullopt, QStringLiteral("The server's answer is larger than %1 MiB")
                                                .arg(maxBodyBytes / (1024 * 1024)));
        }
        const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A missing status means no status line was read (for example a failed host lookup); a
        // transport error means the answer arrived incomplete even if one was. A 404, by contrast,
        // continues as an ordinary answer.
        if (!statusAttribute.isValid() || isTransportError(reply->error()))
            throw HttpFailure(std::nullopt, connectionExplanation(reply->errorString()));
        const int status = statusAttribute.toInt();

        const QByteArray location = reply->rawHeader("Location");
        // A redirect status without a Location is treated as the final answer and fails as a
        // status outside 2xx.
        if (isRedirect(status) && !location.isEmpty()) {
            // redirects counts those already followed: with 5, the redirects at 0 to 4 are
            // followed and the sixth redirect answer fails.
            if (redirects == maxRedirects) {
                throw HttpFailure(std::nullopt,
                                  QStringLiteral("The server redirected the request more than %1 times").arg(maxRedirects));
            }
            // A relative Location such as "/other" keeps the current scheme, host and port.
            const QUrl target = url.resolved(QUrl::fromEncoded(location));
            if (!target.isValid() || (target.scheme() != QLatin1String("http") && target.scheme() != QLatin1String("https"))) {
                throw HttpFailure(std::nullopt, QStringLiteral("The server redirected the request to an unsupported address"));
            }
            // 303 turns any method but HEAD into GET; 301 and 302 do so only for POST; 307 and 308
            // keep the method and the body.
            const bool toGet = (status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST");
            // The body counts only if it will be sent again; a POST redirected with 303 sends
            // none, so it may go to another origin.
            if (const auto refusal = redirectRefusal(url, target, hasPayload && !toGet))
                throw HttpFailure(std::nullopt, *refusal);
            // The bearer token belongs to the Service API's origin and never follows a redirect away from it.
            if (!sameOrigin(url, target)) {
                headers.removeIf([](const auto &header) {
                    return header.first.compare("Authorization", Qt::CaseInsensitive) == 0;
                });
            }
            // The Content-Type goes too, because no body follows; an Authorization header survives
            // only on the same origin.
            if (toGet) {
                method = "GET";
                payload.clear();
                hasPayload = false;
                headers.removeIf([](const auto &header) {
                    return header.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
                });
            }
            url = target;
            continue;
        }

        HttpResponse response;
        response.statusCode = status;
        // The final URL after all redirects, not the one first asked for.
        response.url = url;
        for (const auto &pair : reply->rawHeaderPairs())
            response.headers.append({pair.first, pair.second});
        response.body = decodeBody(reply->rawHeader("Content-Type"), watch.takeBody());

        // The response, body included, goes with the failure, so ApiClient::formatError can take
        // the server's "message" from it.
        if (status < 200 || status > 299)
            throw HttpFailure(std::move(response), statusExplanation(status));
        // This failure has neither response nor explanation, so its text is the generic fallback;
        // an absent body passes.
        if (request.expect == ExpectBody::Object && response.body.isPresent() && !response.body.isObject())
            throw HttpFailure(std::nullopt, std::nullopt);
        co_return response;
    }
}

QUrl HttpClient::joinUrl(const QString &baseUrl, const QString &path, const HttpQuery &query)
{
    const QString joined = baseUrl + path;
    const qsizetype schemeEnd = joined.indexOf(QLatin1String("://"));
    const qsizetype start = schemeEnd < 0 ? 0 : schemeEnd + 3;
    QString rest = joined.mid(start);
    while (rest.contains(QLatin1String("//")))
        rest.replace(QLatin1String("//"), QLatin1String("/"));

    QUrl url(joined.left(start) + rest);
    if (!query.isEmpty()) {
        QStringList items;
        // Each key and value is percent-encoded on its own, so "a b&c" becomes "a%20b%26c"; pairs
        // keep their order, and repeated keys are kept.
        for (const auto &[key, value] : query) {
            items.append(QString::fromLatin1(QUrl::toPercentEncoding(key)) + QLatin1Char('=')
                         + QString::fromLatin1(QUrl::toPercentEncoding(value)));
        }
        url.setQuery(items.join(QLatin1Char('&')));
    }
    return url;
}

std::optional<QString> HttpClient::redirectRefusal(const QUrl &from, const QUrl &to, bool carriesBody)
{
    // Leaving https is refused even without a body; going from http to https is allowed.
    if (from.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
        && to.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
        return QStringLiteral("The server redirected the request from a secure to an insecure address, which was not followed");
    }
    // The body may hold a password or a private key, meant for the Service API alone.
    if (carriesBody && !sameOrigin(from, to))
        return QStringLiteral("The server redirected the request and its contents to another server, which was not followed");
    return std::nullopt;
}

bool HttpClient::isJsonContentType(const QByteArray &contentType)
{
    // Parameters and case are dropped: "Application/JSON; charset=utf-8" gives "application/json",
    // and "application/problem+json" also counts.
    const qsizetype parameters = contentType.indexOf(';');
    const QByteArray mediaType = (parameters < 0 ? contentType : contentType.left(parameters)).trimmed().toLower();
    return mediaType == "application/json" || mediaType == "text/json" || mediaType.endsWith("+json");
}

// Picks the class from the hundreds range: 503 reads "server error", and 600 or 99 read
// "non-standard".
QString HttpClient::statusExplanation(int statusCode)
{
    QString kind;
    QString meaning;
    if (statusCode >= 100 && statusCode <= 199) {
        kind = QStringLiteral("informational");
        meaning = QStringLiteral("An informational status does not complete a request.");
    } else if (statusCode >= 200 && statusCode <= 299) {
        kind = QStringLiteral("success");
        meaning = QStringLiteral("The request itself succeeded.");
    } else if (statusCode >= 300 && statusCode <= 399) {
        kind = QStringLiteral("redirection");
        meaning = QStringLiteral("The answer points to another address, which was not followed.");
    } else if (statusCode >= 400 && statusCode <= 499) {
        kind = QStringLiteral("client error");
        meaning = QStringLiteral("The server would not handle the request as it was sent.");
    } else if (statusCode >= 500 && statusCode <= 599) {
        kind = QStringLiteral("server error");
        meaning = QStringLiteral("The server failed to handle the request.");
    } else {
        kind = QStringLiteral("non-standard");
        meaning = QStringLiteral("The status code is outside the ranges that HTTP defines.");
    }
    return QStringLiteral("The server answered with status code %1 (%2).\n"
                          "Only status codes from 200 to 299 count as success.\n%3")
        .arg(statusCode)
        .arg(kind, meaning);
}

QNetworkAccessManager *networkAccessManager()
{
    // The QPointer clears itself if the manager is destroyed with the application, so a later call
    // creates a new one.
    static QPointer<QNetworkAccessManager> manager;
    if (!manager) {
        manager = new QNetworkAccessManager(QCoreApplication::instance());
        // Redirects are followed by HttpClient itself, which keeps the bearer token on its origin.
        manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    return manager;
}

} // namespace vexo
