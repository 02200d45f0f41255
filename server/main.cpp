// vexo-dev-server: the development Service API over a SQLite file.
//   vexo-dev-server [serve] [--listen ADDRESS] [--port N] [--db FILE] [--seed FILE]
//   vexo-dev-server peers --node ID [--db FILE]

#include "dev_crypto.h"
#include "dev_database.h"
#include "seed.h"
#include "service_api.h"
#include "wireguard_text.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QHttpServer>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTextStream>

#include <cstdio>
#include <exception>

using namespace vexo::devserver;

namespace {

constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

QTextStream &out()
{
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
    stream << line << Qt::endl;
}

QString defaultDatabasePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("dev-server.sqlite"));
}

// The device keys are sealed with a key kept beside the database.
QString sealingKeyPath(const DevDatabase &db)
{
    return db.path() + QStringLiteral(".key");
}

int serve(const QCommandLineParser &parser, const QString &dbPath)
{
    const QHostAddress address(parser.value(QStringLiteral("listen")));
    if (address.isNull()) {
        printLine(err(), QStringLiteral("vexo-dev-server: --listen needs an IP address"));
        return exitUsage;
    }
    bool portOk = false;
    const uint port = parser.value(QStringLiteral("port")).toUInt(&portOk);
    if (!portOk || port > 65535) {
        printLine(err(), QStringLiteral("vexo-dev-server: --port needs a number from 0 to 65535"));
        return exitUsage;
    }
    const QString seedPath = parser.isSet(QStringLiteral("seed"))
        ? parser.value(QStringLiteral("seed"))
        : QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("seed.json"));

    DevDatabase db(dbPath, DevDatabase::Mode::ReadWrite);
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

    ServiceApi api(db, sealingKey, [](const QString &line) { printLine(out(), line); });
    QHttpServer server;
    api.install(server);
    const quint16 actualPort = server.listen(address, static_cast<quint16>(port));
    if (actualPort == 0) {
        printLine(err(), QStringLiteral("vexo-dev-server: cannot listen on %1 port %2").arg(address.toString()).arg(port));
        return exitFailure;
    }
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
    return QCoreApplication::exec();
}

int peers(const QCommandLineParser &parser, const QString &dbPath)
{
    if (!parser.isSet(QStringLiteral("node"))) {
        printLine(err(), QStringLiteral("vexo-dev-server: peers needs --node ID"));
        return exitUsage;
    }
    const QString nodeId = parser.value(QStringLiteral("node"));
    DevDatabase db(dbPath, DevDatabase::Mode::ReadOnly);
    if (!db.node(nodeId)) {
        printLine(err(), QStringLiteral("vexo-dev-server: no node \"%1\" in %2").arg(nodeId, db.path()));
        return exitFailure;
    }
    out() << peerSections(db.devicesOfNode(nodeId));
    out().flush();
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
        "  peers            print a node's devices as WireGuard [Peer] sections (for wg syncconf)"));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("serve or peers"), QStringLiteral("[command]"));
    parser.addOptions({
        {QStringLiteral("listen"), QStringLiteral("Address to listen on (default 127.0.0.1)."), QStringLiteral("address"),
         QStringLiteral("127.0.0.1")},
        {QStringLiteral("port"), QStringLiteral("Port to listen on; 0 picks a free one (default 8787)."),
         QStringLiteral("port"), QStringLiteral("8787")},
        {QStringLiteral("db"), QStringLiteral("SQLite database file (default %1).").arg(defaultDatabasePath()),
         QStringLiteral("file")},
        {QStringLiteral("seed"), QStringLiteral("Seed for an empty database (default: seed.json beside the program)."),
         QStringLiteral("file")},
        {QStringLiteral("node"), QStringLiteral("Node id, for peers."), QStringLiteral("id")},
    });
    parser.process(app);

    const QStringList positional = parser.positionalArguments();
    const QString command = positional.value(0, QStringLiteral("serve"));
    if (positional.size() > 1 || (command != QStringLiteral("serve") && command != QStringLiteral("peers"))) {
        printLine(err(), QStringLiteral("vexo-dev-server: unknown command; use serve or peers (see --help)"));
        return exitUsage;
    }
    const QString dbPath = parser.isSet(QStringLiteral("db")) ? parser.value(QStringLiteral("db")) : defaultDatabasePath();

    try {
        crypto::initialize();
        return command == QStringLiteral("peers") ? peers(parser, dbPath) : serve(parser, dbPath);
    } catch (const std::exception &failure) {
        printLine(err(), QStringLiteral("vexo-dev-server: %1").arg(QString::fromUtf8(failure.what())));
        return exitFailure;
    }
}
