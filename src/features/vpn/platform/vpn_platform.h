#pragma once

// The operating-system side of the connection: install the tunnel, remove it, follow its state.

#include "features/vpn/data/vpn_config.h"
#include "features/vpn/platform/vpn_connection_status.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>

namespace vexo {

// A running stream of tunnel statuses. The producer starts right away; its first value comes
// from the event loop, so connecting to the signals right after the stream was made misses
// nothing.
//
// cancel() is safe at any time, more than once, and also from a slot connected to this stream.
// Deleting the stream cancels it; deleting it from one of its own slots is safe too. The
// producer never touches a stream that is gone.
class VpnStatusStream : public QObject {
    Q_OBJECT

public:
    explicit VpnStatusStream(QObject *parent = nullptr);
    ~VpnStatusStream() override;

    // No status and no failure is delivered after this.
    void cancel();
    bool isCancelled() const { return m_cancelled; }
    // True until the stream has failed or has been cancelled.
    bool isActive() const { return !m_cancelled && !m_failure; }
    // The failure that ended the stream, if any.
    std::exception_ptr failure() const { return m_failure; }

    // For producers. Ignored once the stream is no longer active.
    void deliver(VpnConnectionStatus value);
    void deliverFailure(std::exception_ptr failure);
    void deliverFinished();

Q_SIGNALS:
    void status(vexo::VpnConnectionStatus status);
    // The stream has ended with this failure (its text form); no more statuses follow.
    void failed(const QString &text);
    // The producer has stopped for good: after a failure, or once it noticed a cancel.
    void finished();

private:
    bool m_cancelled = false;
    bool m_finished = false;
    std::exception_ptr m_failure;
};

class VpnPlatform {
public:
    virtual ~VpnPlatform() = default;

    // A new Windows platform with every setting at its default.
    static std::shared_ptr<VpnPlatform> forCurrentPlatform();

    // Installs the tunnel for the node's configuration.
    virtual QCoro::Task<> connect(VpnConfig config) = 0;
    // Removes the tunnel and its configuration file.
    virtual QCoro::Task<> disconnect() = 0;
    // The tunnel's current status: disconnected, connecting or connected.
    virtual QCoro::Task<VpnConnectionStatus> getStatus() = 0;
    // Polls the status: the first value after the first query, then only changes.
    virtual std::unique_ptr<VpnStatusStream> watchStatus() = 0;
};

} // namespace vexo
