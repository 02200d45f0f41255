#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace vexo {

class ApiClient;

// The tokens of a signed-in user. The refresh token is kept and restored, and used for nothing else.
struct AuthSession {
    QString token;
    QString refreshToken;
};
using AuthSessionPtr = std::shared_ptr<const AuthSession>;

// The user object of the sign-in answer; checked, then dropped.
struct AuthUser {
    QString id;
    QString email;
    QString lang;
};

// The two account calls of the service.
class AuthService {
public:
    explicit AuthService(std::shared_ptr<ApiClient> client);

    // Raises AppException on any failure.
    QCoro::Task<AuthSession> login(QString email, QString password);
    // An answer of 401 counts as signed out; any other failure is raised as AppException.
    QCoro::Task<void> logout();

    // The e-mail address as it is sent: trimmed and lower-cased whatever the user's locale.
    static QString normalizeEmail(const QString &email);

private:
    std::shared_ptr<ApiClient> _client;
};

} // namespace vexo
