/*
 * Supplies the Chinese string table: every override returns a fixed QStringLiteral, so the text is
 * built at compile time and depends on no state. AppLocalizationsTranslator keeps a reference to
 * the table chosen for its locale and forwards Qt's lookups to it.
 */
#pragma once

#include "l10n/app_localizations.h"

namespace vexo {

// Full-width punctuation, except the ASCII "..." of signingIn and the spaces around "8".
class AppLocalizationsZh final : public AppLocalizations {
public:
    // The translator returns this for its reserved "@languageCode" key, so QML can tell which
    // table is active.
    QString languageCode() const override { return QStringLiteral("zh"); }

    QString welcomeBack() const override { return QStringLiteral("欢迎回来"); }
    QString signInSubtitle() const override { return QStringLiteral("登录后管理你的安全连接。"); }
    QString emailLabel() const override { return QStringLiteral("邮箱"); }
    QString passwordLabel() const override { return QStringLiteral("密码"); }
    QString signIn() const override { return QStringLiteral("登录"); }
    QString signingIn() const override { return QStringLiteral("正在登录..."); }
    QString emailRequired() const override { return QStringLiteral("请输入邮箱地址。"); }
    QString emailInvalid() const override { return QStringLiteral("请输入有效的邮箱地址。"); }
    QString passwordRequired() const override { return QStringLiteral("请输入密码。"); }
    QString passwordTooShort() const override { return QStringLiteral("密码至少需要 8 个字符。"); }
    QString signInFailed() const override { return QStringLiteral("登录失败，请检查账号和密码后重试。"); }
    QString connectionDashboard() const override { return QStringLiteral("连接面板"); }
};

} // namespace vexo
