#include <QtTest>
class RegistryTest : public QObject { Q_OBJECT };
QTEST_GUILESS_MAIN(RegistryTest)
#include "registry_test.moc"
