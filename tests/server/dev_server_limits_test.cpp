// The development server under requests that break the rules of HTTP or its limits, slow clients,
// many sign-ins at once and password guessing, over real connections to the real executable.

#include "dev_server_process.h"
#include "server_with_options.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// Compact JSON has no extra whitespace, so Content-Length matches exactly the bytes sent.
QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Builds the JSON body of a sign-in request from the two given strings.
QByteArray signInBody(const QString &email, const QString &password)
{
    return json({{QStringLiteral("email"), email}, {QStringLiteral("password"), password}});
}

// Builds a complete raw HTTP/1.1 POST. Content-Length is body.size() in bytes, which for a
// QByteArray is its UTF-8 length.
QByteArray post(const QByteArray &path, const QByteArray &body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Builds a raw GET request. An empty token means no Authorization header is sent, which gives the
// 401 answers the tests use as a "server alive" probe.
QByteArray get(const QByteArray &path, const QByteArray &token = {})
{
    QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.isEmpty())
        request += "Authorization: Bearer " + token + "\r\n";
    // The blank line ends the header section; GET requests here carry no body.
    return request + "\r\n";
}

// Returns an empty string when the body is not JSON or has no "message" member, because the calls
// in between fall back to empty values.
QString messageOf(const RawAnswer &answer)
{
    return QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("message")).toString();
}

} // namespace

// m_server is started once and shared by the tests that need no special options. Tests that change
// timeouts, caps or limit counters start their own ServerWithOptions on a separate database file.
class DevServerLimitsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void refusedRequests_data();
    void refusedRequests();
    void slowClientsAreTimedOut_data();
    void slowClientsAreTimedOut();
    void idleKeptAliveConnectionIsClosed();
    void connectionsBeyondTheCapWait();
    void signInsDoNotHoldUpOtherRequests();
    void unknownAddressTakesAsLongAsWrongPassword();
    void failedSignInsAreLimited();

private:
    // For example, "timeouts" becomes "<temporary dir>/timeouts.sqlite", so each server keeps its
    // own state.
    QString dbPath(const char *name) const { return m_dir.filePath(QString::fromLatin1(name) + ".sqlite"); }
    // Returns the token as Latin-1 bytes, or an empty array when sign-in fails. The status is
    // written only when a pointer is given.
    QByteArray signIn(const QUrl &base, const QString &email, const QString &password, int *status = nullptr);

    // The QTemporaryDir removes itself and every database in it when the test object is destroyed.
    QTemporaryDir m_dir;
    QString m_seedPath;
    QString m_alice;
    QString m_alicePassword;
    QString m_bob;
    QString m_bobPassword;
    std::unique_ptr<ServerWithOptions> m_server;
};

void DevServerLimitsTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The seed file path comes from the environment, and the test stops here if that file does not
    // exist.
    m_seedPath = qEnvironmentVariable("VEXO_DEV_SERVER_TEST_SEED");
    QVERIFY(QFile::exists(m_seedPath));
    m_alice = QStringLiteral("alice@vexo.test");
    // The leading and trailing spaces are part of this password.
    m_alicePassword = QStringLiteral(" alice password ");
    m_bob = QStringLiteral("bob@vexo.test");
    m_bobPassword = QStringLiteral("bob-password");
    // The shared server's database is "shared.sqlite".
    m_server = std::make_unique<ServerWithOptions>(dbPath("shared"), m_seedPath);
    // If the server fails to start, its output becomes the failure message.
    QVERIFY2(m_server->start(), m_server->output().constData());
}

QByteArray DevServerLimitsTest::signIn(const QUrl &base, const QString &email, const QString &password, int *status)
{
    RawConnection connection(base);
    connection.send(post("/v1/auth/login", signInBody(email, password)));
    // A generous 30000 ms timeout is used because sign-in answers are the slow ones here.
    const RawAnswer answer = connection.readAnswer(30000);
    if (status)
        *status = answer.status;
    // A missing "data" or "token" member yields an empty string, so a failed sign-in returns an
    // empty token.
    return QJsonDocument::fromJson(answer.body)
        .object()
        .value(QStringLiteral("data"))
        .toObject()
        .value(QStringLiteral("token"))
        .toString()
        .toLatin1();
}

void DevServerLimitsTest::refusedRequests_data()
{
    // Each row is a raw byte request and the status the server must answer with before closing the
    // connection.
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");

    const QByteArray host = "Host: 127.0.0.1\r\n";
    // Only the head: a body that large is never sent, and must not be waited for.
    QTest::newRow("body over the limit") << QByteArray("POST /v1/auth/login HTTP/1.1\r\n" + host
                                                       + "Content-Length: 100000000\r\n\r\n")
                                         << 413;
    // The 64 KiB header line is never ended with CRLF, so the server must answer 431 from the
    // bytes it already has.
    QTest::newRow("endless header line") << QByteArray("GET /v1/nodes HTTP/1.1\r\n" + host + "X-Long: "
                                                       + QByteArray(64 * 1024, 'a'))
                                         << 431;
    // 200 extra header lines push the header count over the limit.
    QByteArray manyHeaders = "GET /v1/nodes HTTP/1.1\r\n" + host;
    for (int i = 0; i < 200; ++i)
        manyHeaders += "X-Header-" + QByteArray::number(i) + ": x\r\n";
    QTest::newRow("too many headers") << QByteArray(manyHeaders + "\r\n") << 431;
    // A path of 16 KiB makes the request line too long, which gives 414.
    QTest::newRow("request line over the limit")
        << QByteArray("GET /v1/" + QByteArray(16 * 1024, 'n') + " HTTP/1.1\r\n" + host + "\r\n") << 414;
    // The body is a request of its own; it must not be run as one.
    const QByteArray smuggled = get("/v1/nodes");
    // If the declared body were run as a second request it would produce a second answer, which
    // refusedRequests rules out.
    QTest::newRow("header line without a colon")
        << QByteArray("POST /v1/auth/login HTTP/1.1\r\n" + host + "This line has no colon\r\nContent-Length: "
                      + QByteArray::number(smuggled.size()) + "\r\n\r\n" + smuggled)
        << 400;
    // A line starting with a space, the old folding form, is refused instead of being joined to
    // the previous line.
    QTest::newRow("folded header line") << QByteArray("GET /v1/nodes HTTP/1.1\r\n" + host + "X-A: 1\r\n folded\r\n\r\n")
                                        << 400;
    // Whitespace between a header name and its colon is refused.
    QTest::newRow("space before the colon") << QByteArray("GET /v1/nodes HTTP/1.1\r\nHost : x\r\n\r\n") << 400;
    // A bare CR inside a header value is refused.
    QTest::newRow("control character in a header value")
        << QByteArray("GET /v1/nodes HTTP/1.1\r\n" + host + "X-A: a\rb\r\n\r\n") << 400;
    // Two Content-Length headers with different values, 2 and 3, are refused instead of one being
    // picked.
    QTest::newRow("two different lengths")
        << QByteArray("POST /v1/auth/login HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}x")
        << 400;
    // A negative Content-Length is not accepted as a number.
    QTest::newRow("length not a number")
        << QByteArray("POST /v1/auth/login HTTP/1.1\r\n" + host + "Content-Length: -2\r\n\r\n{}") << 400;
    // The string literal is split so the escape ends after "01"; in "\x01des" the hex digits d and
    // e would be absorbed into the escape.
    QTest::newRow("control character in the path") << QByteArray("GET /v1/no\x01" "des HTTP/1.1\r\n" + host + "\r\n")
                                                   << 400;
    // A request line with no HTTP version is refused as malformed.
    QTest::newRow("no version") << QByteArray("GET /v1/nodes\r\n" + host + "\r\n") << 400;
    // A well-formed line with another HTTP version gets 505 instead of 400.
    QTest::newRow("other version") << QByteArray("GET /v1/nodes HTTP/2.0\r\n" + host + "\r\n") << 505;
    // Chunked transfer encoding gets 501, so the chunked body is never parsed.
    QTest::newRow("chunked body") << QByteArray("POST /v1/auth/login HTTP/1.1\r\n" + host
                                                + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n")
                                  << 501;
}

void DevServerLimitsTest::refusedRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);

    // Each row uses a fresh connection to the shared server.
    RawConnection connection(m_server->baseUrl());
    QVERIFY(connection.isConnected());
    connection.send(request);
    const RawAnswer answer = connection.readAnswer(3000);
    QCOMPARE(answer.status, status);
    // Even refusals answer with a JSON body that carries a message.
    QCOMPARE(answer.header("Content-Type"), QByteArrayLiteral("application/json"));
    QVERIFY(!messageOf(answer).isEmpty());
    // hasHeader takes the whole header line, name and value together.
    QVERIFY(answer.hasHeader("Connection: close"));
    // Nothing more: no second answer, and the connection is closed.
    QVERIFY(connection.closedByServer(3000));

    // A GET without a token on a new connection must still get 401, which shows the server
    // survived the refusal.
    RawConnection next(m_server->baseUrl());
    next.send(get("/v1/nodes"));
    QCOMPARE(next.readAnswer().status, 401);
}

void DevServerLimitsTest::slowClientsAreTimedOut_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces"); // sent 300 ms apart
    QTest::addColumn<int>("status"); // 0: closed without an answer

    // Nothing is sent at all; only the idle timeout can close this connection, and it sends no
    // answer.
    QTest::newRow("connection without a request") << QList<QByteArray>{} << 0;
    // The request head is left open because the blank line that ends it is never sent.
    QTest::newRow("headers never finished") << QList<QByteArray>{"GET /v1/nodes HTTP/1.1\r\nHost: 127.0.0.1\r\n"}
                                            << 408;
    // The body declares 40 bytes, but only 4 ever arrive.
    QTest::newRow("body never finished")
        << QList<QByteArray>{"POST /v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n\r\n{\"em"}
        << 408;
    // Each byte comes in time, the whole request does not.
    QList<QByteArray> trickle;
    // The request is split into 43 one-byte pieces. Sent 300 ms apart they would take about 12.9
    // s, far past the 1 s request timeout.
    for (const char c : QByteArray("GET /v1/nodes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
        trickle.append(QByteArray(1, c));
    QTest::newRow("request trickling in") << trickle << 408;
}

void DevServerLimitsTest::slowClientsAreTimedOut()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(int, status);

    // This server gets its own 1 s idle and request timeouts and its own database.
    ServerWithOptions server(dbPath("timeouts"), m_seedPath,
                             {QStringLiteral("--idle-timeout"), QStringLiteral("1s"), QStringLiteral("--request-timeout"),
                              QStringLiteral("1s")});
    QVERIFY2(server.start(), server.output().constData());
    RawConnection connection(server.baseUrl());
    QVERIFY(connection.isConnected());
    QElapsedTimer clock;
    clock.start();
    for (const QByteArray &piece : std::as_const(pieces)) {
        // Sending stops once the server has closed the connection, so a trickle does not keep
        // writing to a dead socket.
        if (!connection.isConnected())
            break;
        connection.send(piece);
        // qWait keeps processing events while it waits, so the connection can notice that the
        // server closed it.
        QTest::qWait(300);
    }
    // A status of 0 means no answer is expected, only the close.
    if (status != 0) {
        const RawAnswer answer = connection.readAnswer(3000);
        QCOMPARE(answer.status, status);
        QVERIFY(!messageOf(answer).isEmpty());
    }
    QVERIFY(connection.closedByServer(3000));
    // The whole row must end within 5 s. For the trickle this shows the server closed early,
    // because the full send loop would take about 12.9 s.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
}

void DevServerLimitsTest::idleKeptAliveConnectionIsClosed()
{
    // Only the idle timeout is shortened here.
    ServerWithOptions server(dbPath("keep-alive"), m_seedPath, {QStringLiteral("--idle-timeout"), QStringLiteral("1s")});
    QVERIFY2(server.start(), server.output().constData());
    RawConnection connection(server.baseUrl());
    // Two requests on one connection, then silence.
    for (int i = 0; i < 2; ++i) {
        // No token is sent, so each request gets 401, but the connection stays usable.
        connection.send(get("/v1/nodes"));
        const RawAnswer answer = connection.readAnswer();
        QCOMPARE(answer.status, 401);
        // Without "Connection: close" the connection is kept alive for the next request.
        QVERIFY(!answer.hasHeader("Connection: close"));
    }
    QElapsedTimer clock;
    clock.start();
    QVERIFY(connection.closedByServer(4000));
    // The lower bound shows the close comes from the 1 s idle timer and not right after the last
    // answer.
    QVERIFY(clock.elapsed() >= 500);
}

void DevServerLimitsTest::connectionsBeyondTheCapWait()
{
    // At most 2 connections are allowed, and an idle connection is closed after 2 s.
    ServerWithOptions server(dbPath("cap"), m_seedPath,
                             {QStringLiteral("--max-connections"), QStringLiteral("2"), QStringLiteral("--idle-timeout"),
                              QStringLiteral("2s")});
    QVERIFY2(server.start(), server.output().constData());
    RawConnection first(server.baseUrl());
    RawConnection second(server.baseUrl());
    first.send(get("/v1/nodes"));
    QCOMPARE(first.readAnswer().status, 401);
    second.send(get("/v1/nodes"));
    // Both allowed connections are now open and idle, which fills the cap.
    QCOMPARE(second.readAnswer().status, 401);

    // A third client waits until one of the two idle connections is closed, then it is served.
    RawConnection third(server.baseUrl());
    third.send(get("/v1/nodes"));
    // Status 0 means no answer arrived within 800 ms: the third connection is waiting, not
    // refused.
    QCOMPARE(third.readAnswer(800).status, 0);
    // Within 5 s one of the first two connections reaches its 2 s idle timeout, and the waiting
    // request is then answered.
    QCOMPARE(third.readAnswer(5000).status, 401);
}

void DevServerLimitsTest::signInsDoNotHoldUpOtherRequests()
{
    // A valid token is taken first so that the ninth request can be an authorized node list.
    const QByteArray token = signIn(m_server->baseUrl(), m_alice, m_alicePassword);
    QVERIFY(!token.isEmpty());

    // Connections 0 to 7 sign in, and connection 8 asks for the node list.
    constexpr int signIns = 8;
    std::vector<std::unique_ptr<RawConnection>> connections;
    // All connections are opened before any request is sent, so the requests reach the server
    // close together.
    for (int i = 0; i < signIns + 1; ++i)
        connections.push_back(std::make_unique<RawConnection>(m_server->baseUrl()));
    for (int i = 0; i < signIns; ++i)
        connections[i]->send(post("/v1/auth/login", signInBody(m_alice, m_alicePassword)));
    connections[signIns]->send(get("/v1/nodes", token));

    // Note the order in which the answers arrive.
    QList<int> order;
    // Records the order in which each socket first becomes readable and quits once all nine have
    // answered.
    QEventLoop loop;
    for (int i = 0; i < signIns + 1; ++i) {
        // i is captured by value. contains() keeps a socket from being counted twice when
        // readyRead fires again.
        connect(&connections[i]->socket(), &QTcpSocket::readyRead, &loop, [&, i] {
            if (!order.contains(i))
                order.append(i);
            if (order.size() == signIns + 1)
                loop.quit();
        });
    }
    // This caps the wait at 60 s if some answer never comes.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    QCOMPARE(order.size(), signIns + 1);
    // The answers have already arrived, so readAnswer reads the buffered data.
    QCOMPARE(connections[signIns]->readAnswer().status, 200);
    for (int i = 0; i < signIns; ++i)
        QCOMPARE(connections[i]->readAnswer().status, 200);
    // The node list came while most of the sign-ins were still being checked.
    QVERIFY2(order.indexOf(signIns) < signIns / 2, qPrintable(QString::number(order.indexOf(signIns))));
}

void DevServerLimitsTest::unknownAddressTakesAsLongAsWrongPassword()
{
    // This server has a fresh database, so these failed sign-ins count against no other test.
    ServerWithOptions server(dbPath("timing"), m_seedPath);
    QVERIFY2(server.start(), server.output().constData());
    QList<int> statuses;
    // The fastest of three tries is kept, which cuts scheduling noise from the timing.
    const auto fastest = [&](const QString &email) {
        qint64 best = std::numeric_limits<qint64>::max();
        for (int i = 0; i < 3; ++i) {
            QElapsedTimer clock;
            clock.start();
            int status = 0;
            signIn(server.baseUrl(), email, QStringLiteral("not the password"), &status);
            best = std::min(best, clock.elapsed());
            statuses << status;
        }
        return best;
    };
    // Three failures for the second account stay under the five that would lock it.
    const qint64 wrongPassword = fastest(m_bob);
    const qint64 unknown = fastest(QStringLiteral("nobody@vexo.test"));
    QCOMPARE(statuses, QList<int>(6, 401));
    // For example, 300 ms for a wrong password needs at least 100 ms for an unknown address. All
    // six tries must have been 401.
    QVERIFY2(unknown * 3 >= wrongPassword,
             qPrintable(QStringLiteral("unknown %1 ms, wrong password %2 ms").arg(unknown).arg(wrongPassword)));
}

void DevServerLimitsTest::failedSignInsAreLimited()
{
    // A fresh server starts every failure counter at zero.
    ServerWithOptions server(dbPath("limits"), m_seedPath);
    QVERIFY2(server.start(), server.output().constData());
    // Each attempt uses a new connection and reads the answer with a 30 s timeout.
    const auto attempt = [&](const QString &email, const QString &password) {
        RawConnection connection(server.baseUrl());
        connection.send(post("/v1/auth/login", signInBody(email, password)));
        return connection.readAnswer(30000);
    };
    const auto isLimited = [&](const RawAnswer &answer) {
        // toLongLong() gives 0 for a missing or non-numeric Retry-After, which fails the check
        // that the value is greater than 0.
        const qint64 retryAfter = answer.header("Retry-After").toLongLong();
        // Retry-After must lie between 1 and 900 seconds, that is, at most 15 minutes.
        return answer.status == 429 && retryAfter > 0 && retryAfter <= 15 * 60 && !messageOf(answer).isEmpty()
            && answer.header("Content-Type") == "application/json";
    };

    // Per account: after five failures even the right password waits; other accounts do not.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(attempt(m_bob, QStringLiteral("guess %1").arg(i)).status, 401);
    // The sixth attempt, with the right password, is refused with 429.
    const RawAnswer bob = attempt(m_bob, m_bobPassword);
    QVERIFY2(isLimited(bob), bob.head.constData());
    // Leading spaces and capitals still name the same account, so this attempt shares its counter.
    QCOMPARE(attempt(QStringLiteral("  BOB@vexo.test"), m_bobPassword).status, 429);
    QCOMPARE(attempt(m_alice, m_alicePassword).status, 200);

    // Per address: guesses spread over many e-mail addresses stop too, for every account.
    int failures = 5;
    // Counting starts at 5 because the five failures for the second account already count for this
    // address. The bound of 40 stops the loop if the limit never comes.
    for (; failures < 40; ++failures) {
        const RawAnswer answer = attempt(QStringLiteral("guess%1@vexo.test").arg(failures), QStringLiteral("x"));
        if (answer.status == 429)
            break;
        QCOMPARE(answer.status, 401);
    }
    // Addresses guess5 to guess19 fail with 401, which is 15 more failures and 20 in all, so
    // guess20 is the first to get 429.
    QCOMPARE(failures, 20);
    const RawAnswer alice = attempt(m_alice, m_alicePassword);
    // After the address limit, even the first account's right password is refused.
    QVERIFY2(isLimited(alice), alice.head.constData());
}

// The moc include supplies the meta-object code for the Q_OBJECT class defined in this file.
QTEST_GUILESS_MAIN(DevServerLimitsTest)
#include "dev_server_limits_test.moc"
