#pragma once

// The object behind the sign-in screen: follows the session to disable the form while a sign-in
// runs, checks the form on submit, signs in, reports failures and goes to the dashboard.

#include "app/screen_object.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace vexo {

class LoginScreen : public vexo::ScreenObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    // String-table keys of the messages under the fields; empty when none is shown.
    Q_PROPERTY(QString emailErrorKey READ emailErrorKey NOTIFY validated)
    Q_PROPERTY(QString passwordErrorKey READ passwordErrorKey NOTIFY validated)

public:
    using ScreenObject::ScreenObject;

    bool loading() const { return m_loading; }
    QString emailErrorKey() const { return m_emailErrorKey; }
    QString passwordErrorKey() const { return m_passwordErrorKey; }

    // Checks both fields; when both pass, signs in with the texts exactly as typed.
    Q_INVOKABLE void submit(const QString &email, const QString &password);

signals:
    void loadingChanged();
    void validated();
    // The session went into a failure: show the sign-in-failed message, replacing any shown.
    void signInFailed();

protected:
    void attached() override;
    void rebuild() override;

private:
    QCoro::Task<void> signIn(QString email, QString password);

    bool m_loading = false;
    QString m_emailErrorKey;
    QString m_passwordErrorKey;
};

} // namespace vexo
