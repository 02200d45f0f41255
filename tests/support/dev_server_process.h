#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

// The real vexo-dev-server executable, started on a free loopback port, with any further options
// of the test's choosing.
class DevServerProcess {
public:
    DevServerProcess(QString dbPath, QString seedPath, QStringList options = {});
    ~DevServerProcess();
    DevServerProcess(const DevServerProcess &) = delete;
    DevServerProcess &operator=(const DevServerProcess &) = delete;

    // Starts the server and waits for its "listening on" line; false with the output on failure.
    bool start();
    void stop();
    QUrl baseUrl() const { return m_baseUrl; }
    // Everything the process wrote so far, both channels.
    QByteArray output();
    int exitCode() const { return m_process.exitCode(); }

    static QString executable();

private:
    QString m_dbPath;
    QString m_seedPath;
    QStringList m_options;
    QProcess m_process;
    QByteArray m_output;
    QUrl m_baseUrl;
};

// Runs `vexo-dev-server peers`; returns exit code, stdout and stderr.
struct PeersResult {
    int exitCode = -1;
    QString out;
    QString err;
};
PeersResult runPeers(const QString &dbPath, const QString &nodeId);

struct HttpAnswer {
    int status = 0;
    QByteArray contentType;
    QByteArray raw;
    std::optional<QJsonObject> body; // set when the body is a JSON object
    QByteArray header(const QByteArray &name) const;
    QList<QPair<QByteArray, QByteArray>> headers;

    QJsonObject data() const { return body ? body->value(QStringLiteral("data")).toObject() : QJsonObject(); }
    QString message() const { return body ? body->value(QStringLiteral("message")).toString() : QString(); }
};

// One request, waited for on a local event loop. `authorization` is the whole header value.
HttpAnswer sendRequest(QNetworkAccessManager &network, const QUrl &base, const QByteArray &method, const QString &path,
                       const std::optional<QByteArray> &body = std::nullopt,
                       const std::optional<QByteArray> &authorization = std::nullopt);
