/*
 * Runs the development server as a child process for tests and talks to it over HTTP. start
 * launches the executable named by VEXO_DEV_SERVER on port 0 with the given database and seed,
 * then polls the merged output until a listening line gives the base URL. stop, also called from
 * the destructor, ends the process. runPeers runs the same executable's peers command once.
 * sendRequest sends one request and blocks until the reply arrives or a timeout passes.
 */
#include "dev_server_process.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>

DevServerProcess::DevServerProcess(QString dbPath, QString seedPath, QStringList options)
    : m_dbPath(std::move(dbPath))
    , m_seedPath(std::move(seedPath))
    , m_options(std::move(options))
{
    // Merging the channels lets the listening line be found whether the server prints it to stdout
    // or stderr.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

DevServerProcess::~DevServerProcess()
{
    stop();
}

QString DevServerProcess::executable()
{
    return qEnvironmentVariable("VEXO_DEV_SERVER");
}

bool DevServerProcess::start()
{
    // Clearing these means a restart never matches the previous run's line.
    m_output.clear();
    m_baseUrl.clear();
    // Port 0 lets the server pick a free port. The real port is read back from its output.
    m_process.start(executable(), QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--db"),
                                              m_dbPath, QStringLiteral("--seed"), m_seedPath}
                                      + m_options);
    if (!m_process.waitForStarted(5000))
        return false;
    static const QRegularExpression listening(QStringLiteral("listening on (http://\\S+/v1)"));
    const QDeadlineTimer deadline(15000);
    // Polls for up to 15 seconds, waiting at most 100 ms per round for new output.
    while (!deadline.hasExpired()) {
        const auto match = listening.match(QString::fromUtf8(output()));
        if (match.hasMatch()) {
            m_baseUrl = QUrl(match.captured(1));
            return true;
        }
        // If the process exits before printing the line, start fails at once instead of waiting
        // out the deadline.
        if (m_process.state() == QProcess::NotRunning)
            return false;
        m_process.waitForReadyRead(100);
    }
    return false;
}

void DevServerProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // The process is asked to terminate first. It is killed only if it is still running after 5
    // seconds.
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // The last output is collected so it can still be read after the process is gone.
    output();
}

QByteArray DevServerProcess::output()
{
    // readAll drains the process buffer, so output is accumulated in m_output across calls.
    m_output += m_process.readAll();
    return m_output;
}

PeersResult runPeers(const QString &dbPath, const QString &nodeId)
{
    QProcess process;
    process.start(DevServerProcess::executable(),
                  {QStringLiteral("peers"), QStringLiteral("--db"), dbPath, QStringLiteral("--node"), nodeId});
    // On timeout, the default PeersResult is returned.
    if (!process.waitForFinished(10000))
        return {};
    // A crash is reported as exit code -1 rather than whatever exit code the process was left
    // with.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

QByteArray HttpAnswer::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        // Header names are compared case-insensitively. The first match is returned, or an empty
        // array if there is none.
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

HttpAnswer sendRequest(QNetworkAccessManager &network, const QUrl &base, const QByteArray &method, const QString &path,
                       const std::optional<QByteArray> &body, const std::optional<QByteArray> &authorization)
{
    QUrl url = base;
    // The path is split at '?'. Without one, left(-1) returns the whole path. For example,
    // "/me?x=1" gives path "/me" and query "x=1".
    const qsizetype query = path.indexOf(QLatin1Char('?'));
    // The path is appended to the base path, so a "/v1" prefix in the base is kept.
    url.setPath(base.path() + path.left(query), QUrl::TolerantMode);
    if (query >= 0)
        url.setQuery(path.mid(query + 1), QUrl::TolerantMode);
    QNetworkRequest request(url);
    if (body)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (authorization)
        request.setRawHeader("Authorization", *authorization);

    QNetworkReply *reply = body ? network.sendCustomRequest(request, method, *body)
                                : network.sendCustomRequest(request, method);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A 10 second timer also quits the loop. A request still unfinished at that point leaves the
    // answer at its default fields.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    // If the reply had already finished, finished has already been emitted and exec would wait out
    // the full timeout.
    if (!reply->isFinished())
        loop.exec();

    HttpAnswer answer;
    // Status, headers and raw body are filled in only for a finished reply.
    if (reply->isFinished()) {
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        answer.headers = reply->rawHeaderPairs();
        answer.raw = reply->readAll();
        // body is set only when the raw text parses as a JSON object.
        const QJsonDocument document = QJsonDocument::fromJson(answer.raw);
        if (document.isObject())
            answer.body = document.object();
    }
    // Aborting cancels a request that is still pending. deleteLater frees the reply once control
    // returns to the event loop.
    reply->abort();
    reply->deleteLater();
    return answer;
}
