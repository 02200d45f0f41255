#pragma once

#include "dev_crypto.h"
#include "dev_database.h"
#include "failure_limiter.h"
#include "http_server.h"
#include "password_checker.h"

#include <QJsonObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <functional>

namespace vexo::devserver {

struct ServiceApiOptions {
    std::chrono::seconds sessionLifetime{std::chrono::hours(24 * 30)};
    int devicesPerNode = 5; // per account
    int failedSignInsPerAccount = 5;
    int failedSignInsPerAddress = 20;
    std::chrono::seconds failedSignInWindow{std::chrono::minutes(15)};
    int parallelPasswordChecks = std::max(1, QThread::idealThreadCount());
};

// The Service API under /v1. Answers are JSON objects: {"data": ...} on success,
// {"message": "..."} with the fitting status otherwise. Every route except sign-in needs
// "Authorization: Bearer <access token>" of a session that has neither been signed out nor expired.
class ServiceApi {
public:
    using Log = std::function<void(const QString &line)>;

    // `db` and `sealingKey` must outlive this object.
    ServiceApi(DevDatabase &db, const SealingKey &sealingKey, ServiceApiOptions options, Log log);

    void handle(const HttpRequest &request, const HttpResponder &responder);

private:
    struct Reply {
        int status = 200;
        QJsonObject body;
    };

    HttpResponse run(const std::function<Reply()> &handler);
    SessionRecord requireSession(const HttpRequest &request);
    void removeExpiredSessions();

    void login(const HttpRequest &request, const HttpResponder &responder);
    Reply logout(const HttpRequest &request);
    Reply nodes(const HttpRequest &request);
    Reply registerDevice(const HttpRequest &request);
    Reply nodeConfig(const QString &nodeId, const HttpRequest &request);
    Reply subscription(const HttpRequest &request);

    DevDatabase &m_db;
    const SealingKey &m_sealingKey;
    ServiceApiOptions m_options;
    Log m_log;
    // Checked when an e-mail address has no account, so that such an answer takes as long as a wrong password.
    QByteArray m_dummyHash;
    FailureLimiter m_accountFailures;
    FailureLimiter m_addressFailures;
    QTimer m_sessionSweep;
    PasswordChecker m_passwords;
};

} // namespace vexo::devserver
