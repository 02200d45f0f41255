/*
 * Turns the operating system's network information into change events. The system subclass loads
 * the default backend and records the current kinds as a baseline without emitting anything. On
 * each reachability or transport change it recomputes the kinds and passes them to deliver, which
 * emits only when the list differs from the last one.
 */
#include "features/vpn/providers/connectivity_changes.h"

#include <QNetworkInformation>

namespace vexo {

void ConnectivityChanges::deliver(const QList<ConnectionKind> &kinds)
{
    // m_last starts with no value, so the first deliver always emits, even an empty list.
    if (m_last == kinds)
        return;
    m_last = kinds;
    Q_EMIT changed(kinds);
}

void ConnectivityChanges::remember(const QList<ConnectionKind> &kinds)
{
    m_last = kinds;
}

SystemConnectivityChanges::SystemConnectivityChanges(QObject *parent) : ConnectivityChanges(parent)
{
    // Without a backend or an instance, no signal is connected, so update never runs on a null
    // m_information.
    if (!QNetworkInformation::loadDefaultBackend())
        return;
    m_information = QNetworkInformation::instance();
    if (!m_information)
        return;
    connect(m_information, &QNetworkInformation::reachabilityChanged, this, &SystemConnectivityChanges::update);
    connect(m_information, &QNetworkInformation::transportMediumChanged, this, &SystemConnectivityChanges::update);
    // What the machine has now is no change; only later differences are events.
    remember(currentKinds(*m_information));
}

QList<ConnectionKind> SystemConnectivityChanges::currentKinds(const QNetworkInformation &information)
{
    // Disconnected takes priority over the transport medium, and an Unknown medium gives Other, so
    // the list always has exactly one kind.
    if (information.reachability() == QNetworkInformation::Reachability::Disconnected)
        return {ConnectionKind::None};
    switch (information.transportMedium()) {
    case QNetworkInformation::TransportMedium::Ethernet:
        return {ConnectionKind::Ethernet};
    case QNetworkInformation::TransportMedium::WiFi:
        return {ConnectionKind::Wifi};
    case QNetworkInformation::TransportMedium::Cellular:
        return {ConnectionKind::Mobile};
    case QNetworkInformation::TransportMedium::Bluetooth:
        return {ConnectionKind::Bluetooth};
    case QNetworkInformation::TransportMedium::Unknown:
        break;
    }
    return {ConnectionKind::Other};
}

void SystemConnectivityChanges::update()
{
    deliver(currentKinds(*m_information));
}

} // namespace vexo
