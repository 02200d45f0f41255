#pragma once

#include <QList>
#include <QObject>

#include <memory>
#include <optional>

class QNetworkInformation;

namespace vexo {

// The kinds of network connection the machine has; None means no network.
enum class ConnectionKind { Wifi, Ethernet, Mobile, Vpn, Bluetooth, Satellite, Other, None };

// Network connectivity notifications: each event is the machine's current list of connection
// kinds, delivered only when it differs from the previous one.
class ConnectivityChanges : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Delivers `kinds` unless it equals what was delivered last.
    void deliver(const QList<ConnectionKind> &kinds);

Q_SIGNALS:
    void changed(const QList<vexo::ConnectionKind> &kinds);

protected:
    // Takes `kinds` as the current state without delivering it.
    void remember(const QList<ConnectionKind> &kinds);

private:
    std::optional<QList<ConnectionKind>> m_last;
};

// Connectivity from the operating system. Without a backend there are simply no events.
class SystemConnectivityChanges : public ConnectivityChanges {
    Q_OBJECT

public:
    explicit SystemConnectivityChanges(QObject *parent = nullptr);

    // The kinds the backend reports now: none when it sees no network.
    static QList<ConnectionKind> currentKinds(const QNetworkInformation &information);

private:
    void update();

    QNetworkInformation *m_information = nullptr;
};

} // namespace vexo
