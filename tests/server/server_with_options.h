#pragma once

// The development server started with options of the test's choosing, and a raw connection to it for
// requests that no ordinary HTTP client would send.

#include "dev_server_process.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QTcpSocket>
#include <QUrl>

using ServerWithOptions = DevServerProcess;

// Runs a command of the server's executable; gives exit code and standard output.
struct CommandResult {
    int exitCode = -1;
    QString out;
    QString err;
};
CommandResult runServerCommand(const QStringList &arguments);

struct RawAnswer {
    int status = 0;
    QByteArray head;
    QByteArray body;
    bool hasHeader(const QByteArray &line) const { return head.toLower().contains("\r\n" + line.toLower() + "\r\n"); }
    QByteArray header(const QByteArray &name) const;
};

// One connection, spoken to byte by byte.
class RawConnection {
public:
    explicit RawConnection(const QUrl &base);
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    void send(const QByteArray &bytes);
    // Reads one answer; status 0 when none came within the time.
    RawAnswer readAnswer(int milliseconds = 5000);
    // True when the server closed the connection within the time, with nothing more to read.
    bool closedByServer(int milliseconds);
    QTcpSocket &socket() { return m_socket; }

private:
    QTcpSocket m_socket;
    QByteArray m_buffer;
};
