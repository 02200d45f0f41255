/*
 * Answers the JSON API: handle matches path segments to a handler, each handler returns a Reply or
 * throws ApiError, and run turns either into an HttpResponse marked no-store. All routes but login
 * answer synchronously. login validates the body, then queues the password check on
 * PasswordChecker; its start callback applies the per-e-mail and per-address failure limits and
 * loads the account, and its done callback records the outcome and issues tokens. Sessions are
 * found by token digest and live only while younger than sessionLifetime. registerDevice gives
 * each device an address from its node's pool and seals its private key for nodeConfig.
 */
#include "service_api.h"

#include "address_pool.h"
#include "wireguard_text.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QUrlQuery>
#include <QUuid>

#include <stdexcept>

namespace vexo::devserver {

namespace {

// A refusal with its status and the message the client shows.
class ApiError : public std::runtime_error {
public:
    // message keeps the client text as given, and headers travel with the error into the response
    // that run builds.
    ApiError(int status, const QString &message, HttpHeaders headers = {})
        : std::runtime_error(message.toStdString())
        , status(status)
        , message(message)
        , headers(std::move(headers))
    {
    }
    int status;
    QString message;
    HttpHeaders headers;
};

QJsonObject dataBody(const QJsonValue &data)
{
    return QJsonObject{{QStringLiteral("data"), data}};
}

QJsonObject requestObject(const HttpRequest &request)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw ApiError(400, QStringLiteral("The request body must be a JSON object"));
    return document.object();
}

QString requireText(const QJsonObject &body, const char *key, qsizetype maxLength = 1024)
{
    const QJsonValue value = body.value(QLatin1String(key));
    if (!value.isString())
        throw ApiError(400, QStringLiteral("\"%1\" is missing or not a text").arg(QLatin1String(key)));
    // An empty text passes here; maxLength counts UTF-16 code units, as QString::size does, and
    // its default of 1024 covers the e-mail, password, node_id and both keys.
    if (value.toString().size() > maxLength)
        throw ApiError(400, QStringLiteral("\"%1\" is too long").arg(QLatin1String(key)));
    return value.toString();
}

QString requireNonEmptyText(const QJsonObject &body, const char *key, qsizetype maxLength)
{
    const QString text = requireText(body, key, maxLength);
    if (text.trimmed().isEmpty())
        throw ApiError(400, QStringLiteral("\"%1\" must not be empty").arg(QLatin1String(key)));
    return text;
}

QByteArray requireKey(const QJsonObject &body, const char *key)
{
    const auto decoded = crypto::decodeKey(requireText(body, key));
    if (!decoded)
        throw ApiError(400, QStringLiteral("\"%1\" is not a WireGuard key (Base64 of 32 bytes)").arg(QLatin1String(key)));
    return *decoded;
}

QJsonValue textOrNull(const std::optional<QString> &text)
{
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

// Only listing fields go out; a node's keys, endpoint, address pool, DNS and allowed networks stay
// on the server.
QJsonObject nodeJson(const NodeRecord &node)
{
    return {
        {QStringLiteral("id"), node.id},
        {QStringLiteral("nameZh"), node.nameZh},
        {QStringLiteral("nameEn"), node.nameEn},
        {QStringLiteral("countryCode"), node.countryCode},
        {QStringLiteral("flagEmoji"), textOrNull(node.flagEmoji)},
        {QStringLiteral("status"), node.status},
        {QStringLiteral("sortOrder"), node.sortOrder},
        {QStringLiteral("isPremium"), node.isPremium},
    };
}

QString isoTime(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODate);
}

QByteArray bearerToken(const HttpRequest &request)
{
    const QByteArray value = request.header("Authorization").trimmed();
    // The value is trimmed first and the scheme matches in any letter case, so "bearer abc " gives
    // abc; a bare "Bearer" gives an empty token, which requireSession refuses.
    if (value.size() > 7 && value.left(7).compare("Bearer ", Qt::CaseInsensitive) == 0)
        return value.mid(7).trimmed();
    return {};
}

QDateTime sessionsCreatedAfter(std::chrono::seconds lifetime)
{
    // A session is live while it was created after this instant; with a lifetime of 3600 s, one
    // created 61 minutes ago falls before it.
    return QDateTime::currentDateTimeUtc().addSecs(-lifetime.count());
}

void requireMethod(const HttpRequest &request, const QByteArray &method)
{
    // The 405 carries an Allow header naming the one method the route takes.
    if (request.method != method)
        throw ApiError(405, QStringLiteral("Method not allowed"), {{"Allow", method}});
}

} // namespace

// m_dummyHash hashes a random token that no one is told, for login to check unknown e-mail
// addresses against.
ServiceApi::ServiceApi(DevDatabase &db, const SealingKey &sealingKey, ServiceApiOptions options, Log log)
    : m_db(db)
    , m_sealingKey(sealingKey)
    , m_options(options)
    , m_log(std::move(log))
    , m_dummyHash(crypto::hashPassword(crypto::newToken()))
    , m_accountFailures(options.failedSignInsPerAccount, options.failedSignInWindow)
    , m_addressFailures(options.failedSignInsPerAddress, options.failedSignInWindow)
    , m_passwords(options.parallelPasswordChecks)
{
    // Expired sessions are removed once now and then every ten minutes; requireSession applies the
    // same cut-off to its own lookup as well.
    removeExpiredSessions();
    m_sessionSweep.setInterval(std::chrono::minutes(10));
    m_sessionSweep.callOnTimeout([this] {
        // A failed sweep is logged instead of escaping the timer callback, and the timer keeps
        // running for the next one.
        try {
            removeExpiredSessions();
        } catch (const std::exception &failure) {
            m_log(QStringLiteral("internal failure: %1").arg(QString::fromUtf8(failure.what())));
        }
    });
    m_sessionSweep.start();
}

void ServiceApi::removeExpiredSessions()
{
    m_db.removeSessionsCreatedBefore(sessionsCreatedAfter(m_options.sessionLifetime));
}

void ServiceApi::handle(const HttpRequest &request, const HttpResponder &responder)
{
    const QStringList &path = request.segments;
    // Matches the whole path segment by segment; a null name stands for any one segment, so
    // {"v1","nodes",nullptr,"config"} takes /v1/nodes/<id>/config with the id in path[2].
    const auto is = [&](std::initializer_list<const char *> names) {
        if (path.size() != static_cast<qsizetype>(names.size()))
            return false;
        qsizetype i = 0;
        for (const char *name : names) {
            if (name && path[i] != QLatin1String(name))
                return false;
            ++i;
        }
        return true;
    };

    // Login answers later, through responder, once its password check is done, so it bypasses the
    // synchronous send below; any other method still gets the 405 through run.
    if (is({"v1", "auth", "login"})) {
        if (request.method == "POST")
            login(request, responder);
        else
            responder.send(run([&]() -> Reply { requireMethod(request, "POST"); return {}; }));
        return;
    }
    responder.send(run([&]() -> Reply {
        if (is({"v1", "auth", "logout"})) {
            requireMethod(request, "POST");
            return logout(request);
        }
        if (is({"v1", "nodes"})) {
            requireMethod(request, "GET");
            return nodes(request);
        }
        if (is({"v1", "nodes", nullptr, "config"})) {
            requireMethod(request, "GET");
            return nodeConfig(path[2], request);
        }
        if (is({"v1", "user", "devices"})) {
            requireMethod(request, "POST");
            return registerDevice(request);
        }
        if (is({"v1", "user", "subscription"})) {
            requireMethod(request, "GET");
            return subscription(request);
        }
        // An unknown path, or a known one with extra segments, is 404 whatever the method.
        throw ApiError(404, QStringLiteral("Not found"));
    }));
}

HttpResponse ServiceApi::run(const std::function<Reply()> &handler)
{
    HttpResponse response;
    try {
        // A handler's Reply gives status and body; an ApiError gives its status, message and
        // headers, plus the Bearer challenge on 401; any other exception is logged and answered
        // with a bare 500, so its text never reaches the client.
        const Reply reply = handler();
        response.status = reply.status;
        response.body = reply.body;
    } catch (const ApiError &error) {
        response = errorResponse(error.status, error.message);
        response.headers = error.headers;
        if (error.status == 401)
            response.headers.append({QByteArrayLiteral("WWW-Authenticate"), QByteArrayLiteral("Bearer")});
    } catch (const std::exception &failure) {
        // Our own failure texts carry no request values, so they may be logged.
        m_log(QStringLiteral("internal failure: %1").arg(QString::fromUtf8(failure.what())));
        response = errorResponse(500, QStringLiteral("Internal server error"));
    }
    // Answers carry tokens and keys: never keep them in a cache.
    response.headers.append({QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store")});
    return response;
}

SessionRecord ServiceApi::requireSession(const HttpRequest &request)
{
    const QByteArray token = bearerToken(request);
    if (token.isEmpty())
        throw ApiError(401, QStringLiteral("Sign-in required"));
    // Only the digest of the token is looked up, never the token itself, and only sessions created
    // after the lifetime cut-off count; a missing token and an ended session get different
    // messages.
    const auto session = m_db.activeSession(crypto::tokenDigest(QString::fromLatin1(token)),
                                            sessionsCreatedAfter(m_options.sessionLifetime));
    if (!session)
        throw ApiError(401, QStringLiteral("Your session has ended. Please sign in again."));
    return *session;
}

void ServiceApi::login(const HttpRequest &request, const HttpResponder &responder)
{
    QString email;
    QString password;
    // Body problems are answered at once, before the request is queued or counts against any
    // limit.
    const HttpResponse refusal = run([&]() -> Reply {
        const QJsonObject body = requestObject(request);
        email = requireText(body, "email").trimmed().toLower();
        password = requireText(body, "password");
        return {};
    });
    // A status other than 200 means the validation step threw, and refusal holds its error
    // response.
    if (refusal.status != 200) {
        responder.send(refusal);
        return;
    }

    // Failures count per e-mail address, known or not, so that the limit tells nothing about which accounts exist.
    const QString address = request.peer.toString();
    // start and done run at different times, so the account found by start reaches done through
    // this shared object, which both callbacks copy.
    auto account = std::make_shared<std::optional<AccountRecord>>();
    const auto start = [this, email, address, account, responder]() -> std::optional<QByteArray> {
        // A request whose responder has closed while it was queued is dropped without a hash or a
        // reply.
        if (!responder.isOpen())
            return std::nullopt;
        // Limits are read when the job's turn comes, so failures recorded while it waited count,
        // and the longer wait wins. Example: 90 s left reads as (90 + 59) / 60 = 2 minutes, with
        // Retry-After 90.
        const qint64 wait = std::max(m_accountFailures.retryAfter(email), m_addressFailures.retryAfter(address));
        if (wait > 0) {
            responder.send(run([&]() -> Reply {
                throw ApiError(429,
                               QStringLiteral("Too many failed sign-ins. Please try again in %1 minutes.")
                                   .arg((wait + 59) / 60),
                               {{"Retry-After", QByteArray::number(wait)}});
            }));
            return std::nullopt;
        }
        std::optional<QByteArray> hash;
        // An unknown e-mail is checked against m_dummyHash, so it costs the same work as a known
        // one; if the lookup throws, hash stays empty, the 500 from run is sent and no check runs.
        const HttpResponse failure = run([&]() -> Reply {
            *account = m_db.accountByEmail(email);
            hash = *account ? (*account)->passwordHash : m_dummyHash;
            return {};
        });
        if (!hash)
            responder.send(failure);
        return hash;
    };
    const auto done = [this, email, address, account, responder](bool matches) {
        responder.send(run([&]() -> Reply {
            // An unknown account is refused even if the dummy hash matched. A success clears only
            // the e-mail's count, so one good sign-in from an address leaves that address's
            // failures standing.
            if (!matches || !*account) {
                m_accountFailures.recordFailure(email);
                m_addressFailures.recordFailure(address);
                throw ApiError(401, QStringLiteral("Wrong e-mail address or password"));
            }
            m_accountFailures.clear(email);
            const AccountRecord &user = **account;
            const QString accessToken = crypto::newToken();
            const QString refreshToken = crypto::newToken();
            // Only digests of the tokens are stored; the tokens themselves appear once, in this
            // reply.
            m_db.insertSession(user.id, crypto::tokenDigest(accessToken), crypto::tokenDigest(refreshToken));
            return {200, dataBody(QJsonObject{
                             {QStringLiteral("token"), accessToken},
                             {QStringLiteral("refresh_token"), refreshToken},
                             {QStringLiteral("user"), QJsonObject{{QStringLiteral("id"), user.id},
                                                                  {QStringLiteral("email"), user.email},
                                                                  {QStringLiteral("lang"), user.lang}}},
                         })};
        }));
    };
    m_passwords.check(start, password, done);
}

ServiceApi::Reply ServiceApi::logout(const HttpRequest &request)
{
    const SessionRecord session = requireSession(request);
    m_db.revokeSession(session.id);
    return {200, dataBody(QJsonObject{})};
}

ServiceApi::Reply ServiceApi::nodes(const HttpRequest &request)
{
    requireSession(request);
    QJsonArray list;
    for (const NodeRecord &node : m_db.nodes())
        list.append(nodeJson(node));
    return {200, dataBody(list)};
}

ServiceApi::Reply ServiceApi::registerDevice(const HttpRequest &request)
{
    const SessionRecord session = requireSession(request);
    const QJsonObject body = requestObject(request);
    const QString nodeId = requireText(body, "node_id");
    const QString name = requireNonEmptyText(body, "name", 100);
    const QString platform = requireNonEmptyText(body, "platform", 32);
    const QByteArray publicKey = requireKey(body, "client_public_key");
    const QByteArray privateKey = requireKey(body, "client_private_key");
    // A pair that does not match would give a tunnel that never completes a handshake.
    if (crypto::publicKeyOf(privateKey) != publicKey)
        throw ApiError(400, QStringLiteral("\"client_public_key\" does not belong to \"client_private_key\""));

    const auto node = m_db.node(nodeId);
    if (!node)
        throw ApiError(404, QStringLiteral("Node not found"));
    const auto pool = AddressPool::parse(node->addressPool);
    // A pool that does not parse is a server fault, not the client's, and leaves through run as a
    // logged 500.
    if (!pool)
        throw std::runtime_error("a node's address pool in the database is not valid");

    DeviceRecord device;
    device.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    device.accountId = session.accountId;
    device.nodeId = node->id;
    device.name = name;
    device.platform = platform;
    device.publicKey = crypto::encodeKey(publicKey);
    // The private key is sealed together with the device id, and nodeConfig opens it with the same
    // id.
    device.sealedPrivateKey = m_sealingKey.seal(crypto::encodeKey(privateKey).toLatin1(), device.id.toUtf8());
    device.createdAt = QDateTime::currentDateTimeUtc();

    m_db.transaction([&] {
        // The node tells its peers apart by public key, so one key is one device per node.
        if (m_db.publicKeyRegistered(node->id, device.publicKey))
            throw ApiError(409, QStringLiteral("This public key is already registered on this node"));
        // devicesPerNode counts per account and node: with a limit of 3, a fourth device on the
        // same node is refused while other nodes stay open.
        if (m_db.deviceCount(session.accountId, node->id) >= m_options.devicesPerNode) {
            throw ApiError(409, QStringLiteral("This account already has %1 devices on this node, the most it may have")
                                    .arg(m_options.devicesPerNode));
        }
        // An address a removed device left comes first; otherwise the one after the highest in use.
        // Both are single index lookups, however many devices the node has.
        std::optional<qint64> offset = m_db.lowestReleasedOffset(node->id);
        if (offset) {
            m_db.takeReleasedOffset(node->id, *offset);
        } else {
            // With no device yet on the node, the first offset is AddressPool::firstDeviceOffset;
            // if the highest in use is 7, the next is 8, refused once it passes lastDeviceOffset.
            offset = m_db.highestOffset(node->id).value_or(AddressPool::firstDeviceOffset - 1) + 1;
            if (*offset > pool->lastDeviceOffset())
                throw ApiError(409, QStringLiteral("This node has no free address left"));
        }
        device.addressOffset = *offset;
        device.address = pool->at(*offset).toString();
        m_db.insertDevice(device);
    });

    return {201, dataBody(QJsonObject{
                     {QStringLiteral("id"), device.id},
                     {QStringLiteral("node_id"), device.nodeId},
                     {QStringLiteral("name"), device.name},
                     {QStringLiteral("platform"), device.platform},
                     {QStringLiteral("client_public_key"), device.publicKey},
                     {QStringLiteral("address"), device.address},
                     {QStringLiteral("created_at"), isoTime(device.createdAt)},
                 })};
}

ServiceApi::Reply ServiceApi::nodeConfig(const QString &nodeId, const HttpRequest &request)
{
    const SessionRecord session = requireSession(request);
    // FullyDecoded, so a percent-encoded id is compared in its plain form; an empty or absent
    // device_id is a 400.
    const QString deviceId = request.query.queryItemValue(QStringLiteral("device_id"), QUrl::FullyDecoded);
    if (deviceId.isEmpty())
        throw ApiError(400, QStringLiteral("The query parameter \"device_id\" is required"));

    const auto node = m_db.node(nodeId);
    if (!node)
        throw ApiError(404, QStringLiteral("Node not found"));
    // Another account's device reads as unknown, so ids cannot be probed.
    const auto device = m_db.device(deviceId);
    if (!device || device->accountId != session.accountId)
        throw ApiError(404, QStringLiteral("Device not found"));
    // A device of this account on another node is 403, not 404, since the account does own it.
    if (device->nodeId != node->id)
        throw ApiError(403, QStringLiteral("This device is registered for another node"));

    const auto privateKey = m_sealingKey.open(device->sealedPrivateKey, device->id.toUtf8());
    // The key opens only with the key file and device id used to seal it; failing that is a server
    // fault and goes out as a logged 500.
    if (!privateKey)
        throw std::runtime_error("a device key could not be unsealed (wrong or replaced key file?)");

    return {200, dataBody(QJsonObject{
                     {QStringLiteral("device_id"), device->id},
                     {QStringLiteral("server_address"), node->endpointHost},
                     {QStringLiteral("wg_config"), clientConfig(*node, QString::fromLatin1(*privateKey), device->address)},
                 })};
}

ServiceApi::Reply ServiceApi::subscription(const HttpRequest &request)
{
    const SessionRecord session = requireSession(request);
    const auto subscription = m_db.subscriptionOf(session.accountId);
    if (!subscription) {
        // No subscription is still a 200, with the same fields as a real one, so clients read a
        // single shape.
        return {200, dataBody(QJsonObject{
                         {QStringLiteral("id"), QJsonValue::Null},
                         {QStringLiteral("status"), QStringLiteral("inactive")},
                         {QStringLiteral("days_left"), 0},
                         {QStringLiteral("expires_at"), QJsonValue::Null},
                         {QStringLiteral("plan"), QJsonValue::Null},
                     })};
    }

    // Days left counts a started day as a whole one, so a fresh 30-day plan shows 30.
    const qint64 secondsLeft = QDateTime::currentDateTimeUtc().secsTo(subscription->expiresAt);
    // Example: 30 days less one second left gives (2591999 + 86399) / 86400 = 30; one second left
    // gives 1; none or past gives 0.
    const qint64 daysLeft = secondsLeft > 0 ? (secondsLeft + 86399) / 86400 : 0;
    QString status = subscription->status;
    // Only "active" becomes "expired" when no day is left; any other stored status is passed on
    // unchanged.
    if (status == QStringLiteral("active") && daysLeft == 0)
        status = QStringLiteral("expired");

    QJsonValue plan = QJsonValue::Null;
    if (subscription->plan) {
        plan = QJsonObject{{QStringLiteral("id"), subscription->plan->id},
                           {QStringLiteral("nameZh"), subscription->plan->nameZh},
                           {QStringLiteral("nameEn"), subscription->plan->nameEn}};
    }
    return {200, dataBody(QJsonObject{
                     {QStringLiteral("id"), subscription->id},
                     {QStringLiteral("status"), status},
                     {QStringLiteral("days_left"), daysLeft},
                     {QStringLiteral("expires_at"), isoTime(subscription->expiresAt)},
                     {QStringLiteral("plan"), plan},
                 })};
}

} // namespace vexo::devserver
