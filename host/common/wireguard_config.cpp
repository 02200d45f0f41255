/*
 * Validates a WireGuard tunnel configuration line by line and turns it into a WireGuardConfig.
 * Keys that configure the device itself are checked and rewritten under canonical names into
 * deviceConfig. Addresses, DNS, MTU, table and mark are kept as separate fields. The allowed IPs
 * of all peers are also gathered, with host bits cleared and duplicates dropped. Any malformed
 * line, unknown section or key, or hook command throws HostFailure with the 1-based line number.
 */
#include "wireguard_config.h"

#include "host_failure.h"

#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>

#include <set>

namespace vexo::host {

namespace {

enum class Section { None, Interface, Peer };

HostFailure lineFailure(int line, const QString &what)
{
    return HostFailure(QStringLiteral("Invalid tunnel configuration, line %1: %2").arg(line).arg(what));
}

// A key is 32 bytes in base64: 44 characters ending in '=' padding. The strict decode must succeed
// and give exactly 32 bytes.
bool isKey(const QString &value)
{
    if (value.size() != 44 || !value.endsWith(QLatin1Char('=')))
        return false;
    const auto decoded = QByteArray::fromBase64Encoding(value.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == 32;
}

// Decimal, or hexadecimal after a 0x prefix in any case, so "0x10" gives 16. Values above max are
// refused, which keeps the cast to quint32 lossless for any max up to 0xFFFFFFFF.
std::optional<quint32> parseUnsigned(const QString &value, quint64 max)
{
    bool ok = false;
    const quint64 number = value.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
        ? value.mid(2).toULongLong(&ok, 16)
        : value.toULongLong(&ok, 10);
    if (!ok || number > max)
        return std::nullopt;
    return quint32(number);
}

// Items are trimmed and empty ones dropped: "a, ,b" gives a and b.
QStringList splitList(const QString &value)
{
    QStringList items;
    for (const QString &item : value.split(QLatin1Char(','))) {
        if (!item.trimmed().isEmpty())
            items.append(item.trimmed());
    }
    return items;
}

// host:port with a port from 1 to 65535. An IPv6 host must be in brackets, as in
// [2001:db8::1]:51820.
bool isEndpoint(const QString &value)
{
    QString host;
    QString port;
    if (value.startsWith(QLatin1Char('['))) {
        const qsizetype close = value.indexOf(QLatin1String("]:"));
        if (close < 0)
            return false;
        host = value.mid(1, close - 1);
        port = value.mid(close + 2);
        if (QHostAddress(host).protocol() != QAbstractSocket::IPv6Protocol)
            return false;
    } else {
        // The last colon splits host from port. An unbracketed IPv6 address then fails the
        // host-name pattern, which allows no colons.
        const qsizetype colon = value.lastIndexOf(QLatin1Char(':'));
        if (colon <= 0)
            return false;
        host = value.left(colon);
        port = value.mid(colon + 1);
        static const QRegularExpression hostName(QStringLiteral("^[A-Za-z0-9.-]+$"));
        if (!hostName.match(host).hasMatch())
            return false;
    }
    const auto number = parseUnsigned(port, 65535);
    return number && *number > 0;
}

} // namespace

// Without a /prefix the full length is used, 32 or 128.
std::optional<IpNetwork> parseIpNetwork(const QString &text, bool clearHostBits)
{
    const QString trimmed = text.trimmed();
    const qsizetype slash = trimmed.indexOf(QLatin1Char('/'));
    QHostAddress address(slash < 0 ? trimmed : trimmed.left(slash));
    const auto protocol = address.protocol();
    if (protocol != QAbstractSocket::IPv4Protocol && protocol != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    const bool ipv6 = protocol == QAbstractSocket::IPv6Protocol;
    const int maxPrefix = ipv6 ? 128 : 32;
    int prefix = maxPrefix;
    if (slash >= 0) {
        bool ok = false;
        prefix = trimmed.mid(slash + 1).toInt(&ok);
        // toInt accepts a leading plus sign, so "/+24" is refused explicitly.
        if (!ok || prefix < 0 || prefix > maxPrefix || trimmed.mid(slash + 1).startsWith(QLatin1Char('+')))
            return std::nullopt;
    }
    if (clearHostBits) {
        if (ipv6) {
            Q_IPV6ADDR bytes = address.toIPv6Address();
            for (int i = 0; i < 16; ++i) {
                // Bits kept in byte i. For /20, bytes 0 and 1 keep 8, byte 2 keeps 4 (0xFF00 >> 4
                // truncates to 0xF0), and later bytes keep 0 (mask 0x00).
                const int keep = std::clamp(prefix - i * 8, 0, 8);
                bytes[i] &= quint8(0xFF00 >> keep);
            }
            address = QHostAddress(bytes);
        } else {
            const quint32 mask = prefix == 0 ? 0 : ~quint32(0) << (32 - prefix);
            address = QHostAddress(address.toIPv4Address() & mask);
        }
    }
    return IpNetwork{address.toString(), prefix, ipv6};
}

WireGuardConfig parseWireGuardConfig(const QByteArray &raw)
{
    QString text = QString::fromUtf8(raw);
    // A leading byte order mark would otherwise make the first line unparsable.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);

    WireGuardConfig config;
    // Stays None until the first section header, and any key seen before then is refused.
    Section section = Section::None;
    bool seenInterface = false;
    bool seenPrivateKey = false;
    // Starts true so the endPeer checks before the first [Peer] pass. Each [Peer] sets it false
    // until its PublicKey arrives.
    bool peerHasPublicKey = true;
    int peerLine = 0;
    // Networks already taken into config.allowedIps, across all peers.
    std::set<QString> allowed;
    // Section headers and device keys only, each written under its canonical name.
    QByteArray device;

    // Runs whenever a section ends, at a new header or at the end of input. It demands a PublicKey
    // of the peer just closed and reports the line of that peer's header.
    auto endPeer = [&] {
        if (!peerHasPublicKey)
            throw lineFailure(peerLine, QStringLiteral("the [Peer] section has no PublicKey"));
    };

    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const int lineNumber = i + 1;
        QString line = lines.at(i);
        // A '#' anywhere starts a comment, so a value cannot contain one.
        const qsizetype hash = line.indexOf(QLatin1Char('#'));
        if (hash >= 0)
            line.truncate(hash);
        // Lines are split on '\n' alone, and trimming also drops the '\r' of Windows line endings.
        line = line.trimmed();
        if (line.isEmpty())
            continue;

        if (line.startsWith(QLatin1Char('['))) {
            // Section names match in any letter case.
            const QString name = line.toLower();
            if (name == QLatin1String("[interface]")) {
                if (seenInterface)
                    throw lineFailure(lineNumber, QStringLiteral("a second [Interface] section"));
                endPeer();
                seenInterface = true;
                section = Section::Interface;
                device += "[Interface]\n";
            } else if (name == QLatin1String("[peer]")) {
                endPeer();
                section = Section::Peer;
                peerHasPublicKey = false;
                peerLine = lineNumber;
                ++config.peerCount;
                device += "[Peer]\n";
            } else {
                throw lineFailure(lineNumber, QStringLiteral("unknown section %1").arg(line));
            }
            continue;
        }

        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // A result of 0 means a line such as "= x" that has no key.
        if (eq <= 0)
            throw lineFailure(lineNumber, QStringLiteral("expected \"Key = Value\""));
        const QString key = line.left(eq).trimmed();
        // Keys match in any letter case, and toDevice writes the canonical spelling.
        const QString lowerKey = key.toLower();
        const QString value = line.mid(eq + 1).trimmed();
        if (section == Section::None)
            throw lineFailure(lineNumber, QStringLiteral("%1 comes before any section").arg(key));
        auto toDevice = [&](const char *name, const QString &v) {
            device += name + QByteArray(" = ") + v.toUtf8() + '\n';
        };

        if (section == Section::Interface) {
            if (lowerKey == QLatin1String("privatekey")) {
                if (!isKey(value))
                    throw lineFailure(lineNumber, QStringLiteral("PrivateKey is not a valid key"));
                seenPrivateKey = true;
                toDevice("PrivateKey", value);
            } else if (lowerKey == QLatin1String("listenport")) {
                if (!parseUnsigned(value, 65535))
                    throw lineFailure(lineNumber, QStringLiteral("ListenPort is not a port number"));
                toDevice("ListenPort", value);
            } else if (lowerKey == QLatin1String("fwmark")) {
                // "off" leaves fwMark as it was and 0 clears it. Either way the line still reaches
                // the device text as written.
                if (value.compare(QLatin1String("off"), Qt::CaseInsensitive) != 0) {
                    const auto mark = parseUnsigned(value, 0xFFFFFFFFu);
                    if (!mark)
                        throw lineFailure(lineNumber, QStringLiteral("FwMark is not a number"));
                    config.fwMark = *mark == 0 ? std::nullopt : mark;
                }
                toDevice("FwMark", value);
            } else if (lowerKey == QLatin1String("address")) {
                for (const QString &item : splitList(value)) {
                    const auto network = parseIpNetwork(item, false);
                    if (!network)
                        throw lineFailure(lineNumber, QStringLiteral("Address %1 is not an IP address").arg(item));
                    config.addresses.append(network->text());
                }
            } else if (lowerKey == QLatin1String("dns")) {
                config.dns += splitList(value);
            } else if (lowerKey == QLatin1String("mtu")) {
                const auto mtu = parseUnsigned(value, 65535);
                if (!mtu || *mtu < 576)
                    throw lineFailure(lineNumber, QStringLiteral("MTU must be a number from 576 to 65535"));
                config.mtu = int(*mtu);
            } else if (lowerKey == QLatin1String("table")) {
                const QString lower = value.toLower();
                // auto clears the table, and off or a positive number is kept in lower case. Zero
                // and anything else are refused.
                if (lower == QLatin1String("auto")) {
                    config.table.clear();
                } else if (lower == QLatin1String("off") || (parseUnsigned(value, 0xFFFFFFFFu) && value.toUInt() > 0)) {
                    config.table = lower;
                } else {
                    throw lineFailure(lineNumber, QStringLiteral("Table must be auto, off or a table number"));
                }
            } else if (lowerKey == QLatin1String("saveconfig")) {
                // Only meaningful to tools that write the file back; nothing to do here.
            } else if (lowerKey == QLatin1String("preup") || lowerKey == QLatin1String("postup")
                       || lowerKey == QLatin1String("predown") || lowerKey == QLatin1String("postdown")) {
                // Commands from a downloaded file would run as root: not here.
                throw lineFailure(lineNumber, QStringLiteral("%1 commands are not run by the tunnel service").arg(key));
            } else {
                throw lineFailure(lineNumber, QStringLiteral("unknown key %1 in [Interface]").arg(key));
            }
            continue;
        }

        // [Peer]
        if (lowerKey == QLatin1String("publickey")) {
            if (!isKey(value))
                throw lineFailure(lineNumber, QStringLiteral("PublicKey is not a valid key"));
            peerHasPublicKey = true;
            toDevice("PublicKey", value);
        } else if (lowerKey == QLatin1String("presharedkey")) {
            if (!isKey(value))
                throw lineFailure(lineNumber, QStringLiteral("PresharedKey is not a valid key"));
            toDevice("PresharedKey", value);
        } else if (lowerKey == QLatin1String("allowedips")) {
            QStringList networks;
            for (const QString &item : splitList(value)) {
                const auto network = parseIpNetwork(item, true);
                if (!network)
                    throw lineFailure(lineNumber, QStringLiteral("AllowedIPs %1 is not an IP network").arg(item));
                networks.append(network->text());
                if (allowed.insert(network->text()).second)
                    config.allowedIps.append(network->text());
            }
            toDevice("AllowedIPs", networks.join(QStringLiteral(", ")));
        } else if (lowerKey == QLatin1String("endpoint")) {
            if (!isEndpoint(value))
                throw lineFailure(lineNumber, QStringLiteral("Endpoint %1 is not host:port").arg(value));
            toDevice("Endpoint", value);
        } else if (lowerKey == QLatin1String("persistentkeepalive")) {
            // Either off or a number of seconds up to 65535.
            if (value.compare(QLatin1String("off"), Qt::CaseInsensitive) != 0 && !parseUnsigned(value, 65535))
                throw lineFailure(lineNumber, QStringLiteral("PersistentKeepalive must be off or a number of seconds"));
            toDevice("PersistentKeepalive", value);
        } else {
            throw lineFailure(lineNumber, QStringLiteral("unknown key %1 in [Peer]").arg(key));
        }
    }
    // Closes the last peer before the checks that apply to the whole file.
    endPeer();
    if (!seenInterface)
        throw HostFailure(QStringLiteral("Invalid tunnel configuration: no [Interface] section"));
    if (!seenPrivateKey)
        throw HostFailure(QStringLiteral("Invalid tunnel configuration: the [Interface] has no PrivateKey"));
    config.deviceConfig = device;
    return config;
}

WireGuardConfig readWireGuardConfig(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw HostFailure(QStringLiteral("Cannot read the tunnel configuration %1: %2").arg(path, file.errorString()));
    return parseWireGuardConfig(file.readAll());
}

} // namespace vexo::host
