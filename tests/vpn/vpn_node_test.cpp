/*
 * Checks that VpnNode::fromJson keeps the fields the client reads and rejects a member of the
 * wrong type with a TypeConversionError whose text quotes that member's name. It also checks that
 * VpnConfig::fromJson accepts or rejects server answers. Each data-driven case starts from
 * validNode and removes or replaces exactly one member, so a failure points to that member alone.
 * firstFailingCheckWins fixes which name is reported when two members are wrong.
 */
#include "core/error/app_exception.h"
#include "features/vpn/data/vpn_config.h"
#include "features/vpn/data/vpn_node.h"

#include <QJsonDocument>
#include <QtTest>

using namespace vexo;

namespace {
// Text that is not a JSON object gives an empty object here rather than an error, so a broken
// literal would surface as unexpected failures in every case.
QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

// Must be accepted even though "extra" is not a node field, so keepsWhatTheClientUses also shows
// that unknown members are ignored.
const char *validNode = R"({"id":"sg-1","nameZh":"新加坡","nameEn":"Singapore","countryCode":"SG",
    "status":"online","flagEmoji":"🇸🇬","sortOrder":2,"isPremium":false,"extra":[1]})";
} // namespace

class VpnNodeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keepsWhatTheClientUses()
    {
        const VpnNode node = VpnNode::fromJson(object(validNode));
        QCOMPARE(node.id, QStringLiteral("sg-1"));
        QCOMPARE(node.nameEn, QStringLiteral("Singapore"));
        QCOMPARE(node.countryCode, QStringLiteral("SG"));
        // flagEmoji is optional, so it is compared as an optional holding the flag text.
        QCOMPARE(node.flagEmoji, std::optional<QString>(QStringLiteral("🇸🇬")));
    }

    // flagEmoji and sortOrder may be null, and flagEmoji and isPremium may be absent. sortOrder
    // must be a whole number, so 1.5 and the text "1" are both rejected.
    void memberChecks_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("value"); // JSON text, or empty to remove the member
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("failureNames"); // the member the failure must name

        QTest::newRow("id missing") << "id" << "" << false << "id";
        QTest::newRow("id number") << "id" << "7" << false << "id";
        QTest::newRow("nameZh missing") << "nameZh" << "" << false << "nameZh";
        QTest::newRow("nameEn null") << "nameEn" << "null" << false << "nameEn";
        QTest::newRow("countryCode list") << "countryCode" << "[]" << false << "countryCode";
        QTest::newRow("status missing") << "status" << "" << false << "status";
        QTest::newRow("flagEmoji null") << "flagEmoji" << "null" << true << "";
        QTest::newRow("flagEmoji absent") << "flagEmoji" << "" << true << "";
        QTest::newRow("flagEmoji number") << "flagEmoji" << "1" << false << "flagEmoji";
        QTest::newRow("sortOrder fraction") << "sortOrder" << "1.5" << false << "sortOrder";
        QTest::newRow("sortOrder null") << "sortOrder" << "null" << true << "";
        QTest::newRow("sortOrder text") << "sortOrder" << "\"1\"" << false << "sortOrder";
        QTest::newRow("isPremium text") << "isPremium" << "\"yes\"" << false << "isPremium";
        QTest::newRow("isPremium absent") << "isPremium" << "" << true << "";
    }

    void memberChecks()
    {
        QFETCH(QString, member);
        QFETCH(QString, value);
        QFETCH(bool, accepted);
        QFETCH(QString, failureNames);

        QJsonObject json = object(validNode);
        // The value is wrapped in brackets because QJsonDocument holds only an array or an object;
        // for example "7" parses as [7], and element 0 is the number 7.
        if (value.isEmpty())
            json.remove(member);
        else
            json.insert(member, QJsonDocument::fromJson(("[" + value + "]").toUtf8()).array().at(0));

        try {
            const VpnNode node = VpnNode::fromJson(json);
            // Reached only when fromJson did not throw, which is wrong for a row marked as
            // rejected.
            QVERIFY2(accepted, "the node should have been rejected");
            // The accepted flagEmoji rows are the null and absent ones, and both must leave the
            // optional empty.
            if (member == QStringLiteral("flagEmoji"))
                QVERIFY(!node.flagEmoji);
        } catch (const TypeConversionError &e) {
            QVERIFY2(!accepted, e.what());
            // For the row "sortOrder text" the message must contain "sortOrder" in double quotes.
            QVERIFY(QString::fromUtf8(e.what()).contains(u'"' + failureNames + u'"'));
        }
    }

    void firstFailingCheckWins()
    {
        // Both "nameZh" and "status" are missing: the earlier member is named.
        QJsonObject json = object(validNode);
        json.remove(QStringLiteral("status"));
        json.remove(QStringLiteral("nameZh"));
        try {
            VpnNode::fromJson(json);
            // Reached only if fromJson returned with two required members missing.
            QFAIL("no failure");
        } catch (const TypeConversionError &e) {
            QVERIFY(QString::fromUtf8(e.what()).contains(QStringLiteral("\"nameZh\"")));
        }
    }

    // device_id may be null or absent but not a number. wg_config is required, and server_address
    // must be text.
    void configAnswer_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("complete") << R"({"device_id":"d1","server_address":"1.2.3.4","wg_config":"[Interface]"})" << true;
        QTest::newRow("device id null") << R"({"device_id":null,"server_address":"a","wg_config":"b"})" << true;
        QTest::newRow("device id absent") << R"({"server_address":"a","wg_config":"b"})" << true;
        QTest::newRow("device id number") << R"({"device_id":5,"server_address":"a","wg_config":"b"})" << false;
        QTest::newRow("no config") << R"({"server_address":"a"})" << false;
        QTest::newRow("address number") << R"({"server_address":1,"wg_config":"b"})" << false;
    }

    void configAnswer()
    {
        QFETCH(QString, json);
        QFETCH(bool, accepted);
        bool threw = false;
        try {
            const VpnConfig config = VpnConfig::fromJson(QJsonDocument::fromJson(json.toUtf8()).object());
            // An accepted answer must also carry non-empty WireGuard configuration text.
            QVERIFY(!config.wgConfig.isEmpty());
        } catch (const TypeConversionError &) {
            threw = true;
        }
        // Both directions are checked: an accepted row that throws fails, and so does a rejected
        // row that parses.
        QCOMPARE(threw, !accepted);
    }
};

// The moc include is needed because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(VpnNodeTest)
#include "vpn_node_test.moc"
