/*
 * Turns a seed JSON document into plans, accounts and nodes, and writes a parsed seed into the
 * database. Each value is checked, and the first bad one throws a SeedError naming its path.
 * Reader wraps one JSON object with its path, such as seed.nodes[2].wireguard, and its getters
 * throw through fail or invalid. parseSeed reads plans before accounts so that subscriptions can
 * be checked against plan ids. loadSeedFile puts the file path in front of parse errors, and
 * applySeed hashes passwords and gives accounts and subscriptions fresh ids in one transaction.
 */
#include "seed.h"

#include "address_pool.h"
#include "dev_crypto.h"
#include "wireguard_text.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

namespace vexo::devserver {

SeedError::SeedError(const QString &description)
    : std::runtime_error(description.toStdString())
{
}

namespace {

// Reads members of one seed object and names the object in every complaint.
class Reader {
public:
    Reader(QJsonObject object, QString where)
        : m_object(std::move(object))
        , m_where(std::move(where))
    {
    }

    // A blank or whitespace-only text is refused, but the value comes back untrimmed; callers that
    // want it trimmed, as for the e-mail and the endpoint, trim it themselves.
    QString text(const char *key) const
    {
        const QJsonValue value = m_object.value(QLatin1String(key));
        if (!value.isString() || value.toString().trimmed().isEmpty())
            fail(key, QStringLiteral("a non-empty text"));
        return value.toString();
    }

    // A value that goes into a configuration: no control character, whatever else it must be.
    QString configText(const char *key) const
    {
        // text runs first, so a missing or blank value gets the plainer complaint before the
        // control-character check.
        const QString value = text(key);
        if (hasControlCharacter(value))
            invalid(key, QStringLiteral("must not hold control characters such as line breaks"));
        return value;
    }

    std::optional<QString> optionalText(const char *key) const
    {
        const QJsonValue value = m_object.value(QLatin1String(key));
        // A missing key and an explicit null both mean absent; unlike text, an empty string is
        // accepted and kept.
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        if (!value.isString())
            fail(key, QStringLiteral("a text or null"));
        return value.toString();
    }

    int integer(const char *key, int min, int max) const
    {
        const QJsonValue value = m_object.value(QLatin1String(key));
        const double number = value.toDouble();
        if (!value.isDouble() || number != static_cast<double>(static_cast<qint64>(number)) || number < min
            || number > max) {
            fail(key, QStringLiteral("an integer from %1 to %2").arg(min).arg(max));
        }
        return static_cast<int>(number);
    }

    bool boolean(const char *key) const
    {
        const QJsonValue value = m_object.value(QLatin1String(key));
        if (!value.isBool())
            fail(key, QStringLiteral("true or false"));
        return value.toBool();
    }

    Reader object(const char *key) const
    {
        const QJsonValue value = m_object.value(QLatin1String(key));
        if (!value.isObject())
            fail(key, QStringLiteral("an object"));
        return Reader(value.toObject(), QStringLiteral("%1.%2").arg(m_where, QLatin1String(key)));
    }

    bool has(const char *key) const
    {
        const QJsonValue value = m_object.value(QLatin1String(key));
        // Counts null as absent, the same way optionalText does, so "subscription": null means no
        // subscription.
        return !value.isUndefined() && !value.isNull();
    }

    QList<Reader> list(const char *key) const
    {
        const QJsonValue value = m_object.value(QLatin1String(key));
        if (!value.isArray())
            fail(key, QStringLiteral("a list"));
        QList<Reader> result;
        const QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            // Each element's path carries its index, and an element that is not an object is named
            // by that path alone, as in "seed.plans[3] must be an object".
            const QString where = QStringLiteral("%1.%2[%3]").arg(m_where, QLatin1String(key)).arg(i);
            if (!array.at(i).isObject())
                throw SeedError(QStringLiteral("%1 must be an object").arg(where));
            result.append(Reader(array.at(i).toObject(), where));
        }
        return result;
    }

    // fail says what kind of value was expected; invalid, used once the kind is right, says why
    // the value is refused. Both always throw, so callers need no return after them.
    [[noreturn]] void fail(const char *key, const QString &expected) const
    {
        throw SeedError(QStringLiteral("%1.%2 must be %3").arg(m_where, QLatin1String(key), expected));
    }

    [[noreturn]] void invalid(const char *key, const QString &why) const
    {
        throw SeedError(QStringLiteral("%1.%2: %3").arg(m_where, QLatin1String(key), why));
    }

private:
    QJsonObject m_object;
    QString m_where;
};

// Node ids end up in request paths, so they keep to characters that need no escaping there.
const QRegularExpression nodeIdPattern(QStringLiteral("^[A-Za-z0-9._-]{1,64}$"));
// A host name is 1 to 253 letters, digits, dots and hyphens that begins and ends with a letter or
// digit; single labels and their lengths are not checked.
const QRegularExpression hostNamePattern(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$"));

// Values that go into configuration texts line by line are re-joined from parsed parts,
// so nothing from the seed can add a line of its own.
QString addressList(const Reader &reader, const char *key, bool subnets)
{
    QStringList parts;
    for (const QString &part : reader.configText(key).split(QLatin1Char(','))) {
        const QString item = part.trimmed();
        const bool valid = subnets ? QHostAddress::parseSubnet(item).second >= 0 && item.contains(QLatin1Char('/'))
                                   : !QHostAddress(item).isNull();
        if (!valid)
            reader.invalid(key, QStringLiteral("\"%1\" is not an IP %2")
                                    .arg(item, subnets ? QStringLiteral("network") : QStringLiteral("address")));
        parts.append(item);
    }
    return parts.join(QStringLiteral(", "));
}

void readEndpoint(const Reader &reader, NodeRecord &node)
{
    const QString endpoint = reader.configText("endpoint").trimmed();
    // The port is whatever follows the last colon, so "[fd00::1]:51820" gives host "[fd00::1]" and
    // port 51820 before the brackets are stripped. With no colon, or a colon first, the port stays
    // unparsed and the endpoint is refused.
    const qsizetype colon = endpoint.lastIndexOf(QLatin1Char(':'));
    bool portOk = false;
    const int port = colon > 0 ? endpoint.mid(colon + 1).toInt(&portOk) : 0;
    if (!portOk || port < 1 || port > 65535)
        reader.invalid("endpoint", QStringLiteral("expected host:port"));
    QString host = endpoint.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    const QHostAddress address(host);
    if (address.isNull() && !hostNamePattern.match(host).hasMatch())
        reader.invalid("endpoint", QStringLiteral("\"%1\" is not a host name or IP address").arg(host));
    // Without brackets, "fd00::1:51820" would split into host fd00::1 and port 51820, which both
    // look valid; brackets are demanded so an IPv6 endpoint's port is never ambiguous.
    if (address.protocol() == QHostAddress::IPv6Protocol && !endpoint.startsWith(QLatin1Char('[')))
        reader.invalid("endpoint", QStringLiteral("an IPv6 address is written in brackets"));
    node.endpointHost = host;
    node.endpointPort = port;
}

NodeRecord readNode(const Reader &reader)
{
    NodeRecord node;
    node.id = reader.text("id");
    if (!nodeIdPattern.match(node.id).hasMatch())
        reader.invalid("id", QStringLiteral("use letters, digits, '.', '_' and '-' only"));
    node.nameZh = reader.text("nameZh");
    node.nameEn = reader.text("nameEn");
    node.countryCode = reader.text("countryCode");
    node.flagEmoji = reader.optionalText("flagEmoji");
    node.status = reader.text("status");
    node.sortOrder = reader.integer("sortOrder", -1000000, 1000000);
    node.isPremium = reader.boolean("isPremium");

    const Reader wg = reader.object("wireguard");
    const auto privateKey = crypto::decodeKey(wg.configText("privateKey"));
    if (!privateKey)
        wg.invalid("privateKey", QStringLiteral("not a WireGuard key"));
    const auto publicKey = crypto::decodeKey(wg.configText("publicKey"));
    if (!publicKey)
        wg.invalid("publicKey", QStringLiteral("not a WireGuard key"));
    // The public key must equal the one derived from privateKey, so a mismatched pair is refused
    // when the seed loads.
    if (crypto::publicKeyOf(*privateKey) != *publicKey)
        wg.invalid("publicKey", QStringLiteral("does not belong to privateKey"));
    // Both keys are stored re-encoded from their decoded bytes rather than as the seed wrote them.
    node.privateKey = crypto::encodeKey(*privateKey);
    node.publicKey = crypto::encodeKey(*publicKey);
    readEndpoint(wg, node);
    const auto pool = AddressPool::parse(wg.configText("addressPool"));
    if (!pool)
        wg.invalid("addressPool", QStringLiteral("expected an IPv4 network such as 10.66.1.0/24 (prefix up to /30)"));
    node.addressPool = pool->text();
    node.dns = addressList(wg, "dns", false);
    node.allowedIps = addressList(wg, "allowedIps", true);
    return node;
}

} // namespace

// Duplicate plan ids, e-mail addresses and node ids are each refused with the repeated value
// named.
Seed parseSeed(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        throw SeedError(QStringLiteral("The seed is not valid JSON: %1 at offset %2").arg(error.errorString()).arg(error.offset));
    if (!document.isObject())
        throw SeedError(QStringLiteral("The seed must be a JSON object"));
    const Reader root(document.object(), QStringLiteral("seed"));

    Seed seed;
    // Plans come first because each subscription's planId must name a plan already read.
    QSet<QString> planIds;
    for (const Reader &reader : root.list("plans")) {
        PlanRecord plan{reader.text("id"), reader.text("nameZh"), reader.text("nameEn")};
        if (planIds.contains(plan.id))
            reader.invalid("id", QStringLiteral("\"%1\" is listed twice").arg(plan.id));
        planIds.insert(plan.id);
        seed.plans.append(plan);
    }

    QSet<QString> emails;
    for (const Reader &reader : root.list("accounts")) {
        SeedAccount account;
        // Stored the way sign-in looks it up.
        account.email = reader.text("email").trimmed().toLower();
        // Only an '@' is required; the rest of the address is not checked.
        if (!account.email.contains(QLatin1Char('@')))
            reader.invalid("email", QStringLiteral("not an e-mail address"));
        // Duplicates are compared after trimming and lower-casing, so two entries that differ only
        // in letter case or surrounding spaces are the same account.
        if (emails.contains(account.email))
            reader.invalid("email", QStringLiteral("\"%1\" is listed twice").arg(account.email));
        emails.insert(account.email);
        account.password = reader.text("password");
        account.lang = reader.text("lang");
        if (reader.has("subscription")) {
            const Reader sub = reader.object("subscription");
            // days may be 0, which gives a subscription that expires the moment applySeed runs.
            SeedSubscription subscription{sub.text("planId"), sub.text("status"), sub.integer("days", 0, 36500)};
            if (!planIds.contains(subscription.planId))
                sub.invalid("planId", QStringLiteral("no plan \"%1\" in plans").arg(subscription.planId));
            account.subscription = subscription;
        }
        seed.accounts.append(account);
    }

    QSet<QString> nodeIds;
    for (const Reader &reader : root.list("nodes")) {
        NodeRecord node = readNode(reader);
        // The id is checked for repeats only after readNode has read the whole node, so a repeated
        // node with a bad key reports the key instead.
        if (nodeIds.contains(node.id))
            reader.invalid("id", QStringLiteral("\"%1\" is listed twice").arg(node.id));
        nodeIds.insert(node.id);
        seed.nodes.append(node);
    }
    return seed;
}

Seed loadSeedFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw SeedError(QStringLiteral("Cannot read the seed %1: %2").arg(path, file.errorString()));
    // Only parse errors are wrapped here, giving for example "dev.json: seed.plans[0].id must be a
    // non-empty text"; the open failure above already names the path.
    try {
        return parseSeed(file.readAll());
    } catch (const SeedError &error) {
        throw SeedError(QStringLiteral("%1: %2").arg(path, QString::fromUtf8(error.what())));
    }
}

void applySeed(DevDatabase &db, const Seed &seed)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Each subscription stores the whole plan record; for a seed from parseSeed, every planId is
    // in this table.
    QHash<QString, PlanRecord> plans;
    for (const PlanRecord &plan : seed.plans)
        plans.insert(plan.id, plan);

    db.transaction([&] {
        for (const PlanRecord &plan : seed.plans)
            db.insertPlan(plan);
        for (const SeedAccount &seedAccount : seed.accounts) {
            // Account ids are new UUIDs on each apply, and the password is hashed only here, so a
            // Seed holds passwords in plain text.
            const AccountRecord account{QUuid::createUuid().toString(QUuid::WithoutBraces), seedAccount.email,
                                        seedAccount.lang, crypto::hashPassword(seedAccount.password)};
            db.insertAccount(account);
            if (seedAccount.subscription) {
                // The seed gives a length; the subscription runs from the day the database is filled.
                const SeedSubscription &sub = *seedAccount.subscription;
                db.insertSubscription(account.id,
                                      SubscriptionRecord{QUuid::createUuid().toString(QUuid::WithoutBraces), sub.status,
                                                         now.addDays(sub.days), plans.value(sub.planId)});
            }
        }
        for (const NodeRecord &node : seed.nodes)
            db.insertNode(node);
    });
}

} // namespace vexo::devserver
