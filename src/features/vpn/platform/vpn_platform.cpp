/*
 * Applies the status stream's delivery rules and picks the platform: statuses and failures pass
 * only while the stream is active, but finished is still emitted once after a failure or cancel.
 */
#include "features/vpn/platform/vpn_platform.h"

#include "core/error/app_exception.h"
#include "features/vpn/platform/vpn_windows.h"

namespace vexo {

VpnStatusStream::VpnStatusStream(QObject *parent) : QObject(parent)
{
}

VpnStatusStream::~VpnStatusStream() = default;

void VpnStatusStream::cancel()
{
    m_cancelled = true;
}

void VpnStatusStream::deliver(VpnConnectionStatus value)
{
    if (!isActive())
        return;
    // Nothing after the emit: a slot may delete this stream.
    Q_EMIT status(value);
}

void VpnStatusStream::deliverFailure(std::exception_ptr failure)
{
    if (!isActive())
        return;
    // Stored before the emit, so isActive is already false in any slot and a second failure is
    // ignored.
    m_failure = failure;
    Q_EMIT failed(failureText(failure));
}

void VpnStatusStream::deliverFinished()
{
    if (m_finished)
        return;
    m_finished = true;
    Q_EMIT finished();
}

std::shared_ptr<VpnPlatform> VpnPlatform::forCurrentPlatform()
{
    // Always the Windows implementation with default settings; nothing here depends on the build
    // target.
    return WindowsVpnPlatform::create();
}

} // namespace vexo
