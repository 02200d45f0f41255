#include "service_api.h"

#include "address_pool.h"
#include "wireguard_text.h"

#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QUrlQuery>
#include <QUuid>

#include <stdexcept>

namespace vexo::devserver {

namespace {

using Method = QHttpServerRequest::Method;
using StatusCode = QHttpServerResponder::StatusCode;

// A refusal with its status and the message the client shows.
class ApiError : public std::runtime_error {
public:
    ApiError(int status, const QString &message)
        : std::runtime_error(message.toStdString())
        , status(status)
        , message(message)
    {
    }
    int status;
    QString message;
};

QJsonObject dataBody(const QJsonValue &data)
{
    return QJsonObject{{QStringLiteral("data"), data}};
}

QJsonObject requestObject(const QHttpServerRequest &request)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(request.body(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw ApiError(400, QStringLiteral("The request body must be a JSON object"));
    return document.object();
}

QString requireText(const QJsonObject &body, const char *key, qsizetype maxLength = 1024)
{
    const QJsonValue value = body.value(QLatin1String(key));
    if (!value.isString())
        throw ApiError(400, QStringLiteral("\"%1\" is missing or not a text").arg(QLatin1String(key)));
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

QByteArray bearerToken(const QHttpServerRequest &request)
{
    for (const auto &[name, value] : request.headers()) {
        if (name.compare("Authorization", Qt::CaseInsensitive) != 0)
            continue;
        const QByteArray trimmed = value.trimmed();
        if (trimmed.size() > 7 && trimmed.left(7).compare("Bearer ", Qt::CaseInsensitive) == 0)
            return trimmed.mid(7).trimmed();
        return {};
    }
    return {};
}

const char *methodName(Method method)
{
    switch (method) {
    case Method::Get:
        return "GET";
    case Method::Post:
        return "POST";
    case Method::Put:
        return "PUT";
    case Method::Delete:
        return "DELETE";
    case Method::Head:
        return "HEAD";
    case Method::Options:
        return "OPTIONS";
    case Method::Patch:
        return "PATCH";
    default:
        return "OTHER";
    }
}

} // namespace

ServiceApi::ServiceApi(DevDatabase &db, const SealingKey &sealingKey, Log log)
    : m_db(db)
    , m_sealingKey(sealingKey)
    , m_log(std::move(log))
{
}

void ServiceApi::install(QHttpServer &server)
{
    const int post = static_cast<int>(Method::Post);
    const int get = static_cast<int>(Method::Get);
    server.route("/v1/auth/login", [this, post](const QHttpServerRequest &request) {
        return respond(request, post, [&] { return login(request); });
    });
    server.route("/v1/auth/logout", [this, post](const QHttpServerRequest &request) {
        return respond(request, post, [&] { return logout(request); });
    });
    server.route("/v1/nodes", [this, get](const QHttpServerRequest &request) {
        return respond(request, get, [&] { return nodes(request); });
    });
    server.route("/v1/nodes/<arg>/config", [this, get](const QString &nodeId, const QHttpServerRequest &request) {
        return respond(request, get, [&] { return nodeConfig(nodeId, request); });
    });
    server.route("/v1/user/devices", [this, post](const QHttpServerRequest &request) {
        return respond(request, post, [&] { return registerDevice(request); });
    });
    server.route("/v1/user/subscription", [this, get](const QHttpServerRequest &request) {
        return respond(request, get, [&] { return subscription(request); });
    });
    server.setMissingHandler([this](const QHttpServerRequest &request, QHttpServerResponder &&responder) {
        respond(request, -1, [] () -> Reply { throw ApiError(404, QStringLiteral("Not found")); })
            .write(std::move(responder));
    });
}

QHttpServerResponse ServiceApi::respond(const QHttpServerRequest &request, int allowedMethod,
                                        const std::function<Reply()> &handler)
{
    Reply reply;
    bool challenge = false;
    try {
        if (allowedMethod >= 0 && static_cast<int>(request.method()) != allowedMethod)
            throw ApiError(405, QStringLiteral("Method not allowed"));
        reply = handler();
    } catch (const ApiError &error) {
        reply = {error.status, QJsonObject{{QStringLiteral("message"), error.message}}};
        challenge = error.status == 401;
    } catch (const std::exception &failure) {
        // Our own failure texts carry no request values, so they may be logged.
        m_log(QStringLiteral("internal failure: %1").arg(QString::fromUtf8(failure.what())));
        reply = {500, QJsonObject{{QStringLiteral("message"), QStringLiteral("Internal server error")}}};
    }

    QHttpServerResponse response(reply.body, static_cast<StatusCode>(reply.status));
    // Answers carry tokens and keys: never keep them in a cache.
    response.setHeader("Cache-Control", "no-store");
    if (challenge)
        response.setHeader("WWW-Authenticate", "Bearer");
    if (reply.status == 405)
        response.setHeader("Allow", methodName(static_cast<Method>(allowedMethod)));
    // The path only, percent-encoded: the query and the headers may hold ids and tokens.
    m_log(QStringLiteral("%1 %2 %3")
              .arg(QLatin1String(methodName(request.method())),
                   request.url().path(QUrl::FullyEncoded).left(200))
              .arg(reply.status));
    return response;
}

SessionRecord ServiceApi::requireSession(const QHttpServerRequest &request)
{
    const QByteArray token = bearerToken(request);
    if (token.isEmpty())
        throw ApiError(401, QStringLiteral("Sign-in required"));
    const auto session = m_db.activeSession(crypto::tokenDigest(QString::fromLatin1(token)));
    if (!session)
        throw ApiError(401, QStringLiteral("Your session has ended. Please sign in again."));
    return *session;
}

ServiceApi::Reply ServiceApi::login(const QHttpServerRequest &request)
{
    const QJsonObject body = requestObject(request);
    const QString email = requireText(body, "email");
    const QString password = requireText(body, "password");

    const auto account = m_db.accountByEmail(email.trimmed().toLower());
    if (!account || !crypto::verifyPassword(account->passwordHash, password))
        throw ApiError(401, QStringLiteral("Wrong e-mail address or password"));

    const QString accessToken = crypto::newToken();
    const QString refreshToken = crypto::newToken();
    m_db.insertSession(account->id, crypto::tokenDigest(accessToken), crypto::tokenDigest(refreshToken));
    return {200, dataBody(QJsonObject{
                     {QStringLiteral("token"), accessToken},
                     {QStringLiteral("refresh_token"), refreshToken},
                     {QStringLiteral("user"), QJsonObject{{QStringLiteral("id"), account->id},
                                                          {QStringLiteral("email"), account->email},
                                                          {QStringLiteral("lang"), account->lang}}},
                 })};
}

ServiceApi::Reply ServiceApi::logout(const QHttpServerRequest &request)
{
    const SessionRecord session = requireSession(request);
    m_db.revokeSession(session.id);
    return {200, dataBody(QJsonObject{})};
}

ServiceApi::Reply ServiceApi::nodes(const QHttpServerRequest &request)
{
    requireSession(request);
    QJsonArray list;
    for (const NodeRecord &node : m_db.nodes())
        list.append(nodeJson(node));
    return {200, dataBody(list)};
}

ServiceApi::Reply ServiceApi::registerDevice(const QHttpServerRequest &request)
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
    if (!pool)
        throw std::runtime_error("a node's address pool in the database is not valid");

    DeviceRecord device;
    device.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    device.accountId = session.accountId;
    device.nodeId = node->id;
    device.name = name;
    device.platform = platform;
    device.publicKey = crypto::encodeKey(publicKey);
    device.sealedPrivateKey = m_sealingKey.seal(crypto::encodeKey(privateKey).toLatin1(), device.id.toUtf8());
    device.createdAt = QDateTime::currentDateTimeUtc();

    m_db.transaction([&] {
        // The node tells its peers apart by public key, so one key is one device per node.
        if (m_db.publicKeyRegistered(node->id, device.publicKey))
            throw ApiError(409, QStringLiteral("This public key is already registered on this node"));
        QSet<quint32> taken;
        for (const DeviceRecord &other : m_db.devicesOfNode(node->id))
            taken.insert(QHostAddress(other.address).toIPv4Address());
        const auto address = pool->firstFree(taken);
        if (!address)
            throw ApiError(409, QStringLiteral("This node has no free address left"));
        device.address = address->toString();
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

ServiceApi::Reply ServiceApi::nodeConfig(const QString &nodeId, const QHttpServerRequest &request)
{
    const SessionRecord session = requireSession(request);
    const QString deviceId = request.query().queryItemValue(QStringLiteral("device_id"), QUrl::FullyDecoded);
    if (deviceId.isEmpty())
        throw ApiError(400, QStringLiteral("The query parameter \"device_id\" is required"));

    const auto node = m_db.node(nodeId);
    if (!node)
        throw ApiError(404, QStringLiteral("Node not found"));
    // Another account's device reads as unknown, so ids cannot be probed.
    const auto device = m_db.device(deviceId);
    if (!device || device->accountId != session.accountId)
        throw ApiError(404, QStringLiteral("Device not found"));
    if (device->nodeId != node->id)
        throw ApiError(403, QStringLiteral("This device is registered for another node"));

    const auto privateKey = m_sealingKey.open(device->sealedPrivateKey, device->id.toUtf8());
    if (!privateKey)
        throw std::runtime_error("a device key could not be unsealed (wrong or replaced key file?)");

    return {200, dataBody(QJsonObject{
                     {QStringLiteral("device_id"), device->id},
                     {QStringLiteral("server_address"), node->endpointHost},
                     {QStringLiteral("wg_config"), clientConfig(*node, QString::fromLatin1(*privateKey), device->address)},
                 })};
}

ServiceApi::Reply ServiceApi::subscription(const QHttpServerRequest &request)
{
    const SessionRecord session = requireSession(request);
    const auto subscription = m_db.subscriptionOf(session.accountId);
    if (!subscription) {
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
    const qint64 daysLeft = secondsLeft > 0 ? (secondsLeft + 86399) / 86400 : 0;
    QString status = subscription->status;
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
