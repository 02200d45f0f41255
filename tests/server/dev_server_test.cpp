// The development Service API, driven as the client drives it: the real executable on a loopback
// port with its own database file, spoken to over HTTP.

#include "dev_server_process.h"
#include "server_with_options.h"

#include <QDateTime>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>

#include <memory>

namespace {

// Both keys are held as Base64 text, the form the server and WireGuard configurations use.
struct KeyPair {
    QString privateKey;
    QString publicKey;
};

// Needs sodium_init() to have run; initTestCase does that before any data function calls this.
KeyPair newKeyPair()
{
    QByteArray privateKey(32, '\0');
    randombytes_buf(privateKey.data(), 32);
    // Curve25519 clamping: the low three bits of byte 0 are cleared.
    privateKey[0] = static_cast<char>(privateKey[0] & 0xF8);
    // The top bit of byte 31 is cleared and bit 6 is set, so the scalar is a valid X25519 private
    // key.
    privateKey[31] = static_cast<char>((privateKey[31] & 0x7F) | 0x40);
    QByteArray publicKey(32, '\0');
    // Derives the matching public key from the clamped private key.
    crypto_scalarmult_curve25519_base(reinterpret_cast<unsigned char *>(publicKey.data()),
                                      reinterpret_cast<const unsigned char *>(privateKey.constData()));
    // 32 bytes encode to 44 Base64 characters.
    return {QString::fromLatin1(privateKey.toBase64()), QString::fromLatin1(publicKey.toBase64())};
}

// Compact JSON, the same form the client sends.
QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Returns an empty object when the file cannot be opened or holds no JSON object, and callers
// treat empty as failure.
QJsonObject readJsonFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Builds an Authorization value from a token; an empty token gives "Bearer " with nothing after
// it.
QByteArray bearer(const QString &token)
{
    return "Bearer " + token.toLatin1();
}

// What the client demands of every listed node before it accepts the list.
QString clientNodeProblem(const QJsonValue &value)
{
    // Returns the name of the first problem found, or an empty string when the node passes.
    if (!value.isObject())
        return QStringLiteral("not an object");
    const QJsonObject node = value.toObject();
    for (const char *key : {"id", "nameZh", "nameEn", "countryCode", "status"}) {
        if (!node.value(QLatin1String(key)).isString())
            return QStringLiteral("%1 is not a string").arg(QLatin1String(key));
    }
    const QJsonValue flag = node.value(QStringLiteral("flagEmoji"));
    if (!(flag.isString() || flag.isNull() || flag.isUndefined()))
        return QStringLiteral("flagEmoji");
    const QJsonValue sortOrder = node.value(QStringLiteral("sortOrder"));
    // Whole numbers pass: 3.0 converts to 3, which equals 3.0. 2.5 fails because toInteger() gives
    // 0 for a value that is not whole.
    if (!(sortOrder.isNull() || sortOrder.isUndefined()
          || (sortOrder.isDouble() && sortOrder.toDouble() == static_cast<double>(sortOrder.toInteger()))))
        return QStringLiteral("sortOrder");
    const QJsonValue premium = node.value(QStringLiteral("isPremium"));
    if (!(premium.isBool() || premium.isNull() || premium.isUndefined()))
        return QStringLiteral("isPremium");
    return {};
}

// A WireGuard configuration as section name -> key -> value; a repeated section or key is an error.
struct WgConfig {
    // QMap keeps keys sorted, so comparing keys() checks which sections exist, not the order they
    // appear in.
    QMap<QString, QMap<QString, QString>> sections;
    // Holds the last problem found; empty means the text parsed cleanly.
    QString problem;
};

// Lines are trimmed, and blank lines and "#" lines are skipped. "[Name]" starts a section, and
// other lines split at their first "=", so "PrivateKey = abc=" keeps "abc=" as the value.
WgConfig parseWgConfig(const QString &text)
{
    WgConfig config;
    QString section;
    for (const QString &rawLine : text.split(QLatin1Char('\n'))) {
        const QString line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            section = line.mid(1, line.size() - 2);
            if (config.sections.contains(section))
                config.problem = QStringLiteral("section %1 twice").arg(section);
            // operator[] creates the section even if no keys follow, so an empty section still
            // appears in keys().
            config.sections[section];
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // A key line before any section, or a line without "=", is recorded as stray and then
        // skipped.
        if (section.isEmpty() || equals < 0) {
            config.problem = QStringLiteral("stray line: %1").arg(line);
            continue;
        }
        const QString key = line.left(equals).trimmed();
        if (config.sections[section].contains(key))
            config.problem = QStringLiteral("%1 twice").arg(key);
        config.sections[section][key] = line.mid(equals + 1).trimmed();
    }
    return config;
}

// Sets (or with a null value removes) the member at a path like "nodes/0/wireguard/endpoint".
QJsonValue withChange(const QJsonValue &value, QStringList path, const QJsonValue &replacement)
{
    // When the path is used up, the replacement is returned.
    if (path.isEmpty())
        return replacement;
    // The path is consumed one segment at a time, so "accounts/1/password" goes to the second
    // account and then to its password member.
    const QString head = path.takeFirst();
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        const int index = head.toInt();
        // The array is copied, its element is rebuilt recursively, and the copy is returned; the
        // input value is never modified.
        array[index] = withChange(array.at(index), path, replacement);
        return array;
    }
    QJsonObject object = value.toObject();
    // A null replacement removes the member, but only at the last segment.
    if (path.isEmpty() && replacement.isNull())
        object.remove(head);
    else
        object[head] = withChange(object.value(head), path, replacement);
    return object;
}

} // namespace

// Qt Test runs the slots in declaration order, so outputHoldsNoSecret runs last and sees every
// secret the earlier tests added to m_secrets. Tests that restart a server or count addresses
// start their own DevServerProcess on a separate database.
class DevServerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void signIn_data();
    void signIn();
    void malformedBodyIsRefused_data();
    void malformedBodyIsRefused();
    void authorizationIsRequired_data();
    void authorizationIsRequired();
    void unknownRouteAndMethod();
    void nodeListPassesClientChecks_data();
    void nodeListPassesClientChecks();
    void signOutRevokesOnlyThatSession();
    void registeredDeviceGetsWorkingConfig();
    void registrationRefusals();
    void configRefusals_data();
    void configRefusals();
    void subscription_data();
    void subscription();
    void peersCommand();
    void deviceLimitAndAddressReuse();
    void sessionsExpire();
    void requestLogLines();
    void restartKeepsSessionsAndDevices();
    void databaseOfTheFirstVersionIsUpgraded();
    void storedFilesAreOwnerOnlyAndKeyFileIsKept();
    void brokenSeedStopsStart_data();
    void brokenSeedStopsStart();
    void outputHoldsNoSecret();

private:
    // On a 200 answer the access and refresh tokens are also added to m_secrets.
    QString signIn(DevServerProcess &server, const QString &email, const QString &password);
    // Each call creates a new session with its own token.
    QString aliceToken() { return signIn(*m_server, m_alice.first, m_alice.second); }
    QString bobToken() { return signIn(*m_server, m_bob.first, m_bob.second); }
    // Registers a fresh key pair; returns the answer's data object (empty on failure).
    QJsonObject registerDevice(const QUrl &base, const QString &token, const QString &nodeId, const KeyPair &keys);
    // Looks up a node in the seed by id and returns an empty object when no node has that id.
    QJsonObject nodeSeed(const QString &nodeId) const;
    // Paths are given without the /v1 prefix, which comes from the base URL, as the logged "GET
    // /v1/nodes/..." lines show.
    HttpAnswer send(const QByteArray &method, const QString &path, const std::optional<QByteArray> &body = std::nullopt,
                    const std::optional<QByteArray> &authorization = std::nullopt)
    {
        return sendRequest(m_network, m_server->baseUrl(), method, path, body, authorization);
    }

    QTemporaryDir m_dir;
    QString m_seedPath;
    QJsonObject m_seed;
    QPair<QString, QString> m_alice;
    QPair<QString, QString> m_bob;
    QNetworkAccessManager m_network;
    std::unique_ptr<DevServerProcess> m_server;
    // Everything secret the server saw or handed out, to look for in its output.
    QStringList m_secrets;
};

void DevServerTest::initTestCase()
{
    // sodium_init() returns 1 when already initialized and -1 only on failure, so >= 0 accepts
    // both success values.
    QVERIFY(sodium_init() >= 0);
    QVERIFY(m_dir.isValid());
    QVERIFY2(QFile::exists(DevServerProcess::executable()), "VEXO_DEV_SERVER must name the server executable");
    m_seedPath = qEnvironmentVariable("VEXO_DEV_SERVER_TEST_SEED");
    m_seed = readJsonFile(m_seedPath);
    QVERIFY2(!m_seed.isEmpty(), "VEXO_DEV_SERVER_TEST_SEED must name the test seed");

    // The first two seeded accounts become m_alice and m_bob as (email, password) pairs.
    const QJsonArray accounts = m_seed.value(QStringLiteral("accounts")).toArray();
    m_alice = {accounts.at(0)[QStringLiteral("email")].toString(), accounts.at(0)[QStringLiteral("password")].toString()};
    m_bob = {accounts.at(1)[QStringLiteral("email")].toString(), accounts.at(1)[QStringLiteral("password")].toString()};
    m_secrets << m_alice.second << m_bob.second;
    // Every node's WireGuard private key is also a secret that must never appear in the server
    // output.
    for (const QJsonValue &node : m_seed.value(QStringLiteral("nodes")).toArray())
        m_secrets << node[QStringLiteral("wireguard")][QStringLiteral("privateKey")].toString();

    // The shared server uses "shared.sqlite" in the temporary directory.
    m_server = std::make_unique<DevServerProcess>(m_dir.filePath(QStringLiteral("shared.sqlite")), m_seedPath);
    QVERIFY2(m_server->start(), m_server->output().constData());
}

void DevServerTest::cleanupTestCase()
{
    // The shared server is destroyed here, at the end of the run.
    m_server.reset();
}

QString DevServerTest::signIn(DevServerProcess &server, const QString &email, const QString &password)
{
    const HttpAnswer answer = sendRequest(m_network, server.baseUrl(), "POST", QStringLiteral("/auth/login"),
                                          json({{QStringLiteral("email"), email}, {QStringLiteral("password"), password}}));
    const QString token = answer.data().value(QStringLiteral("token")).toString();
    // Only a successful sign-in has tokens worth recording.
    if (answer.status == 200) {
        m_secrets << token << answer.data().value(QStringLiteral("refresh_token")).toString();
    }
    return token;
}

QJsonObject DevServerTest::registerDevice(const QUrl &base, const QString &token, const QString &nodeId,
                                          const KeyPair &keys)
{
    // The private key is recorded as a secret before it is sent, whatever the answer.
    m_secrets << keys.privateKey;
    // The body carries both keys; the config test later finds this private key in the Interface
    // section.
    const HttpAnswer answer = sendRequest(m_network, base, "POST", QStringLiteral("/user/devices"),
                                          json({{QStringLiteral("node_id"), nodeId},
                                                {QStringLiteral("name"), QStringLiteral("VEXO windows device")},
                                                {QStringLiteral("platform"), QStringLiteral("windows")},
                                                {QStringLiteral("client_public_key"), keys.publicKey},
                                                {QStringLiteral("client_private_key"), keys.privateKey}}),
                                          bearer(token));
    // Only 201 counts as a registration; any other status gives an empty object.
    return answer.status == 201 ? answer.data() : QJsonObject();
}

QJsonObject DevServerTest::nodeSeed(const QString &nodeId) const
{
    for (const QJsonValue &node : m_seed.value(QStringLiteral("nodes")).toArray()) {
        if (node[QStringLiteral("id")].toString() == nodeId)
            return node.toObject();
    }
    return {};
}

void DevServerTest::signIn_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("status");

    // The password's surrounding spaces are significant.
    const QString alicePassword = QStringLiteral(" alice password ");
    QTest::newRow("right password") << QStringLiteral("alice@vexo.test") << alicePassword << 200;
    // The e-mail is trimmed and matched without regard to case.
    QTest::newRow("e-mail with spaces and capitals") << QStringLiteral("  ALICE@vexo.test ") << alicePassword << 200;
    // The password must match exactly, spaces and case included.
    QTest::newRow("password without its spaces") << QStringLiteral("alice@vexo.test") << alicePassword.trimmed() << 401;
    QTest::newRow("password in other case") << QStringLiteral("alice@vexo.test") << alicePassword.toUpper() << 401;
    QTest::newRow("another account's password") << QStringLiteral("alice@vexo.test") << QStringLiteral("bob-password")
                                                << 401;
    QTest::newRow("unknown e-mail") << QStringLiteral("nobody@vexo.test") << alicePassword << 401;
    QTest::newRow("empty fields") << QString() << QString() << 401;
}

void DevServerTest::signIn()
{
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(int, status);

    // No Authorization header is sent, because sign-in needs none.
    const HttpAnswer answer = send("POST", QStringLiteral("/auth/login"),
                                   json({{QStringLiteral("email"), email}, {QStringLiteral("password"), password}}));
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.contentType, QByteArrayLiteral("application/json"));
    // body holds the parsed JSON object, if the answer had one.
    QVERIFY(answer.body);
    if (status != 200) {
        QVERIFY(!answer.message().isEmpty());
        // A refusal carries a message and no "data" member.
        QVERIFY(!answer.body->contains(QStringLiteral("data")));
        return;
    }
    const QJsonObject data = answer.data();
    const QString token = data.value(QStringLiteral("token")).toString();
    const QString refreshToken = data.value(QStringLiteral("refresh_token")).toString();
    m_secrets << token << refreshToken;
    // Both tokens are at least 32 characters long and differ from each other.
    QVERIFY(token.size() >= 32);
    QVERIFY(refreshToken.size() >= 32);
    QVERIFY(token != refreshToken);
    const QJsonObject user = data.value(QStringLiteral("user")).toObject();
    QVERIFY(!user.value(QStringLiteral("id")).toString().isEmpty());
    QCOMPARE(user.value(QStringLiteral("email")).toString(), QStringLiteral("alice@vexo.test"));
    // The user's language comes from the seed and is "zh" for this account.
    QCOMPARE(user.value(QStringLiteral("lang")).toString(), QStringLiteral("zh"));
    // The token works; the refresh token is no access token.
    QCOMPARE(send("GET", QStringLiteral("/nodes"), std::nullopt, bearer(token)).status, 200);
    // The refresh token is refused as a bearer token.
    QCOMPARE(send("GET", QStringLiteral("/nodes"), std::nullopt, bearer(refreshToken)).status, 401);
}

void DevServerTest::malformedBodyIsRefused_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");

    // Sign-in rows cover a body that is not JSON, an empty body, a JSON value that is not an
    // object, cut-off JSON, a missing member and wrongly typed members.
    const QString login = QStringLiteral("/auth/login");
    QTest::newRow("sign-in: not JSON") << login << QByteArrayLiteral("email=alice@vexo.test");
    QTest::newRow("sign-in: empty body") << login << QByteArray();
    QTest::newRow("sign-in: a list") << login << QByteArrayLiteral("[\"alice@vexo.test\", \"x\"]");
    QTest::newRow("sign-in: a text") << login << QByteArrayLiteral("\"alice@vexo.test\"");
    QTest::newRow("sign-in: cut short") << login << QByteArrayLiteral("{\"email\": \"alice@vexo.test\", ");
    QTest::newRow("sign-in: no password") << login << QByteArrayLiteral("{\"email\": \"alice@vexo.test\"}");
    QTest::newRow("sign-in: e-mail a number") << login << QByteArrayLiteral("{\"email\": 7, \"password\": \"x\"}");
    QTest::newRow("sign-in: password null") << login
                                           << QByteArrayLiteral("{\"email\": \"alice@vexo.test\", \"password\": null}");

    const KeyPair keys = newKeyPair();
    const KeyPair other = newKeyPair();
    // Builds a valid registration body, then removes the member named by drop and/or sets the
    // member named by key. For example, device(nullptr, 1, "node_id") makes node_id the number 1.
    const auto device = [&](const char *drop, const QJsonValue &replacement = QJsonValue::Undefined,
                            const char *key = nullptr) {
        QJsonObject body{{QStringLiteral("node_id"), QStringLiteral("alpha")},
                         {QStringLiteral("name"), QStringLiteral("VEXO windows device")},
                         {QStringLiteral("platform"), QStringLiteral("windows")},
                         {QStringLiteral("client_public_key"), keys.publicKey},
                         {QStringLiteral("client_private_key"), keys.privateKey}};
        if (drop)
            body.remove(QLatin1String(drop));
        if (key)
            body[QLatin1String(key)] = replacement;
        return json(body);
    };
    const QString devices = QStringLiteral("/user/devices");
    QTest::newRow("device: not JSON") << devices << QByteArrayLiteral("node_id=alpha");
    QTest::newRow("device: no node_id") << devices << device("node_id");
    QTest::newRow("device: node_id a number") << devices << device(nullptr, 1, "node_id");
    QTest::newRow("device: no private key") << devices << device("client_private_key");
    QTest::newRow("device: name empty") << devices << device(nullptr, QString(), "name");
    QTest::newRow("device: key not Base64") << devices << device(nullptr, QStringLiteral("not a key!"), "client_public_key");
    // Valid Base64, but the decoded key is 31 bytes instead of 32.
    QTest::newRow("device: key of 31 bytes")
        << devices << device(nullptr, QString::fromLatin1(QByteArray(31, 'k').toBase64()), "client_public_key");
    // The public key comes from another pair, so it does not match the private key that is sent.
    QTest::newRow("device: keys of two pairs") << devices << device(nullptr, other.publicKey, "client_public_key");
}

void DevServerTest::malformedBodyIsRefused()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);

    // Every row gets a fresh token; the sign-in rows send it too, even though sign-in ignores it.
    const QString token = aliceToken();
    const HttpAnswer answer = send("POST", path, body, bearer(token));
    QCOMPARE(answer.status, 400);
    QCOMPARE(answer.contentType, QByteArrayLiteral("application/json"));
    // On failure the raw answer is printed.
    QVERIFY2(!answer.message().isEmpty(), answer.raw.constData());
    // Still serving after the refusal.
    QCOMPARE(send("GET", QStringLiteral("/nodes"), std::nullopt, bearer(token)).status, 200);
}

void DevServerTest::authorizationIsRequired_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("authorization");

    // Every protected route must refuse a request that has no Authorization header.
    const QList<QPair<QByteArray, QString>> routes = {
        {"GET", QStringLiteral("/nodes")},
        {"GET", QStringLiteral("/user/subscription")},
        {"POST", QStringLiteral("/user/devices")},
        {"GET", QStringLiteral("/nodes/alpha/config?device_id=x")},
        {"POST", QStringLiteral("/auth/logout")},
    };
    for (const auto &[method, path] : routes)
        QTest::addRow("%s %s without header", method.constData(), qPrintable(path)) << method << path << QByteArray();
    const QString nodes = QStringLiteral("/nodes");
    // "Bearer " with no token after it.
    QTest::newRow("empty bearer") << QByteArrayLiteral("GET") << nodes << QByteArrayLiteral("Bearer ");
    QTest::newRow("unknown token") << QByteArrayLiteral("GET") << nodes
                                   << QByteArrayLiteral("Bearer c2VjcmV0LXRoYXQtd2FzLW5ldmVyLWlzc3VlZA");
    // A Basic scheme is refused even when credentials follow it.
    QTest::newRow("basic credentials") << QByteArrayLiteral("GET") << nodes
                                       << QByteArrayLiteral("Basic YWxpY2VAdmV4by50ZXN0OnBhc3M=");
    // Quote characters in the token must be treated as an unknown token.
    QTest::newRow("SQL in the token") << QByteArrayLiteral("GET") << nodes << QByteArrayLiteral("Bearer ' OR '1'='1");
}

void DevServerTest::authorizationIsRequired()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, authorization);

    // POST routes get a "{}" body so the refusal comes from the missing authorization, not a
    // missing body. An empty authorization column means no header is sent.
    const HttpAnswer answer = send(method, path, method == "POST" ? std::optional(QByteArrayLiteral("{}")) : std::nullopt,
                                   authorization.isEmpty() ? std::nullopt : std::optional(authorization));
    QCOMPARE(answer.status, 401);
    QCOMPARE(answer.contentType, QByteArrayLiteral("application/json"));
    QVERIFY(!answer.message().isEmpty());
    // Every 401 names the Bearer scheme.
    QCOMPARE(answer.header("WWW-Authenticate"), QByteArrayLiteral("Bearer"));
}

void DevServerTest::unknownRouteAndMethod()
{
    const QString token = aliceToken();
    const HttpAnswer missing = send("GET", QStringLiteral("/no/such/route"), std::nullopt, bearer(token));
    // An unknown path gets 404 with a message.
    QCOMPARE(missing.status, 404);
    QVERIFY(!missing.message().isEmpty());

    const HttpAnswer wrongMethod = send("DELETE", QStringLiteral("/nodes"), std::nullopt, bearer(token));
    QCOMPARE(wrongMethod.status, 405);
    QVERIFY(!wrongMethod.message().isEmpty());
    // DELETE on a known path gets 405, and Allow lists the one method the path accepts.
    QCOMPARE(wrongMethod.header("Allow"), QByteArrayLiteral("GET"));

    // Outside /v1 nothing is served.
    QUrl root = m_server->baseUrl();
    // Clearing the base path drops the /v1 prefix, so the request goes to "/nodes" at the root.
    root.setPath(QString());
    QCOMPARE(sendRequest(m_network, root, "GET", QStringLiteral("/nodes"), std::nullopt, bearer(token)).status, 404);
}

void DevServerTest::nodeListPassesClientChecks_data()
{
    QTest::addColumn<QString>("seedPath");
    // The same checks run against the test seed and the shipped seed, whose path comes from
    // VEXO_DEV_SERVER_SEED.
    QTest::newRow("test seed") << m_seedPath;
    QTest::newRow("shipped seed") << qEnvironmentVariable("VEXO_DEV_SERVER_SEED");
}

void DevServerTest::nodeListPassesClientChecks()
{
    QFETCH(QString, seedPath);
    const QJsonObject seed = readJsonFile(seedPath);
    QVERIFY2(!seed.isEmpty(), qPrintable(seedPath));

    // The data tag names the database, for example "nodes-test seed.sqlite", so the two rows do
    // not share state.
    DevServerProcess server(m_dir.filePath(QStringLiteral("nodes-%1.sqlite").arg(QTest::currentDataTag())), seedPath);
    QVERIFY2(server.start(), server.output().constData());
    // Signs in with the first account of whichever seed this row uses.
    const QJsonObject account = seed.value(QStringLiteral("accounts")).toArray().at(0).toObject();
    const QString token = signIn(server, account.value(QStringLiteral("email")).toString(),
                                 account.value(QStringLiteral("password")).toString());
    QVERIFY(!token.isEmpty());

    const HttpAnswer answer = sendRequest(m_network, server.baseUrl(), "GET", QStringLiteral("/nodes"), std::nullopt,
                                          bearer(token));
    QCOMPARE(answer.status, 200);
    QVERIFY(answer.body && answer.body->value(QStringLiteral("data")).isArray());
    const QJsonArray nodes = answer.body->value(QStringLiteral("data")).toArray();
    const QJsonArray seededNodes = seed.value(QStringLiteral("nodes")).toArray();
    // Every seeded node is listed, no more and no fewer.
    QCOMPARE(nodes.size(), seededNodes.size());

    QList<qint64> order;
    QSet<QString> ids;
    for (const QJsonValue &node : nodes) {
        const QString problem = clientNodeProblem(node);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // A missing or null sortOrder reads as 0 here, so such nodes must come first for the list
        // to count as sorted.
        order.append(node[QStringLiteral("sortOrder")].toInteger());
        ids.insert(node[QStringLiteral("id")].toString());
    }
    QVERIFY(std::is_sorted(order.cbegin(), order.cend()));
    // Unique ids: the set is as large as the list.
    QCOMPARE(ids.size(), nodes.size());
    for (const QJsonValue &seeded : seededNodes) {
        // Listed as seeded, and nothing of the node's key material leaks into the list.
        QVERIFY(ids.contains(seeded[QStringLiteral("id")].toString()));
        // The raw bytes are searched for the node's private key as it appears in the seed.
        QVERIFY(!answer.raw.contains(seeded[QStringLiteral("wireguard")][QStringLiteral("privateKey")].toString().toLatin1()));
    }
}

void DevServerTest::signOutRevokesOnlyThatSession()
{
    const QString first = aliceToken();
    // Two sign-ins to the same account give two separate sessions.
    const QString second = aliceToken();
    QVERIFY(!first.isEmpty() && first != second);

    const HttpAnswer signOut = send("POST", QStringLiteral("/auth/logout"), std::nullopt, bearer(first));
    QCOMPARE(signOut.status, 200);
    // A successful sign-out still answers with a "data" member.
    QVERIFY(signOut.body && signOut.body->contains(QStringLiteral("data")));

    const HttpAnswer revoked = send("GET", QStringLiteral("/nodes"), std::nullopt, bearer(first));
    QCOMPARE(revoked.status, 401);
    QVERIFY(!revoked.message().isEmpty());
    // Signing out again with the revoked token is refused, because the session is already gone.
    QCOMPARE(send("POST", QStringLiteral("/auth/logout"), std::nullopt, bearer(first)).status, 401);
    // The other session of the same account still works.
    QCOMPARE(send("GET", QStringLiteral("/nodes"), std::nullopt, bearer(second)).status, 200);
}

void DevServerTest::registeredDeviceGetsWorkingConfig()
{
    const QString token = aliceToken();
    const KeyPair keys = newKeyPair();
    const QJsonObject device = registerDevice(m_server->baseUrl(), token, QStringLiteral("beta"), keys);
    const QString deviceId = device.value(QStringLiteral("id")).toString();
    QVERIFY(!deviceId.isEmpty());
    // The registration answer does not echo the client's private key back.
    QVERIFY(!QJsonDocument(device).toJson().contains(keys.privateKey.toLatin1()));

    const QString path = QStringLiteral("/nodes/beta/config?device_id=%1").arg(deviceId);
    const HttpAnswer answer = send("GET", path, std::nullopt, bearer(token));
    QCOMPARE(answer.status, 200);
    const QJsonObject data = answer.data();
    QCOMPARE(data.value(QStringLiteral("device_id")).toString(), deviceId);
    QCOMPARE(data.value(QStringLiteral("server_address")).toString(), QStringLiteral("127.0.0.1"));
    const QString text = data.value(QStringLiteral("wg_config")).toString();
    const WgConfig config = parseWgConfig(text);
    QVERIFY2(config.problem.isEmpty(), qPrintable(config.problem));
    // The config has exactly these two sections.
    QCOMPARE(config.sections.keys(), QStringList({QStringLiteral("Interface"), QStringLiteral("Peer")}));

    const QJsonObject seeded = nodeSeed(QStringLiteral("beta")).value(QStringLiteral("wireguard")).toObject();
    const auto &interface = config.sections[QStringLiteral("Interface")];
    const auto &peer = config.sections[QStringLiteral("Peer")];
    // The Interface PrivateKey is the client key sent at registration; the peer values come from
    // the node's seed.
    QCOMPARE(interface.value(QStringLiteral("PrivateKey")), keys.privateKey);
    QCOMPARE(interface.value(QStringLiteral("DNS")), seeded.value(QStringLiteral("dns")).toString());
    QCOMPARE(peer.value(QStringLiteral("PublicKey")), seeded.value(QStringLiteral("publicKey")).toString());
    QCOMPARE(peer.value(QStringLiteral("Endpoint")), seeded.value(QStringLiteral("endpoint")).toString());
    QCOMPARE(peer.value(QStringLiteral("AllowedIPs")), seeded.value(QStringLiteral("allowedIps")).toString());

    // One address of the node's pool, not the node's own, the one the registration reported.
    const QString address = interface.value(QStringLiteral("Address"));
    // chopped(3) below removes the "/32".
    QVERIFY2(address.endsWith(QStringLiteral("/32")), qPrintable(address));
    const QHostAddress host(address.chopped(3));
    // parseSubnet gives the network address and the prefix length as a pair.
    const auto pool = QHostAddress::parseSubnet(seeded.value(QStringLiteral("addressPool")).toString());
    QVERIFY(host.isInSubnet(pool));
    QVERIFY(host.toIPv4Address() > pool.first.toIPv4Address() + 1);
    QCOMPARE(host.toString(), device.value(QStringLiteral("address")).toString());

    // Stable per device; a second device of the same node gets an address of its own.
    QCOMPARE(send("GET", path, std::nullopt, bearer(token)).data().value(QStringLiteral("wg_config")).toString(), text);
    // The second account registers a fresh key on the same node.
    const QJsonObject second = registerDevice(m_server->baseUrl(), bobToken(), QStringLiteral("beta"), newKeyPair());
    QVERIFY(!second.isEmpty());
    QVERIFY(second.value(QStringLiteral("address")).toString() != host.toString());
    QVERIFY(QHostAddress(second.value(QStringLiteral("address")).toString()).isInSubnet(pool));
}

void DevServerTest::registrationRefusals()
{
    const QString token = aliceToken();
    // Sends a registration to the shared server with the first account's token.
    const auto registration = [&](const QString &nodeId, const KeyPair &keys) {
        return send("POST", QStringLiteral("/user/devices"),
                    json({{QStringLiteral("node_id"), nodeId},
                          {QStringLiteral("name"), QStringLiteral("VEXO windows device")},
                          {QStringLiteral("platform"), QStringLiteral("windows")},
                          {QStringLiteral("client_public_key"), keys.publicKey},
                          {QStringLiteral("client_private_key"), keys.privateKey}}),
                    bearer(token));
    };
    const KeyPair keys = newKeyPair();
    m_secrets << keys.privateKey;

    const HttpAnswer unknownNode = registration(QStringLiteral("nowhere"), keys);
    // An unknown node id gets 404 with a message.
    QCOMPARE(unknownNode.status, 404);
    QVERIFY(!unknownNode.message().isEmpty());

    QCOMPARE(registration(QStringLiteral("alpha"), keys).status, 201);
    const HttpAnswer again = registration(QStringLiteral("alpha"), keys);
    // The same key on the same node again is a conflict, 409.
    QCOMPARE(again.status, 409);
    QVERIFY(!again.message().isEmpty());
    // The same key on another node is another peer of another interface.
    QCOMPARE(registration(QStringLiteral("beta"), keys).status, 201);

    // "tiny" is a /30: the node's address and one device address, then the pool is full.
    const KeyPair first = newKeyPair();
    const KeyPair second = newKeyPair();
    m_secrets << first.privateKey << second.privateKey;
    const HttpAnswer fits = registration(QStringLiteral("tiny"), first);
    QCOMPARE(fits.status, 201);
    QCOMPARE(fits.data().value(QStringLiteral("address")).toString(), QStringLiteral("10.77.9.2"));
    const HttpAnswer full = registration(QStringLiteral("tiny"), second);
    QCOMPARE(full.status, 409);
    QVERIFY(!full.message().isEmpty());
}

void DevServerTest::configRefusals_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");

    // The data function signs in and registers a device on alpha, so every row shares these tokens
    // and this device.
    const QString alice = aliceToken();
    const QString bob = bobToken();
    const QString aliceDevice =
        registerDevice(m_server->baseUrl(), alice, QStringLiteral("alpha"), newKeyPair()).value(QStringLiteral("id")).toString();
    QVERIFY(!aliceDevice.isEmpty());

    // Another account's device gets 404, just like an unknown device, while the owner asking on
    // the wrong node gets 403.
    QTest::newRow("another account's device") << bob << QStringLiteral("/nodes/alpha/config?device_id=%1").arg(aliceDevice)
                                              << 404;
    QTest::newRow("device of another node") << alice << QStringLiteral("/nodes/beta/config?device_id=%1").arg(aliceDevice)
                                            << 403;
    QTest::newRow("unknown node") << alice << QStringLiteral("/nodes/gamma/config?device_id=%1").arg(aliceDevice) << 404;
    QTest::newRow("unknown device") << alice << QStringLiteral("/nodes/alpha/config?device_id=no-such-device") << 404;
    // Leaving out device_id is a bad request, 400, not a not-found.
    QTest::newRow("no device_id") << alice << QStringLiteral("/nodes/alpha/config") << 400;
    // Quote characters in the node id or device id just make it unknown.
    QTest::newRow("SQL as node id") << alice
                                    << QStringLiteral("/nodes/alpha' OR '1'='1/config?device_id=%1").arg(aliceDevice) << 404;
    QTest::newRow("SQL as device id") << bob << QStringLiteral("/nodes/alpha/config?device_id=x' OR '1'='1") << 404;
}

void DevServerTest::configRefusals()
{
    QFETCH(QString, token);
    QFETCH(QString, path);
    QFETCH(int, status);

    const HttpAnswer answer = send("GET", path, std::nullopt, bearer(token));
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.contentType, QByteArrayLiteral("application/json"));
    QVERIFY(!answer.message().isEmpty());
    // No refusal carries any part of a WireGuard config.
    QVERIFY(!answer.raw.contains("PrivateKey"));
}

void DevServerTest::subscription_data()
{
    // The first account has a 30-day plan; the second has no subscription.
    QTest::addColumn<bool>("alice");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("daysLeft");
    QTest::addColumn<QString>("planNameZh");

    QTest::newRow("30-day plan") << true << QStringLiteral("active") << 30 << QStringLiteral("基础版");
    QTest::newRow("no subscription") << false << QStringLiteral("inactive") << 0 << QString();
}

void DevServerTest::subscription()
{
    QFETCH(bool, alice);
    QFETCH(QString, status);
    QFETCH(int, daysLeft);
    QFETCH(QString, planNameZh);

    const HttpAnswer answer = send("GET", QStringLiteral("/user/subscription"), std::nullopt,
                                   bearer(alice ? aliceToken() : bobToken()));
    QCOMPARE(answer.status, 200);
    const QJsonObject data = answer.data();
    QCOMPARE(data.value(QStringLiteral("status")).toString(), status);
    // days_left must be a JSON number.
    QVERIFY(data.value(QStringLiteral("days_left")).isDouble());
    QCOMPARE(data.value(QStringLiteral("days_left")).toInteger(), daysLeft);
    QCOMPARE(data.value(QStringLiteral("plan")).toObject().value(QStringLiteral("nameZh")).toString(), planNameZh);
    if (daysLeft > 0) {
        const QDateTime expires = QDateTime::fromString(data.value(QStringLiteral("expires_at")).toString(), Qt::ISODate);
        QVERIFY(expires.isValid());
        const qint64 secondsLeft = QDateTime::currentDateTimeUtc().secsTo(expires);
        // For 30 days the seconds left must lie in (2505600, 2592000], so the expiry falls within
        // the last day of the window.
        QVERIFY(secondsLeft > (daysLeft - 1) * 86400 && secondsLeft <= daysLeft * 86400);
    } else {
        // With no subscription, expires_at is JSON null.
        QVERIFY(data.value(QStringLiteral("expires_at")).isNull());
    }
}

void DevServerTest::peersCommand()
{
    // A separate database, so the peer lists hold only the devices registered in this test.
    const QString dbPath = m_dir.filePath(QStringLiteral("peers.sqlite"));
    DevServerProcess server(dbPath, m_seedPath);
    QVERIFY2(server.start(), server.output().constData());
    const QString alice = signIn(server, m_alice.first, m_alice.second);
    const QString bob = signIn(server, m_bob.first, m_bob.second);

    // Two devices on alpha (of two accounts), one on beta.
    QMap<QString, QString> expected; // public key -> address
    // One device per account on alpha, recorded as public key -> address.
    for (const QString &token : {alice, bob}) {
        const KeyPair keys = newKeyPair();
        const QJsonObject device = registerDevice(server.baseUrl(), token, QStringLiteral("alpha"), keys);
        QVERIFY(!device.isEmpty());
        expected.insert(keys.publicKey, device.value(QStringLiteral("address")).toString());
    }
    // This device is on beta and must not appear in alpha's list.
    const KeyPair elsewhere = newKeyPair();
    QVERIFY(!registerDevice(server.baseUrl(), alice, QStringLiteral("beta"), elsewhere).isEmpty());

    const PeersResult peers = runPeers(dbPath, QStringLiteral("alpha"));
    QCOMPARE(peers.exitCode, 0);
    // The text before the first "[Peer]" is one extra piece, so 2 devices give 3 pieces.
    const QStringList sections = peers.out.split(QStringLiteral("[Peer]"));
    QCOMPARE(sections.size(), expected.size() + 1);
    QMap<QString, QString> listed;
    for (const QString &section : sections.mid(1)) {
        // The split removed the header, so it is put back before parsing.
        const WgConfig parsed = parseWgConfig(QStringLiteral("[Peer]") + section);
        QVERIFY2(parsed.problem.isEmpty(), qPrintable(parsed.problem));
        const auto &peer = parsed.sections[QStringLiteral("Peer")];
        // Each peer has exactly PublicKey and AllowedIPs.
        QCOMPARE(peer.size(), 2);
        QVERIFY(peer.value(QStringLiteral("AllowedIPs")).endsWith(QStringLiteral("/32")));
        listed.insert(peer.value(QStringLiteral("PublicKey")), peer.value(QStringLiteral("AllowedIPs")).chopped(3));
    }
    // The QMap comparison ignores the order the peers were printed in.
    QCOMPARE(listed, expected);
    QVERIFY(!peers.out.contains(QStringLiteral("PrivateKey")));
    QVERIFY(!peers.out.contains(elsewhere.publicKey));

    // No devices are registered on tiny in this database, so the output is empty and the exit code
    // is 0.
    const PeersResult empty = runPeers(dbPath, QStringLiteral("tiny"));
    QCOMPARE(empty.exitCode, 0);
    QCOMPARE(empty.out, QString());

    // For `wg syncconf`: the node's own settings first, or it would lose its key and port; then the same peers.
    const QJsonObject alphaSeed = nodeSeed(QStringLiteral("alpha")).value(QStringLiteral("wireguard")).toObject();
    const CommandResult whole =
        runServerCommand({QStringLiteral("node-config"), QStringLiteral("--db"), dbPath, QStringLiteral("--node"),
                          QStringLiteral("alpha")});
    QCOMPARE(whole.exitCode, 0);
    // The output starts with the node's Interface section.
    QVERIFY(whole.out.startsWith(QStringLiteral("[Interface]\n")));
    const QStringList wholeSections = whole.out.split(QStringLiteral("[Peer]"));
    const WgConfig node = parseWgConfig(wholeSections.first());
    QVERIFY2(node.problem.isEmpty(), qPrintable(node.problem));
    const auto &interface = node.sections[QStringLiteral("Interface")];
    // The Interface section has exactly PrivateKey and ListenPort.
    QCOMPARE(interface.size(), 2);
    QCOMPARE(interface.value(QStringLiteral("PrivateKey")), alphaSeed.value(QStringLiteral("privateKey")).toString());
    // The port is the text after the endpoint's last ":", so an endpoint ending in ":51820" gives
    // "51820".
    QCOMPARE(interface.value(QStringLiteral("ListenPort")),
             alphaSeed.value(QStringLiteral("endpoint")).toString().section(QLatin1Char(':'), -1));
    // The peer sections match the peers command output, in the same order.
    QCOMPARE(QStringList(wholeSections.mid(1)), QStringList(sections.mid(1)));

    const CommandResult lonely =
        runServerCommand({QStringLiteral("node-config"), QStringLiteral("--db"), dbPath, QStringLiteral("--node"),
                          QStringLiteral("tiny")});
    QCOMPARE(lonely.exitCode, 0);
    const WgConfig lonelyConfig = parseWgConfig(lonely.out);
    QVERIFY(lonelyConfig.problem.isEmpty());
    // A node without devices gets only its Interface section.
    QCOMPARE(lonelyConfig.sections.keys(), QStringList{QStringLiteral("Interface")});
    // An unknown node makes node-config exit with 1.
    QCOMPARE(runServerCommand({QStringLiteral("node-config"), QStringLiteral("--db"), dbPath, QStringLiteral("--node"),
                               QStringLiteral("gamma")})
                 .exitCode,
             1);

    const PeersResult unknown = runPeers(dbPath, QStringLiteral("gamma"));
    QCOMPARE(unknown.exitCode, 1);
    // Stderr names the unknown node, and nothing goes to stdout.
    QVERIFY(unknown.err.contains(QStringLiteral("gamma")));
    QCOMPARE(unknown.out, QString());

    const PeersResult noDatabase = runPeers(m_dir.filePath(QStringLiteral("missing.sqlite")), QStringLiteral("alpha"));
    QCOMPARE(noDatabase.exitCode, 1);
    QVERIFY(!noDatabase.err.isEmpty());
    // A missing database file is reported as an error and is not created.
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("missing.sqlite"))));
}

void DevServerTest::deviceLimitAndAddressReuse()
{
    const QString dbPath = m_dir.filePath(QStringLiteral("device-limit.sqlite"));
    DevServerProcess server(dbPath, m_seedPath);
    QVERIFY2(server.start(), server.output().constData());
    const QString alice = signIn(server, m_alice.first, m_alice.second);
    const QString bob = signIn(server, m_bob.first, m_bob.second);

    QStringList ids;
    QStringList addresses;
    for (int i = 0; i < 5; ++i) {
        const QJsonObject device = registerDevice(server.baseUrl(), alice, QStringLiteral("alpha"), newKeyPair());
        QVERIFY(!device.isEmpty());
        ids << device.value(QStringLiteral("id")).toString();
        addresses << device.value(QStringLiteral("address")).toString();
    }
    QCOMPARE(addresses.first(), QStringLiteral("10.77.1.2"));
    QCOMPARE(addresses.last(), QStringLiteral("10.77.1.6"));

    // The sixth of one account on one node is refused with a message; others still register there.
    const KeyPair sixth = newKeyPair();
    m_secrets << sixth.privateKey;
    // The request is built by hand because the message of the refusal is needed; registerDevice
    // returns only the data.
    const HttpAnswer refused = sendRequest(m_network, server.baseUrl(), "POST", QStringLiteral("/user/devices"),
                                           json({{QStringLiteral("node_id"), QStringLiteral("alpha")},
                                                 {QStringLiteral("name"), QStringLiteral("VEXO windows device")},
                                                 {QStringLiteral("platform"), QStringLiteral("windows")},
                                                 {QStringLiteral("client_public_key"), sixth.publicKey},
                                                 {QStringLiteral("client_private_key"), sixth.privateKey}}),
                                           bearer(alice));
    QCOMPARE(refused.status, 409);
    // The refusal message states the limit of 5 devices.
    QVERIFY2(refused.message().contains(QStringLiteral("5 devices")), qPrintable(refused.message()));
    // The limit counts per node, so beta still accepts this account.
    QVERIFY(!registerDevice(server.baseUrl(), alice, QStringLiteral("beta"), newKeyPair()).isEmpty());
    // The second account gets .7, so the refused sixth device did not use up an address.
    QCOMPARE(registerDevice(server.baseUrl(), bob, QStringLiteral("alpha"), newKeyPair())
                 .value(QStringLiteral("address"))
                 .toString(),
             QStringLiteral("10.77.1.7"));

    // A removed device's address goes to the device that replaces it, and its config is gone.
    const CommandResult removed = runServerCommand(
        {QStringLiteral("remove-device"), QStringLiteral("--db"), dbPath, QStringLiteral("--device"), ids[1]});
    QCOMPARE(removed.exitCode, 0);
    QCOMPARE(sendRequest(m_network, server.baseUrl(), "GET",
                         QStringLiteral("/nodes/alpha/config?device_id=%1").arg(ids[1]), std::nullopt, bearer(alice))
                 .status,
             404);
    // The freed .3 is handed out again instead of .8.
    const QJsonObject replacement = registerDevice(server.baseUrl(), alice, QStringLiteral("alpha"), newKeyPair());
    QCOMPARE(replacement.value(QStringLiteral("address")).toString(), addresses[1]);
    // Removing a device that no longer exists exits with 1.
    QCOMPARE(runServerCommand({QStringLiteral("remove-device"), QStringLiteral("--db"), dbPath, QStringLiteral("--device"),
                               ids[1]})
                 .exitCode,
             1);

    // After a restart the next address follows the highest one in use.
    server.stop();
    // Restarts on the same database file.
    QVERIFY2(server.start(), server.output().constData());
    // .2 to .7 are all in use again, so the next device gets .8.
    QCOMPARE(registerDevice(server.baseUrl(), bob, QStringLiteral("alpha"), newKeyPair())
                 .value(QStringLiteral("address"))
                 .toString(),
             QStringLiteral("10.77.1.8"));
}

void DevServerTest::sessionsExpire()
{
    const QString dbPath = m_dir.filePath(QStringLiteral("expiry.sqlite"));
    // Sessions last only 2 s on this server.
    ServerWithOptions server(dbPath, m_seedPath, {QStringLiteral("--session-lifetime"), QStringLiteral("2s")});
    QVERIFY2(server.start(), server.output().constData());
    const auto signInHere = [&] {
        return sendRequest(m_network, server.baseUrl(), "POST", QStringLiteral("/auth/login"),
                           json({{QStringLiteral("email"), m_alice.first}, {QStringLiteral("password"), m_alice.second}}))
            .data()
            .value(QStringLiteral("token"))
            .toString();
    };
    const auto nodes = [&](const QString &token) {
        return sendRequest(m_network, server.baseUrl(), "GET", QStringLiteral("/nodes"), std::nullopt, bearer(token));
    };
    const QString token = signInHere();
    m_secrets << token;
    QCOMPARE(nodes(token).status, 200);
    // Waits 2.5 s, past the 2 s lifetime.
    QTest::qWait(2500);
    const HttpAnswer expired = nodes(token);
    QCOMPARE(expired.status, 401);
    QVERIFY(!expired.message().isEmpty());
    QCOMPARE(expired.header("WWW-Authenticate"), QByteArrayLiteral("Bearer"));
    // A new sign-in still works after the old session has expired.
    QCOMPARE(nodes(signInHere()).status, 200);

    // Expired sessions are removed from the database, not only refused.
    server.stop();
    // The 2.1 s wait lets the second session expire as well before the restart.
    QTest::qWait(2100);
    QVERIFY2(server.start(), server.output().constData());
    // Stopped again so the test can open the database file by itself.
    server.stop();
    // -1 stays if the count is never read.
    int rows = -1;
    {
        // The named connection lives in a block so the QSqlDatabase object is gone before
        // removeDatabase, which Qt requires.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("expiry"));
        db.setDatabaseName(dbPath);
        QVERIFY(db.open());
        QSqlQuery count(QStringLiteral("SELECT COUNT(*) FROM sessions"), db);
        QVERIFY(count.next());
        rows = count.value(0).toInt();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("expiry"));
    // Both sessions are gone from the sessions table.
    QCOMPARE(rows, 0);
}

void DevServerTest::requestLogLines()
{
    // Percent signs in a path stay as they are; the query, which may hold ids, stays out.
    QCOMPARE(send("GET", QStringLiteral("/nodes/%2F/config?device_id=secret-id")).status, 401);
    // The escapes %25, %25 and %0A must appear in the log as written, not decoded into "%", "%"
    // and a line break.
    QCOMPARE(send("GET", QStringLiteral("/nodes/%25s%251%0A/config")).status, 401);
    RawConnection raw(m_server->baseUrl());
    // The path holds an ESC byte followed by "[31m"; the request is refused with 400.
    raw.send("GET /v1/no\x1b[31mdes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QCOMPARE(raw.readAnswer().status, 400);

    // The output is read as it arrives, so QTRY_VERIFY polls until the line appears. A refused
    // request logs "- -" in place of method and path.
    QTRY_VERIFY(m_server->output().contains("\n- - 400\n"));
    const QByteArray output = m_server->output();
    QVERIFY(output.contains("\nGET /v1/nodes/%25s%251%0A/config 401\n"));
    QVERIFY2(output.contains("\nGET /v1/nodes/%2F/config 401\n"), output.constData());
    QVERIFY(!output.contains("secret-id"));
    // No ESC byte reaches the output.
    QVERIFY(!output.contains('\x1b'));
}

void DevServerTest::restartKeepsSessionsAndDevices()
{
    const QString dbPath = m_dir.filePath(QStringLiteral("restart.sqlite"));
    DevServerProcess server(dbPath, m_seedPath);
    QVERIFY2(server.start(), server.output().constData());
    // The first start on a new file prints "filled the database"; a restart must not print it
    // again.
    QVERIFY(server.output().contains("filled the database"));

    const QString kept = signIn(server, m_alice.first, m_alice.second);
    const QString signedOut = signIn(server, m_alice.first, m_alice.second);
    // The second session is signed out before the restart.
    QCOMPARE(sendRequest(m_network, server.baseUrl(), "POST", QStringLiteral("/auth/logout"), std::nullopt,
                         bearer(signedOut))
                 .status,
             200);
    const KeyPair keys = newKeyPair();
    const QString deviceId =
        registerDevice(server.baseUrl(), kept, QStringLiteral("alpha"), keys).value(QStringLiteral("id")).toString();
    QVERIFY(!deviceId.isEmpty());
    const QString configPath = QStringLiteral("/nodes/alpha/config?device_id=%1").arg(deviceId);
    const QString configBefore = sendRequest(m_network, server.baseUrl(), "GET", configPath, std::nullopt, bearer(kept))
                                     .data()
                                     .value(QStringLiteral("wg_config"))
                                     .toString();
    // The config carries the client's private key, which must survive the restart.
    QVERIFY(configBefore.contains(keys.privateKey));

    server.stop();
    QVERIFY2(server.start(), server.output().constData());
    QVERIFY(!server.output().contains("filled the database"));

    const auto get = [&](const QString &path, const QString &token) {
        return sendRequest(m_network, server.baseUrl(), "GET", path, std::nullopt, bearer(token));
    };
    // The sign-out is still in force after the restart.
    QCOMPARE(get(QStringLiteral("/nodes"), signedOut).status, 401);
    const HttpAnswer nodes = get(QStringLiteral("/nodes"), kept);
    QCOMPARE(nodes.status, 200);
    QCOMPARE(nodes.body->value(QStringLiteral("data")).toArray().size(),
             m_seed.value(QStringLiteral("nodes")).toArray().size());
    // The config is identical after the restart, so the stored key was read back.
    QCOMPARE(get(configPath, kept).data().value(QStringLiteral("wg_config")).toString(), configBefore);
    // Registering again goes on from the addresses already handed out.
    const QJsonObject next = registerDevice(server.baseUrl(), kept, QStringLiteral("alpha"), newKeyPair());
    QVERIFY(!next.isEmpty());
    // The new device's address differs from the one already in the config.
    QVERIFY(!configBefore.contains(next.value(QStringLiteral("address")).toString() + QStringLiteral("/32")));
    QVERIFY(!signIn(server, m_alice.first, m_alice.second).isEmpty());
}

void DevServerTest::databaseOfTheFirstVersionIsUpgraded()
{
    const QString dbPath = m_dir.filePath(QStringLiteral("first-version.sqlite"));
    DevServerProcess server(dbPath, m_seedPath);
    QVERIFY2(server.start(), server.output().constData());
    const QString token = signIn(server, m_alice.first, m_alice.second);
    const QJsonObject first = registerDevice(server.baseUrl(), token, QStringLiteral("alpha"), newKeyPair());
    const QJsonObject second = registerDevice(server.baseUrl(), token, QStringLiteral("alpha"), newKeyPair());
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    server.stop();

    // Back to the tables of the first version, which kept addresses as text only.
    {
        // The indexes are dropped before the column, because SQLite refuses to drop a column that
        // an index still uses. user_version 1 marks the file as the first version.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("downgrade"));
        db.setDatabaseName(dbPath);
        QVERIFY(db.open());
        for (const char *statement : {"DROP INDEX devices_node_offset", "DROP INDEX devices_account_node",
                                      "DROP TABLE released_addresses", "ALTER TABLE devices DROP COLUMN address_offset",
                                      "PRAGMA user_version = 1"}) {
            QSqlQuery query(db);
            // On failure the statement itself is printed.
            QVERIFY2(query.exec(QLatin1String(statement)), statement);
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("downgrade"));

    const CommandResult readOnly = runServerCommand(
        {QStringLiteral("node-config"), QStringLiteral("--db"), dbPath, QStringLiteral("--node"), QStringLiteral("alpha")});
    // node-config refuses to use the older database and mentions "older version".
    QCOMPARE(readOnly.exitCode, 1);
    QVERIFY2(readOnly.err.contains(QStringLiteral("older version")), qPrintable(readOnly.err));

    // Starting the server upgrades the file, and the existing device's config is served again.
    QVERIFY2(server.start(), server.output().constData());
    const QString path = QStringLiteral("/nodes/alpha/config?device_id=%1").arg(first.value(QStringLiteral("id")).toString());
    QCOMPARE(sendRequest(m_network, server.baseUrl(), "GET", path, std::nullopt, bearer(token)).status, 200);
    const QJsonObject third = registerDevice(server.baseUrl(), token, QStringLiteral("alpha"), newKeyPair());
    // The new device continues after .2 and .3 with .4.
    QCOMPARE(third.value(QStringLiteral("address")).toString(), QStringLiteral("10.77.1.4"));
    QCOMPARE(runServerCommand({QStringLiteral("remove-device"), QStringLiteral("--db"), dbPath, QStringLiteral("--device"),
                               first.value(QStringLiteral("id")).toString()})
                 .exitCode,
             0);
    // The removed first device's .2 goes to the next registration.
    QCOMPARE(registerDevice(server.baseUrl(), token, QStringLiteral("alpha"), newKeyPair())
                 .value(QStringLiteral("address"))
                 .toString(),
             first.value(QStringLiteral("address")).toString());
}

void DevServerTest::storedFilesAreOwnerOnlyAndKeyFileIsKept()
{
    const QString dbPath = m_dir.filePath(QStringLiteral("keyfile.sqlite"));
    // The key file sits next to the database, with ".key" appended to its name.
    const QString keyPath = dbPath + QStringLiteral(".key");
    DevServerProcess server(dbPath, m_seedPath);
    QVERIFY2(server.start(), server.output().constData());
    const QString token = signIn(server, m_alice.first, m_alice.second);
    const KeyPair keys = newKeyPair();
    QVERIFY(!registerDevice(server.baseUrl(), token, QStringLiteral("alpha"), keys).isEmpty());
    server.stop();

    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    for (const QString &path : {dbPath, keyPath}) {
        QVERIFY2(QFile::exists(path), qPrintable(path));
        // The User bits mirror the owner bits for the current user, so they are masked out; only
        // owner read and write may remain.
        QCOMPARE(QFile::permissions(path) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::Permissions(ownerOnly));
    }
    QFile database(dbPath);
    QVERIFY(database.open(QIODevice::ReadOnly));
    // The database file does not contain the client's private key as Base64 text.
    QVERIFY(!database.readAll().contains(keys.privateKey.toLatin1()));

    // Without the key file the stored device keys are lost; the server says so instead of making a new one.
    QVERIFY(QFile::rename(keyPath, keyPath + QStringLiteral(".moved")));
    // The server refuses to start without the key file, exits with 1, mentions "key file", and
    // does not create a new one.
    QVERIFY(!server.start());
    QCOMPARE(server.exitCode(), 1);
    QVERIFY2(server.output().contains("key file"), server.output().constData());
    QVERIFY(!QFile::exists(keyPath));
}

void DevServerTest::brokenSeedStopsStart_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<QJsonValue>("value");

    // A public key from a fresh pair does not match the node's private key.
    QTest::newRow("node key pair that does not match")
        << QStringLiteral("nodes/0/wireguard/publicKey") << QJsonValue(newKeyPair().publicKey);
    // An endpoint with no port is refused.
    QTest::newRow("endpoint without port") << QStringLiteral("nodes/0/wireguard/endpoint") << QJsonValue("127.0.0.1");
    // A line break in dns would add a line of its own to the generated configuration.
    QTest::newRow("extra line in dns") << QStringLiteral("nodes/0/wireguard/dns")
                                       << QJsonValue("10.77.0.1\nPostUp = touch /tmp/vexo-owned");
    // A /31 holds only two addresses, leaving no room for a device beside the node.
    QTest::newRow("pool without room for a device") << QStringLiteral("nodes/0/wireguard/addressPool")
                                                    << QJsonValue("10.77.2.0/31");
    // A null value removes the member, so the second account has no password.
    QTest::newRow("account without password") << QStringLiteral("accounts/1/password") << QJsonValue(QJsonValue::Null);
    // An id containing a slash is refused.
    QTest::newRow("node id with a slash") << QStringLiteral("nodes/1/id") << QJsonValue("alpha/config");
    // An IPv6 zone is free text to the address parser; a line break there would add a line to the configuration.
    QTest::newRow("line break in an IPv6 zone of dns")
        << QStringLiteral("nodes/0/wireguard/dns") << QJsonValue("fe80::1%x\nPostUp = touch /tmp/vexo-owned");
    QTest::newRow("line break in an IPv6 zone of the endpoint")
        << QStringLiteral("nodes/0/wireguard/endpoint") << QJsonValue("[fe80::1%x\nPostUp = touch /tmp/vexo-owned]:51820");
    // A trailing tab is refused.
    QTest::newRow("tab in allowedIps") << QStringLiteral("nodes/0/wireguard/allowedIps") << QJsonValue("0.0.0.0/0\t");
}

void DevServerTest::brokenSeedStopsStart()
{
    QFETCH(QString, member);
    QFETCH(QJsonValue, value);

    const QString seedPath = m_dir.filePath(QStringLiteral("broken-seed.json"));
    QFile file(seedPath);
    // Each row truncates and rewrites the same seed file.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // withChange returns a QJsonValue, so it is turned back into an object for the document.
    file.write(QJsonDocument(withChange(m_seed, member.split(QLatin1Char('/')), value).toObject()).toJson());
    file.close();

    // The data tag names the database so rows do not share a file.
    const QString dbPath = m_dir.filePath(QStringLiteral("broken-%1.sqlite").arg(QTest::currentDataTag()));
    DevServerProcess server(dbPath, seedPath);
    QVERIFY(!server.start());
    QCOMPARE(server.exitCode(), 1);
    const QString output = QString::fromUtf8(server.output());
    // The error output names the broken member by its last path segment, for example "publicKey"
    // or "password".
    QVERIFY2(output.contains(member.section(QLatin1Char('/'), -1)), qPrintable(output));
    // The server never got as far as listening.
    QVERIFY(!output.contains(QStringLiteral("listening")));
}

void DevServerTest::outputHoldsNoSecret()
{
    // The shared server is stopped so its output is complete. This slot is declared last, so every
    // earlier test has already added its secrets.
    m_server->stop();
    const QByteArray output = m_server->output();
    QVERIFY(output.contains("POST /v1/auth/login 200"));
    // More than ten secrets shows that collection actually ran.
    QVERIFY(m_secrets.size() > 10);
    for (const QString &secret : std::as_const(m_secrets)) {
        // Secrets are searched in trimmed form, which also catches the password with spaces if it
        // was printed without them. Blank secrets are skipped because they would match any output.
        if (!secret.trimmed().isEmpty())
            QVERIFY2(!output.contains(secret.trimmed().toUtf8()), "a secret reached the server's output");
    }
}

// The moc include supplies the meta-object code for the Q_OBJECT class defined in this file.
QTEST_GUILESS_MAIN(DevServerTest)
#include "dev_server_test.moc"
