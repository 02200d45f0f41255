#pragma once

// The object behind the settings screen: shows the three settings, changes them and signs out.

#include "app/screen_object.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace vexo {

class SettingsScreen : public vexo::ScreenObject {
    Q_OBJECT
    QML_ELEMENT
    // "loading", "data" or "error".
    Q_PROPERTY(QString settingsState READ settingsState NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    // The canonical language code of the settings' locale.
    Q_PROPERTY(QString languageCode READ languageCode NOTIFY changed)
    Q_PROPERTY(bool autoReconnect READ autoReconnect NOTIFY changed)
    Q_PROPERTY(bool launchAtStartup READ launchAtStartup NOTIFY changed)

public:
    using ScreenObject::ScreenObject;

    QString settingsState() const { return m_settingsState; }
    QString errorText() const { return m_errorText; }
    QString languageCode() const { return m_languageCode; }
    bool autoReconnect() const { return m_autoReconnect; }
    bool launchAtStartup() const { return m_launchAtStartup; }

    // Each setter stores the value; the screen follows once the settings state is replaced.
    Q_INVOKABLE void chooseLanguage(const QString &code);
    Q_INVOKABLE void setAutoReconnect(bool enabled);
    Q_INVOKABLE void setLaunchAtStartup(bool enabled);
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void back();

signals:
    void changed();
    // A message for the message bar, e.g. a setting that could not be saved.
    void messageRequested(const QString &text);

protected:
    void rebuild() override;

private:
    QCoro::Task<void> save(QCoro::Task<void> setter);
    QCoro::Task<void> signOutAndLeave();

    QString m_settingsState = QStringLiteral("loading");
    QString m_errorText;
    QString m_languageCode;
    bool m_autoReconnect = false;
    bool m_launchAtStartup = false;
};

} // namespace vexo
