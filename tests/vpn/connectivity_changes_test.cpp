/*
 * Checks that ConnectivityChanges emits changed only when a delivered list of connection kinds
 * differs from the previous one, and that SystemConnectivityChanges emits nothing and does not
 * fail when no backend reports.
 */
#include "features/vpn/providers/connectivity_changes.h"

#include <QSignalSpy>
#include <QtTest>

using namespace vexo;

class ConnectivityChangesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void deliversOnlyChanges()
    {
        ConnectivityChanges changes;
        QSignalSpy spy(&changes, &ConnectivityChanges::changed);
        const QList<ConnectionKind> wifi{ConnectionKind::Wifi};
        const QList<ConnectionKind> none{ConnectionKind::None};
        changes.deliver(wifi);
        changes.deliver(wifi);
        changes.deliver(none);
        changes.deliver({ConnectionKind::Wifi, ConnectionKind::Vpn});
        changes.deliver({ConnectionKind::Wifi, ConnectionKind::Vpn});
        // Five deliveries give three signals: wifi, none, and wifi with vpn; each repeat of the
        // list just delivered is dropped.
        QCOMPARE(spy.count(), 3);
        QCOMPARE(spy.at(1).at(0).value<QList<ConnectionKind>>(), none);
    }

    void withoutABackendThereAreNoEventsAndNoFailure()
    {
        // Under the test session there is no network manager to report anything.
        SystemConnectivityChanges changes;
        QSignalSpy spy(&changes, &ConnectivityChanges::changed);
        // The 50 ms wait lets any report queued at construction arrive before the count is
        // checked.
        QTest::qWait(50);
        QCOMPARE(spy.count(), 0);
    }
};

QTEST_GUILESS_MAIN(ConnectivityChangesTest)
#include "connectivity_changes_test.moc"
