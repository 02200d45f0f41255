// vexo-dev-server: the development Service API over a SQLite file.
//   vexo-dev-server [serve] [--listen ADDRESS] [--port N] [--db FILE] [--seed FILE] [--session-lifetime TIME]
//                   [--idle-timeout TIME] [--request-timeout TIME] [--max-connections N]
//   vexo-dev-server node-config --node ID [--db FILE]
//   vexo-dev-server peers --node ID [--db FILE]
//   vexo-dev-server remove-device --device ID [--db FILE]

#include "dev_crypto.h"
#include "dev_database.h"
#include "http_server.h"
#include "seed.h"
#include "service_api.h"
#include "wireguard_text.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTextStream>

#include <cstdio>
#include <exception>

using namespace vexo::devserver;

namespace {

// A failure while working gives 1; a wrong command line gives 2; success gives 0.
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

QTextStream &out()
{
    // One stream per standard handle, made on first use and shared by every caller.
    static QTextStream stream(stdout);
    return stream;
}

QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

void printLine(QTextStream &stream, const QString &line)
{
    // Qt::endl flushes, so each line appears at once even when the output goes to a pipe.
    stream << line << Qt::endl;
}

QString defaultDatabasePath()
{
    // The location depends on the application name, which main sets before calling this for the
    // --db help text.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("dev-server.sqlite"));
}

// "500ms", "10s", "15m", "12h", "30d": a whole number and a unit.
std::optional<std::chrono::milliseconds> parseDuration(const QString &text)
{
    // At most nine digits keep the product within qint64: 999999999 days is about 8.64e16 ms.
    static const QRegularExpression pattern(QStringLiteral("^(\\d{1,9})(ms|s|m|h|d)$"));
    const auto match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    const qint64 number = match.captured(1).toLongLong();
    const QString unit = match.captured(2);
    // For "15m" the factor is 60000, giving 900000 ms.
    const qint64 factor = unit == QStringLiteral("ms") ? 1
        : unit == QStringLiteral("s")                  ? 1000
        : unit == QStringLiteral("m")                  ? 60 * 1000
        : unit == QStringLiteral("h")                  ? 3600 * 1000
                                                       : 24 * 3600 * 1000;
    // "0s" and the like give none, just as text that does not match does.
    if (number == 0)
        return std::nullopt;
    return std::chrono::milliseconds(number * factor);
}

// Reads a duration option; prints the complaint and gives none when it is not one.
std::optional<std::chrono::milliseconds> durationOption(const QCommandLineParser &parser, const QString &name)
{
    // The parser gives the option's default when it is not set, so this complains only about a
    // value that was given.
    const auto duration = parseDuration(parser.value(name));
    if (!duration)
        printLine(err(), QStringLiteral("vexo-dev-server: --%1 needs a time such as 500ms, 10s, 15m, 12h or 30d").arg(name));
    return duration;
}

// The device keys are sealed with a key kept beside the database.
QString sealingKeyPath(const DevDatabase &db)
{
    // A database "/tmp/dev.sqlite" has its key in "/tmp/dev.sqlite.key".
    return db.path() + QStringLiteral(".key");
}

int serve(const QCommandLineParser &parser, const QString &dbPath)
{
    // The text is parsed as an IP address only; a host name is not resolved and gives a null
    // address.
    const QHostAddress address(parser.value(QStringLiteral("listen")));
    if (address.isNull()) {
        printLine(err(), QStringLiteral("vexo-dev-server: --listen needs an IP address"));
        return exitUsage;
    }
    bool portOk = false;
    // Port 0 lets the system pick one; the port actually bound is printed once listening succeeds.
    const uint port = parser.value(QStringLiteral("port")).toUInt(&portOk);
    if (!portOk || port > 65535) {
        printLine(err(), QStringLiteral("vexo-dev-server: --port needs a number from 0 to 65535"));
        return exitUsage;
    }
    // All three are read before any check, so each bad one gets its own message in one run.
    const auto sessionLifetime = durationOption(parser, QStringLiteral("session-lifetime"));
    const auto idleTimeout = durationOption(parser, QStringLiteral("idle-timeout"));
    const auto requestTimeout = durationOption(parser, QStringLiteral("request-timeout"));
    // Text that is not a number gives 0, which the range check below refuses.
    const uint maxConnections = parser.value(QStringLiteral("max-connections")).toUInt();
    if (!sessionLifetime || !idleTimeout || !requestTimeout)
        return exitUsage;
    if (maxConnections < 1 || maxConnections > 100000) {
        printLine(err(), QStringLiteral("vexo-dev-server: --max-connections needs a number from 1 to 100000"));
        return exitUsage;
    }
    ServiceApiOptions apiOptions;
    // The lifetime is cut to whole seconds with at least 1, so "500ms" becomes one second.
    apiOptions.sessionLifetime = std::max(std::chrono::seconds(1),
                                          std::chrono::duration_cast<std::chrono::seconds>(*sessionLifetime));
    HttpServerOptions serverOptions;
    serverOptions.idleTimeout = *idleTimeout;
    serverOptions.requestTimeout = *requestTimeout;
    serverOptions.maxConnections = static_cast<int>(maxConnections);

    const QString seedPath = parser.isSet(QStringLiteral("seed"))
        ? parser.value(QStringLiteral("seed"))
        : QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("seed.json"));

    DevDatabase db(dbPath, DevDatabase::Mode::ReadWrite);
    // A database that already holds accounts or nodes is never filled again, so a changed seed
    // file only matters for a new or empty database.
    if (db.isEmpty()) {
        const Seed seed = loadSeedFile(seedPath);
        applySeed(db, seed);
        printLine(out(), QStringLiteral("vexo-dev-server: filled the database from %1 (%2 accounts, %3 nodes)")
                             .arg(QDir::toNativeSeparators(QFileInfo(seedPath).absoluteFilePath()))
                             .arg(seed.accounts.size())
                             .arg(seed.nodes.size()));
    }
    // A new key would make the stored device keys unreadable, so it is only made for a database without devices.
    const SealingKey sealingKey = SealingKey::loadOrCreate(sealingKeyPath(db), !db.hasDevices());

    // The api and the server live on this stack frame until exec returns, so the handler's
    // reference to api stays valid while requests are served.
    ServiceApi api(db, sealingKey, apiOptions, [](const QString &line) { printLine(out(), line); });
    HttpServer server(
        serverOptions,
        [&api](const HttpRequest &request, const HttpResponder &responder) { api.handle(request, responder); },
        [](const QString &line) { printLine(out(), line); });
    const quint16 actualPort = server.listen(address, static_cast<quint16>(port));
    if (actualPort == 0) {
        printLine(err(), QStringLiteral("vexo-dev-server: cannot listen on %1 port %2").arg(address.toString()).arg(port));
        return exitFailure;
    }
    // The server still runs; this only warns.
    if (!address.isLoopback()) {
        printLine(err(), QStringLiteral("vexo-dev-server: warning: not a loopback address; passwords and tokens "
                                        "travel unencrypted over plain HTTP"));
    }
    const QString host = address.protocol() == QHostAddress::IPv6Protocol
        ? QStringLiteral("[%1]").arg(address.toString())
        : address.toString();
    printLine(out(), QStringLiteral("vexo-dev-server: listening on http://%1:%2/v1 (database %3)")
                         .arg(host)
                         .arg(actualPort)
                         .arg(QDir::toNativeSeparators(db.path())));
    // Blocks in the event loop, where connections are accepted and answered, until the application
    // quits.
    return QCoreApplication::exec();
}

// peers and node-config: the node's side of its WireGuard tunnels.
int printNode(const QCommandLineParser &parser, const QString &dbPath, bool wholeConfig)
{
    if (!parser.isSet(QStringLiteral("node"))) {
        printLine(err(), QStringLiteral("vexo-dev-server: this command needs --node ID"));
        return exitUsage;
    }
    const QString nodeId = parser.value(QStringLiteral("node"));
    // Read-only, so printing a node neither creates the file nor changes its schema.
    DevDatabase db(dbPath, DevDatabase::Mode::ReadOnly);
    const auto node = db.node(nodeId);
    if (!node) {
        printLine(err(), QStringLiteral("vexo-dev-server: no node \"%1\" in %2").arg(nodeId, db.path()));
        return exitFailure;
    }
    const QList<DeviceRecord> devices = db.devicesOfNode(nodeId);
    // node-config prints the [Interface] section with the peers; peers prints only the [Peer]
    // sections.
    out() << (wholeConfig ? nodeConfig(*node, devices) : peerSections(devices));
    out().flush();
    return 0;
}

int removeDevice(const QCommandLineParser &parser, const QString &dbPath)
{
    if (!parser.isSet(QStringLiteral("device"))) {
        printLine(err(), QStringLiteral("vexo-dev-server: remove-device needs --device ID"));
        return exitUsage;
    }
    const QString deviceId = parser.value(QStringLiteral("device"));
    // Checked first because opening in ReadWrite mode would create a new, empty database at this
    // path.
    if (!QFileInfo::exists(dbPath)) {
        printLine(err(), QStringLiteral("vexo-dev-server: the database %1 does not exist").arg(dbPath));
        return exitFailure;
    }
    DevDatabase db(dbPath, DevDatabase::Mode::ReadWrite);
    if (!db.removeDevice(deviceId)) {
        printLine(err(), QStringLiteral("vexo-dev-server: no device \"%1\" in %2").arg(deviceId, db.path()));
        return exitFailure;
    }
    printLine(out(), QStringLiteral("vexo-dev-server: removed device %1; its address goes to the next device").arg(deviceId));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vexo-dev-server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Development Service API for VEXO VPN.\n"
        "  serve (default)  answer the Service API under /v1\n"
        "  node-config      print a node's whole WireGuard configuration: [Interface] and peers (for wg syncconf)\n"
        "  peers            print only a node's devices as [Peer] sections (for wg addconf)\n"
        "  remove-device    remove a registered device; its address goes to the next device of its node"));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("serve, node-config, peers or remove-device"),
                                 QStringLiteral("[command]"));
    parser.addOptions({
        {QStringLiteral("listen"), QStringLiteral("Address to listen on (default 127.0.0.1)."), QStringLiteral("address"),
         QStringLiteral("127.0.0.1")},
        {QStringLiteral("port"), QStringLiteral("Port to listen on; 0 picks a free one (default 8787)."),
         QStringLiteral("port"), QStringLiteral("8787")},
        {QStringLiteral("db"), QStringLiteral("SQLite database file (default %1).").arg(defaultDatabasePath()),
         QStringLiteral("file")},
        {QStringLiteral("seed"), QStringLiteral("Seed for an empty database (default: seed.json beside the program)."),
         QStringLiteral("file")},
        {QStringLiteral("session-lifetime"), QStringLiteral("How long a sign-in lasts (default 30d)."),
         QStringLiteral("time"), QStringLiteral("30d")},
        {QStringLiteral("idle-timeout"), QStringLiteral("Closes a connection without a request for this long (default 30s)."),
         QStringLiteral("time"), QStringLiteral("30s")},
        {QStringLiteral("request-timeout"),
         QStringLiteral("Time for a request to arrive in full, and for its answer to be taken (default 10s)."),
         QStringLiteral("time"), QStringLiteral("10s")},
        {QStringLiteral("max-connections"), QStringLiteral("Connections served at once; more wait (default 256)."),
         QStringLiteral("n"), QStringLiteral("256")},
        {QStringLiteral("node"), QStringLiteral("Node id, for node-config and peers."), QStringLiteral("id")},
        {QStringLiteral("device"), QStringLiteral("Device id, for remove-device."), QStringLiteral("id")},
    });
    parser.process(app);

    const QStringList positional = parser.positionalArguments();
    // Without a positional argument the command is serve.
    const QString command = positional.value(0, QStringLiteral("serve"));
    const QStringList commands = {QStringLiteral("serve"), QStringLiteral("node-config"), QStringLiteral("peers"),
                                  QStringLiteral("remove-device")};
    if (positional.size() > 1 || !commands.contains(command)) {
        printLine(err(), QStringLiteral("vexo-dev-server: unknown command; use %1 (see --help)")
                             .arg(commands.join(QStringLiteral(", "))));
        return exitUsage;
    }
    const QString dbPath = parser.isSet(QStringLiteral("db")) ? parser.value(QStringLiteral("db")) : defaultDatabasePath();

    try {
        // Runs before any command; every std::exception, DatabaseFailure among them, is reported
        // below and ends with exit code 1.
        crypto::initialize();
        if (command == QStringLiteral("node-config") || command == QStringLiteral("peers"))
            return printNode(parser, dbPath, command == QStringLiteral("node-config"));
        if (command == QStringLiteral("remove-device"))
            return removeDevice(parser, dbPath);
        return serve(parser, dbPath);
    } catch (const std::exception &failure) {
        printLine(err(), QStringLiteral("vexo-dev-server: %1").arg(QString::fromUtf8(failure.what())));
        return exitFailure;
    }
}
