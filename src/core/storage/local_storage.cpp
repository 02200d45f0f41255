/*
 * Reads and writes the user's preferences through a QSettings store that the factory opens afresh
 * for every operation. Reads fetch the value, then check the store's status, fall back to a
 * default when the key is absent, and reject values of the wrong kind. Writes sync at once and
 * check the status, so a lost write is reported. The public coroutines have no suspension point:
 * each does its work in one step, and a thrown error reaches whoever awaits the task.
 */
#include "core/storage/local_storage.h"

#include "core/error/app_exception.h"

namespace vexo {

namespace {

QString statusText(QSettings::Status status)
{
    // Only FormatError is told apart; every other failing status is reported as the store being
    // inaccessible.
    return status == QSettings::FormatError ? QStringLiteral("its contents are malformed")
                                            : QStringLiteral("it cannot be accessed");
}

void checkReadable(const QSettings &store)
{
    if (store.status() != QSettings::NoError)
        throw StorageFailure(QStringLiteral("Cannot read the preferences: %1").arg(statusText(store.status())));
}

} // namespace

LocalStorage::LocalStorage()
    : LocalStorage([] {
          return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                             QString::fromLatin1(organizationName),
                                             QString::fromLatin1(applicationName));
      })
{
}

// The factory's result is dereferenced straight away, so it must always return a store.
LocalStorage::LocalStorage(StoreFactory openStore) : m_openStore(std::move(openStore)) {}

QString LocalStorage::readText(const char *key, const QString &absent) const
{
    const auto store = m_openStore();
    const QVariant value = store->value(QLatin1String(key));
    // The status is checked after value(), so a store that failed to load is reported instead of
    // being read as an absent key.
    checkReadable(*store);
    if (!value.isValid())
        return absent;
    // Only text is accepted: an integer stored under the key fails and names its type, and it is
    // not converted.
    if (value.typeId() != QMetaType::QString)
        throw TypeConversionError(QStringLiteral("Preference %1 holds a %2, expected text")
                                      .arg(QLatin1String(key), QLatin1String(value.typeName())));
    return value.toString();
}

bool LocalStorage::readFlag(const char *key, bool absent) const
{
    const auto store = m_openStore();
    const QVariant value = store->value(QLatin1String(key));
    checkReadable(*store);
    if (!value.isValid())
        return absent;
    // Text-based stores keep flags as "true" and "false".
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        // The match is exact, so "True" or "1" falls through to the error below.
        if (text == u"true")
            return true;
        if (text == u"false")
            return false;
    }
    // Text is quoted in the message and any other kind is named by its type, e.g. "holds the text
    // "yes", expected a flag".
    const QString held = value.typeId() == QMetaType::QString
        ? QStringLiteral("the text \"%1\"").arg(value.toString())
        : QStringLiteral("a %1").arg(QLatin1String(value.typeName()));
    throw TypeConversionError(QStringLiteral("Preference %1 holds %2, expected a flag").arg(QLatin1String(key), held));
}

void LocalStorage::write(const char *key, const QVariant &value) const
{
    const auto store = m_openStore();
    store->setValue(QLatin1String(key), value);
    // sync() flushes now, so the status check that follows reflects whether the value reached the
    // store.
    store->sync();
    // A write that did not reach the store is reported, so that the settings do not show a
    // value that the next start would not find.
    if (store->status() != QSettings::NoError)
        throw StorageFailure(QStringLiteral("Cannot save the preferences: %1").arg(statusText(store->status())));
}

QCoro::Task<QString> LocalStorage::readLanguage() const
{
    co_return readText(languageKey, QStringLiteral("zh"));
}

QCoro::Task<bool> LocalStorage::readAutoReconnect() const
{
    co_return readFlag(autoReconnectKey, true);
}

QCoro::Task<bool> LocalStorage::readLaunchAtStartup() const
{
    co_return readFlag(launchAtStartupKey, false);
}

QCoro::Task<void> LocalStorage::saveLanguage(QString code) const
{
    // The language is stored as text and the flags as bool, which readFlag accepts directly or as
    // "true"/"false" text.
    write(languageKey, code);
    co_return;
}

QCoro::Task<void> LocalStorage::saveAutoReconnect(bool enabled) const
{
    write(autoReconnectKey, enabled);
    co_return;
}

QCoro::Task<void> LocalStorage::saveLaunchAtStartup(bool enabled) const
{
    write(launchAtStartupKey, enabled);
    co_return;
}

} // namespace vexo
