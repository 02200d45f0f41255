/*
 * Turns the bytes of a connection into HttpRequest values, and HttpResponse values back into
 * bytes. HttpRequestReader is a stage machine: read() takes lines off the front of the caller's
 * buffer, first the request line, then headers up to a blank line, then exactly Content-Length
 * body bytes. Any check that fails goes through fail(), which stores the status and message the
 * caller answers with. After Complete the caller must call takeRequest() to reset the reader;
 * bytes still in the buffer then belong to the next request. responseBytes always writes a JSON
 * body with its Content-Length, and requestLogLine escapes what it logs.
 */
#include "http_message.h"

#include <QJsonDocument>

#include <cctype>
#include <optional>
#include <utility>

namespace vexo::devserver {

namespace {

// A status not listed here, such as 418, still goes out, with the status line "HTTP/1.1 418
// Unknown".
const char *reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Unknown";
    }
}

// A token of RFC 9110: method names and header field names.
bool isToken(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // A space, a colon or any byte above 0x7F falls outside both the ranges and the list, so
        // it ends the token.
        if (!alnum && !QByteArrayView("!#$%&'*+-.^_`|~").contains(c))
            return false;
    }
    return true;
}

bool isVisibleAscii(const QByteArray &text)
{
    for (const char c : text) {
        // Where char is signed, bytes above 0x7F compare as negative and fall below 0x21, so they
        // are refused along with space and every control byte.
        if (c < 0x21 || c > 0x7E)
            return false;
    }
    return true;
}

// Field values may hold visible characters, spaces, tabs and bytes above ASCII, but no other control character.
bool isFieldValue(const QByteArray &text)
{
    for (const char c : text) {
        // The cast lets bytes above 0x7F through as UTF-8 or other text, instead of being seen as
        // negative control bytes.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
            return false;
    }
    return true;
}

bool hasToken(const QByteArray &list, const QByteArray &token)
{
    // The value is a comma-separated list, so "keep-alive, Close" matches "close" once each item
    // is trimmed and compared without case.
    for (const QByteArray &item : list.split(',')) {
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QString loggable(const QByteArray &text)
{
    QString result;
    // Only the first 200 bytes are kept; every byte outside visible ASCII becomes %XX in
    // upper-case hex, so a space gives %20 and a carriage return %0D.
    for (const char c : text.left(200)) {
        if (c < 0x21 || c > 0x7E)
            result += QStringLiteral("%%1").arg(static_cast<unsigned char>(c), 2, 16, QLatin1Char('0')).toUpper();
        else
            result += QLatin1Char(c);
    }
    // An empty text gives "-", so every log line keeps the same number of fields.
    return result.isEmpty() ? QStringLiteral("-") : result;
}

} // namespace

QByteArray HttpRequest::header(const QByteArray &name) const
{
    // The first match wins and later headers of the same name are not seen; a missing header and
    // an empty one both give an empty array.
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

HttpResponse errorResponse(int status, const QString &message)
{
    return {status, QJsonObject{{QStringLiteral("message"), message}}, {}};
}

QByteArray responseBytes(const HttpResponse &response, bool closing, bool headOnly)
{
    // The body is serialised first so that Content-Length is its byte count; for HEAD the length
    // stays that of the body even though the body itself is left out.
    const QByteArray body = QJsonDocument(response.body).toJson(QJsonDocument::Compact);
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status)
        + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    // The handler's headers follow the fixed Content-Type and Content-Length lines.
    for (const auto &[name, value] : response.headers)
        bytes += name + ": " + value + "\r\n";
    if (closing)
        bytes += "Connection: close\r\n";
    bytes += "\r\n";
    if (!headOnly)
        bytes += body;
    return bytes;
}

QString requestLogLine(const QByteArray &method, const QByteArray &path, int status)
{
    // The method is cut to 16 bytes here and the path to 200 by loggable.
    return QStringLiteral("%1 %2 %3").arg(loggable(method.left(16)), loggable(path), QString::number(status));
}

HttpRequestReader::HttpRequestReader(const HttpLimits &limits)
    : m_limits(limits)
{
}

// The stage is left as it is; the status and message are kept for failureStatus() and
// failureMessage().
HttpRequestReader::State HttpRequestReader::fail(int status, const QString &message)
{
    m_failureStatus = status;
    m_failureMessage = message;
    return State::Failed;
}

HttpRequestReader::State HttpRequestReader::read(QByteArray &buffer)
{
    // One call goes on until a line or the body is incomplete, so a buffer already holding a whole
    // request yields Complete at once.
    while (true) {
        switch (m_stage) {
        case Stage::RequestLine:
        case Stage::Headers: {
            const bool requestLine = m_stage == Stage::RequestLine;
            const qsizetype end = buffer.indexOf('\n');
            const qsizetype lineBytes = end < 0 ? buffer.size() : end + 1;
            // The limit is checked before a newline is found, so a line that never ends is refused
            // as soon as it outgrows the limit: with the default 8192, a 9000-byte buffer without
            // '\n' fails 414 at once. Header lines are counted together through m_headerBytes,
            // line ends included.
            if (requestLine ? lineBytes > m_limits.requestLine : m_headerBytes + lineBytes > m_limits.headerSection) {
                return requestLine ? fail(414, QStringLiteral("The request line is too long"))
                                   : fail(431, QStringLiteral("The request headers are too large"));
            }
            if (end < 0)
                return State::NeedMore;
            QByteArray line = buffer.left(end);
            buffer.remove(0, end + 1);
            m_consumed += end + 1;
            // A line may end with CRLF or with a bare LF.
            if (line.endsWith('\r'))
                line.chop(1);
            State state = State::NeedMore;
            if (requestLine) {
                // Blank lines before a request are tolerated, as HTTP asks.
                if (line.isEmpty())
                    continue;
                // Empty lines before the request line still count in m_consumed, so started() is
                // true after them.
                state = readRequestLine(line);
            } else {
                m_headerBytes += end + 1;
                state = line.isEmpty() ? headersComplete() : readHeaderLine(line);
            }
            if (state == State::Failed)
                return state;
            // Leaves the switch only; the loop then reads the next line in whatever stage the line
            // just read set.
            break;
        }
        case Stage::Body:
            // m_bodyLength was held to limits.body in headersComplete, so the buffer never has to
            // grow past that limit for the body.
            if (buffer.size() < m_bodyLength)
                return State::NeedMore;
            m_request.body = buffer.left(m_bodyLength);
            buffer.remove(0, m_bodyLength);
            m_stage = Stage::Done;
            return State::Complete;
        case Stage::Done:
            return State::Complete;
        }
    }
}

HttpRequestReader::State HttpRequestReader::readRequestLine(const QByteArray &line)
{
    // Splitting at single spaces makes two spaces in a row, or a trailing space, give more than
    // three parts, which fails. The target must start with '/', so "*" and absolute URLs are
    // refused.
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3 || !isToken(parts[0]) || !parts[1].startsWith('/') || !isVisibleAscii(parts[1])
        || parts[1].contains('#')) {
        return fail(400, QStringLiteral("Malformed request line"));
    }
    const QByteArray &version = parts[2];
    if (version == "HTTP/1.1") {
        m_keepAlive = true;
    } else if (version == "HTTP/1.0") {
        m_keepAlive = false;
    } else if (version.size() == 8 && version.startsWith("HTTP/") && std::isdigit(version[5]) && version[6] == '.'
               && std::isdigit(version[7])) {
        return fail(505, QStringLiteral("Only HTTP/1.1 is supported"));
    } else {
        return fail(400, QStringLiteral("Malformed request line"));
    }

    m_request.method = parts[0];
    const QByteArray &target = parts[1];
    // The target is split at its first '?': "/v1/nodes/a%20b?x=1" gives path "/v1/nodes/a%20b",
    // segments ["v1", "nodes", "a b"] and query "x=1".
    const qsizetype question = target.indexOf('?');
    m_request.path = question < 0 ? target : target.left(question);
    if (question >= 0)
        m_request.query = QUrlQuery(QString::fromLatin1(target.mid(question + 1)));
    const QList<QByteArray> segments = m_request.path.split('/');
    // Starting at 1 skips the empty piece before the leading '/'; a trailing slash leaves an empty
    // last segment, so "/v1/" gives ["v1", ""].
    for (qsizetype i = 1; i < segments.size(); ++i)
        m_request.segments.append(QString::fromUtf8(QByteArray::fromPercentEncoding(segments[i])));
    m_stage = Stage::Headers;
    return State::NeedMore;
}

HttpRequestReader::State HttpRequestReader::readHeaderLine(const QByteArray &line)
{
    // A line that starts with white space would continue the previous one (obsolete line folding).
    const qsizetype colon = line.indexOf(':');
    // A colon at index 0 means an empty name, and no colon gives -1; both are refused.
    if (line.startsWith(' ') || line.startsWith('\t') || colon <= 0)
        return fail(400, QStringLiteral("Malformed header line"));
    const QByteArray name = line.left(colon);
    // A name must be a token, so a space before the colon fails; spaces around the value are
    // trimmed off.
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (!isToken(name) || !isFieldValue(value))
        return fail(400, QStringLiteral("Malformed header line"));
    // The count is checked before appending, so a request holds at most headerCount headers.
    if (m_request.headers.size() >= m_limits.headerCount)
        return fail(431, QStringLiteral("Too many request headers"));
    m_request.headers.append({name, value});
    return State::NeedMore;
}

HttpRequestReader::State HttpRequestReader::headersComplete()
{
    std::optional<qsizetype> length;
    for (const auto &[name, value] : std::as_const(m_request.headers)) {
        // Any Transfer-Encoding is refused, even next to a Content-Length.
        if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            return fail(501, QStringLiteral("Transfer-Encoding is not supported; send Content-Length"));
        if (name.compare("Content-Length", Qt::CaseInsensitive) != 0)
            continue;
        bool digits = !value.isEmpty();
        for (const char c : value)
            digits = digits && std::isdigit(static_cast<unsigned char>(c));
        if (!digits)
            return fail(400, QStringLiteral("Malformed Content-Length"));
        bool ok = false;
        // Up to 18 digits always fit a qlonglong; a longer value, even one such as twenty digits
        // of leading zeros and a 5, is answered 413.
        const qlonglong number = value.size() <= 18 ? value.toLongLong(&ok) : 0;
        if (!ok || number > m_limits.body)
            return fail(413, QStringLiteral("The request body is too large"));
        // Repeated Content-Length headers are accepted only when they all agree.
        if (length && *length != number)
            return fail(400, QStringLiteral("Conflicting Content-Length"));
        length = static_cast<qsizetype>(number);
    }
    // Without Content-Length the body is empty and read() completes at once.
    m_bodyLength = length.value_or(0);
    if (hasToken(m_request.header("Connection"), "close"))
        m_keepAlive = false;
    // The interim 100 answer is only wanted when a body is still to come.
    m_continue = m_bodyLength > 0 && m_request.header("Expect").compare("100-continue", Qt::CaseInsensitive) == 0;
    m_stage = Stage::Body;
    return State::NeedMore;
}

HttpRequest HttpRequestReader::takeRequest()
{
    // All state of one request is reset; m_keepAlive is not, because the next request line sets it
    // again.
    HttpRequest request = std::move(m_request);
    m_request = HttpRequest();
    m_stage = Stage::RequestLine;
    m_consumed = 0;
    m_headerBytes = 0;
    m_bodyLength = 0;
    m_continue = false;
    return request;
}

bool HttpRequestReader::takeContinueRequest()
{
    // Reading the flag also clears it, so the interim 100 answer is written at most once per
    // request.
    return std::exchange(m_continue, false);
}

} // namespace vexo::devserver
