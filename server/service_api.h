#pragma once

#include "dev_crypto.h"
#include "dev_database.h"

#include <QHttpServerResponse>
#include <QJsonObject>

#include <functional>

class QHttpServer;
class QHttpServerRequest;

namespace vexo::devserver {

// The Service API under /v1. Answers are JSON objects: {"data": ...} on success,
// {"message": "..."} with the fitting status otherwise. Every route except sign-in needs
// "Authorization: Bearer <access token>" of a session that has not been signed out.
class ServiceApi {
public:
    using Log = std::function<void(const QString &line)>;

    // `db` and `sealingKey` must outlive the server the routes are installed on.
    ServiceApi(DevDatabase &db, const SealingKey &sealingKey, Log log);
    void install(QHttpServer &server);

private:
    struct Reply {
        int status = 200;
        QJsonObject body;
    };

    QHttpServerResponse respond(const QHttpServerRequest &request, int allowedMethod,
                                const std::function<Reply()> &handler);
    SessionRecord requireSession(const QHttpServerRequest &request);

    Reply login(const QHttpServerRequest &request);
    Reply logout(const QHttpServerRequest &request);
    Reply nodes(const QHttpServerRequest &request);
    Reply registerDevice(const QHttpServerRequest &request);
    Reply nodeConfig(const QString &nodeId, const QHttpServerRequest &request);
    Reply subscription(const QHttpServerRequest &request);

    DevDatabase &m_db;
    const SealingKey &m_sealingKey;
    Log m_log;
};

} // namespace vexo::devserver
