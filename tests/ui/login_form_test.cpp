// The checks of the sign-in form.

#include "features/auth/ui/login_form.h"

#include <QtTest>

using namespace vexo;

class LoginFormTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void emailCheck_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("expected");

        QTest::newRow("empty") << "" << "emailRequired";
        QTest::newRow("spaces only") << "   " << "emailRequired";
        QTest::newRow("valid") << "demo@vexo.test" << "";
        QTest::newRow("spaces around a valid address") << "  demo@vexo.test \t" << "";
        QTest::newRow("at sign without a dot") << "demo@localhost" << "emailInvalid";
        QTest::newRow("dot without an at sign") << "demo.vexo.test" << "emailInvalid";
        // The row before shows surrounding whitespace is ignored; this one shows that a string
        // holding only a dot and an at sign is accepted.
        QTest::newRow("only a dot and an at sign") << ".@" << "";
    }

    void emailCheck()
    {
        QFETCH(QString, email);
        QFETCH(QString, expected);
        // value_or turns "no error" into an empty string, so one column covers both outcomes.
        QCOMPARE(emailErrorKey(email).value_or(QString()), expected);
    }

    void passwordCheck_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("expected");

        QTest::newRow("empty") << "" << "passwordRequired";
        QTest::newRow("7 characters") << "1234567" << "passwordTooShort";
        QTest::newRow("8 characters") << "12345678" << "";
        // Spaces count toward the length: eight of them pass, unlike the spaces-only e-mail.
        QTest::newRow("8 spaces") << "        " << "";
        // Counted in UTF-16 code units: four emoji are eight.
        QTest::newRow("four emoji") << QStringLiteral("\U0001F511\U0001F511\U0001F511\U0001F511") << "";
        // Seven characters that each take one UTF-16 code unit are seven units, one short of the
        // limit.
        QTest::newRow("seven Chinese characters") << QStringLiteral("密码密码密码密") << "passwordTooShort";
    }

    void passwordCheck()
    {
        QFETCH(QString, password);
        QFETCH(QString, expected);
        QCOMPARE(passwordErrorKey(password).value_or(QString()), expected);
    }
};

QTEST_APPLESS_MAIN(LoginFormTest)
#include "login_form_test.moc"
