/*
 * Helpers for tests that drive the server executable. runServerCommand runs it once to completion
 * and collects the exit code and both output streams. RawConnection pairs one TCP socket with a
 * byte buffer and parses HTTP-style answers from it. readAnswer and closedByServer both append to
 * that same buffer, so bytes that arrive after one answer stay there for the next call. RawAnswer
 * keeps the raw head and looks headers up by name.
 */
#include "server_with_options.h"

#include "dev_server_process.h"

#include <QDeadlineTimer>

CommandResult runServerCommand(const QStringList &arguments)
{
    QProcess process;
    process.start(DevServerProcess::executable(), arguments);
    // Not finishing within ten seconds, including failing to start, gives the default result: exit
    // code -1 and empty output.
    if (!process.waitForFinished(10000))
        return {};
    // A crash also gives -1, because exitCode only means something after a normal exit.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

QByteArray RawAnswer::header(const QByteArray &name) const
{
    for (const QByteArray &line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        // colon > 0 skips lines with no colon, such as the status line, and lines that start with
        // one; names match ignoring case and surrounding spaces, and the first match wins.
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    // An absent header gives an empty array, which toLongLong in readAnswer turns into a body
    // length of 0.
    return {};
}

RawConnection::RawConnection(const QUrl &base)
{
    m_socket.connectToHost(base.host(), static_cast<quint16>(base.port()));
    // A failed connection is not reported here; callers check isConnected.
    m_socket.waitForConnected(5000);
}

void RawConnection::send(const QByteArray &bytes)
{
    m_socket.write(bytes);
    m_socket.waitForBytesWritten(5000);
}

RawAnswer RawConnection::readAnswer(int milliseconds)
{
    const QDeadlineTimer deadline(milliseconds);
    RawAnswer answer;
    while (true) {
        m_buffer += m_socket.readAll();
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end >= 0) {
            // The head keeps the last header line's CRLF, so hasHeader can match that line between
            // two CRLFs.
            answer.head = m_buffer.left(end + 2);
            const qsizetype length = answer.header("Content-Length").toLongLong();
            // Waits for the whole body: a head ending at index 100 with Content-Length 20 needs
            // 124 buffered bytes.
            if (m_buffer.size() >= end + 4 + length) {
                answer.body = m_buffer.mid(end + 4, length);
                // Only this answer's bytes are removed, so a pipelined second answer stays
                // buffered for the next call.
                m_buffer.remove(0, end + 4 + length);
                const QList<QByteArray> statusLine = answer.head.split(' ');
                // The second space-separated word of the status line, e.g. 200 from "HTTP/1.1 200
                // OK".
                answer.status = statusLine.size() > 1 ? statusLine[1].toInt() : 0;
                return answer;
            }
        }
        // A timeout or closed socket gives status 0 even when part of an answer is buffered; those
        // bytes stay in m_buffer.
        if (deadline.hasExpired() || m_socket.state() != QAbstractSocket::ConnectedState)
            return {};
        // At least 1 ms, so an expired or unlimited deadline never passes -1, which Qt treats as
        // waiting without limit.
        m_socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    }
}

bool RawConnection::closedByServer(int milliseconds)
{
    const QDeadlineTimer deadline(milliseconds);
    while (m_socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        m_socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
        m_buffer += m_socket.readAll();
    }
    m_buffer += m_socket.readAll();
    // Any leftover byte, even one from an earlier answer, makes this false: the server must close
    // with nothing unread.
    return m_socket.state() != QAbstractSocket::ConnectedState && m_buffer.isEmpty();
}
