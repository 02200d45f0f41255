/*
 * Checks SubscriptionState::fromJson against JSON samples and isIso8601DateTime against date-time
 * texts, using Qt's data-driven tests. Each fromJson row either expects TypeConversionError, or
 * gives the expected status, days left, plan name and isActive result. Each ISO row expects only
 * true or false.
 */
#include "core/error/app_exception.h"
#include "core/json/iso8601.h"
#include "features/subscription/data/subscription_state.h"

#include <QJsonDocument>
#include <QtTest>

using namespace vexo;

class SubscriptionStateTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fromJson_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("daysLeft");
        QTest::addColumn<QString>("plan"); // empty: no plan name
        QTest::addColumn<bool>("active");

        // isActive holds only when status is exactly "active" and days_left is above zero. With 0
        // days, with days missing, or with status "Active", it is false.
        QTest::newRow("active, 30 days") << R"({"status":"active","days_left":30})" << true << "active" << 30 << "" << true;
        QTest::newRow("active, 0 days") << R"({"status":"active","days_left":0})" << true << "active" << 0 << "" << false;
        // A missing days_left reads as 0.
        QTest::newRow("active, days missing") << R"({"status":"active"})" << true << "active" << 0 << "" << false;
        // The status text is kept as received, case included.
        QTest::newRow("other case") << R"({"status":"Active","days_left":5})" << true << "Active" << 5 << "" << false;
        // A missing status reads as "inactive".
        QTest::newRow("status missing") << R"({"days_left":5})" << true << "inactive" << 5 << "" << false;
        // A plan given as an object with a text nameZh fills planNameZh.
        QTest::newRow("plan name") << R"({"status":"active","days_left":3,"plan":{"nameZh":"年度套餐"}})" << true << "active" << 3 << "年度套餐" << true;
        // A plan given as a text or a list is ignored without failing. A non-text nameZh inside a
        // plan object throws.
        QTest::newRow("plan text") << R"({"plan":"gold"})" << true << "inactive" << 0 << "" << false;
        QTest::newRow("plan list") << R"({"plan":["gold"]})" << true << "inactive" << 0 << "" << false;
        QTest::newRow("plan name number") << R"({"plan":{"nameZh":3}})" << false << "" << 0 << "" << false;
        // expires_at may be null or any accepted ISO 8601 form. The parsed value is not one of the
        // fields checked here.
        QTest::newRow("expires null") << R"({"expires_at":null})" << true << "inactive" << 0 << "" << false;
        QTest::newRow("expires date") << R"({"expires_at":"2027-01-14"})" << true << "inactive" << 0 << "" << false;
        QTest::newRow("expires zoned") << R"({"expires_at":"2027-01-14T08:00:00.123456+08:00"})" << true << "inactive" << 0 << "" << false;
        QTest::newRow("expires garbage") << R"({"expires_at":"next week"})" << false << "" << 0 << "" << false;
        QTest::newRow("expires number") << R"({"expires_at":20270114})" << false << "" << 0 << "" << false;
        // days_left must be an integer, so a numeric text or a fraction throws. A numeric id and a
        // boolean status throw as well.
        QTest::newRow("days text") << R"({"days_left":"30"})" << false << "" << 0 << "" << false;
        QTest::newRow("days fraction") << R"({"days_left":30.5})" << false << "" << 0 << "" << false;
        QTest::newRow("id number") << R"({"id":7})" << false << "" << 0 << "" << false;
        QTest::newRow("status bool") << R"({"status":true})" << false << "" << 0 << "" << false;
    }

    void fromJson()
    {
        QFETCH(QString, json);
        QFETCH(bool, valid);
        const QJsonObject object = QJsonDocument::fromJson(json.toUtf8()).object();
        if (!valid) {
            // The row fails if no TypeConversionError is raised.
            QVERIFY_THROWS_EXCEPTION(TypeConversionError, SubscriptionState::fromJson(object));
            return;
        }
        QFETCH(QString, status);
        QFETCH(int, daysLeft);
        QFETCH(QString, plan);
        QFETCH(bool, active);
        const SubscriptionState state = SubscriptionState::fromJson(object);
        QCOMPARE(state.status, status);
        QCOMPARE(state.daysLeft, daysLeft);
        // value_or turns a missing plan name into an empty string, matching the empty column.
        QCOMPARE(state.planNameZh.value_or(QString()), plan);
        QCOMPARE(state.isActive(), active);
    }

    void iso8601Forms_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        // Accepted forms: a bare date, Z or no zone, minutes without seconds, fractions of one to
        // nine digits, and offsets written with or without a colon.
        QTest::newRow("date") << "2026-12-15" << true;
        QTest::newRow("utc") << "2026-12-15T10:20:30Z" << true;
        QTest::newRow("no zone") << "2026-12-15T10:20:30" << true;
        QTest::newRow("minutes only") << "2026-12-15T10:20" << true;
        QTest::newRow("fraction") << "2026-12-15T10:20:30.5Z" << true;
        QTest::newRow("long fraction") << "2026-12-15T10:20:30.123456789-05:00" << true;
        QTest::newRow("compact zone") << "2026-12-15T10:20:30+0800" << true;
        // Rejected forms: impossible dates or hours, other separators, trailing text and an empty
        // text.
        QTest::newRow("feb 30") << "2026-02-30" << false;
        QTest::newRow("hour 25") << "2026-12-15T25:00:00Z" << false;
        QTest::newRow("slashes") << "2026/12/15" << false;
        QTest::newRow("trailing text") << "2026-12-15T10:20:30Zjunk" << false;
        QTest::newRow("empty") << "" << false;
    }

    void iso8601Forms()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(isIso8601DateTime(text), valid);
    }
};

QTEST_GUILESS_MAIN(SubscriptionStateTest)
#include "subscription_state_test.moc"
