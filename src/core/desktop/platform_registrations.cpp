/*
 * Builds the default list of start-up registrations once, as a function-local static, and runs any
 * list in order. An exception from one entry is caught for that entry alone, so a failure never
 * stops the ones after it. Each failure is logged with its name and collected; an empty returned
 * list means every entry ran without throwing.
 */
#include "core/desktop/platform_registrations.h"

#include "core/error/app_exception.h"
#include "core/storage/local_storage.h"
#include "core/storage/secure_key_value_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QtDebug>

namespace vexo {

const std::vector<PlatformRegistration> &defaultPlatformRegistrations()
{
    static const std::vector<PlatformRegistration> registrations{
        {QStringLiteral("secure key-value store"), [] { KeychainKeyValueStore::shared(); }},
        {QStringLiteral("preferences store"),
         [] {
             // These names and the native format decide where a default-constructed QSettings
             // keeps preferences, so they must be set before any such QSettings is made.
             QCoreApplication::setOrganizationName(QString::fromLatin1(LocalStorage::organizationName));
             QCoreApplication::setApplicationName(QString::fromLatin1(LocalStorage::applicationName));
             QSettings::setDefaultFormat(QSettings::NativeFormat);
         }},
        {QStringLiteral("per-user folders"),
         [] {
             const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
             // An empty location, or a folder that cannot be created, throws; the runner below
             // records that under this entry's name.
             if (data.isEmpty() || !QDir().mkpath(data))
                 throw StorageFailure(QStringLiteral("No writable per-user data folder"));
         }},
    };
    return registrations;
}

QStringList registerPlatformFacilities(const std::vector<PlatformRegistration> &registrations)
{
    QStringList failed;
    for (const PlatformRegistration &registration : registrations) {
        try {
            registration.run();
        } catch (const std::exception &e) {
            qDebug().noquote() << "Platform registration failed:" << registration.name << "-" << e.what();
            failed.append(registration.name);
        } catch (...) {
            qDebug().noquote() << "Platform registration failed:" << registration.name;
            failed.append(registration.name);
        }
    }
    return failed;
}

} // namespace vexo
