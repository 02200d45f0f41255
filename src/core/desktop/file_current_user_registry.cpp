/*
 * Emulates the current user's registry in one JSON file. Each call loads the whole file into a
 * Hive, works on that copy and, when something changed, writes the whole file back, so no registry
 * state stays in memory between calls. An open key holds only the file path and the stored key
 * name. Each value read or write reloads the file, so a key removed in the meantime answers
 * errorKeyDeleted. Names match case-insensitively; keys keep the spelling they were created with,
 * and a value takes the spelling of its latest write. Each value is stored as a numeric type plus
 * base64 data.
 */
#include "core/desktop/file_current_user_registry.h"

#include "core/desktop/sign_in_start_registrar.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

#include <optional>

namespace vexo {

namespace {

// {"keys": {"<sub key>": {"<value name>": {"type": 1, "data": "<base64>"}}}}
struct Hive {
    // Maps each sub key name to an object that holds that key's values.
    QJsonObject keys;

    // The stored spelling of a name that matches case-insensitively.
    static std::optional<QString> find(const QJsonObject &object, const QString &name)
    {
        // A linear scan in QJsonObject's sorted key order; if two stored names differ only in
        // case, the first one in that order wins.
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (it.key().compare(name, Qt::CaseInsensitive) == 0)
                return it.key();
        }
        return std::nullopt;
    }
};

// A new Windows profile has the "Run" key; "StartupApproved\Run" appears only once something
// first switches a start-up entry.
QJsonObject freshProfile()
{
    QJsonObject keys;
    keys.insert(QString::fromStdU16String(SignInStartRegistrar::runKey), QJsonObject());
    return keys;
}

long load(const QString &path, Hive &hive)
{
    QFile file(path);
    // A missing file is not an error. It reads as a fresh profile that holds only the Run key, and
    // nothing is written until a change is saved.
    if (!file.exists()) {
        hive.keys = freshProfile();
        return win32::errorSuccess;
    }
    if (!file.open(QIODevice::ReadOnly))
        return win32::errorAccessDenied;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    // A file that is not valid JSON, a root that is not an object, or a missing or non-object
    // "keys" member all answer errorBadDatabase, and the hive is left as it was.
    if (error.error != QJsonParseError::NoError || !document.isObject() || !document.object().value(u"keys").isObject())
        return win32::errorBadDatabase;
    hive.keys = document.object().value(u"keys").toObject();
    return win32::errorSuccess;
}

long save(const QString &path, const Hive &hive)
{
    // The folder is created as needed; if it cannot be created, the call answers access denied.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return win32::errorAccessDenied;
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves the previous file in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return win32::errorAccessDenied;
    QJsonObject root;
    root.insert(u"keys", hive.keys);
    file.write(QJsonDocument(root).toJson());
    return file.commit() ? win32::errorSuccess : win32::errorAccessDenied;
}

class FileRegistryKey final : public RegistryKey {
public:
    FileRegistryKey(QString path, QString subKey) : m_path(std::move(path)), m_subKey(std::move(subKey)) {}

    long setValue(const std::u16string &name, const RegistryValue &value) override
    {
        return update([&](QJsonObject &values) {
            const QString valueName = QString::fromStdU16String(name);
            // Any entry whose name differs only in case is removed first, so each name keeps
            // exactly one entry. For example, setting "vexo" over a stored "VEXO" leaves only
            // "vexo".
            values.remove(Hive::find(values, valueName).value_or(valueName));
            QJsonObject stored;
            stored.insert(u"type", static_cast<qint64>(value.type));
            // The type is stored as a JSON number and the bytes as base64 text.
            stored.insert(u"data", QString::fromLatin1(bytes(value.data).toBase64()));
            values.insert(valueName, stored);
            return win32::errorSuccess;
        });
    }

    long getValue(const std::u16string &name, RegistryValue *value) override
    {
        Hive hive;
        if (const long status = load(m_path, hive); status != win32::errorSuccess)
            return status;
        const auto key = Hive::find(hive.keys, m_subKey);
        // Checked against the file as it is now, so a key deleted after it was opened answers
        // errorKeyDeleted.
        if (!key)
            return win32::errorKeyDeleted;
        const QJsonObject values = hive.keys.value(*key).toObject();
        const auto valueName = Hive::find(values, QString::fromStdU16String(name));
        if (!valueName)
            return win32::errorFileNotFound;
        const QJsonObject stored = values.value(*valueName).toObject();
        const QJsonValue type = stored.value(u"type");
        const QJsonValue data = stored.value(u"data");
        // An entry whose type is not a number or whose data is not a string counts as a broken
        // database, and `value` is not touched.
        if (!type.isDouble() || !data.isString())
            return win32::errorBadDatabase;
        // With a null `value` the call only tests presence, but the entry is still checked as
        // above.
        if (value) {
            const QByteArray raw = QByteArray::fromBase64(data.toString().toLatin1());
            value->type = static_cast<std::uint32_t>(type.toInteger());
            value->data.assign(raw.begin(), raw.end());
        }
        return win32::errorSuccess;
    }

    long deleteValue(const std::u16string &name) override
    {
        return update([&](QJsonObject &values) {
            const auto valueName = Hive::find(values, QString::fromStdU16String(name));
            if (!valueName)
                return win32::errorFileNotFound;
            values.remove(*valueName);
            return win32::errorSuccess;
        });
    }

private:
    static QByteArray bytes(const std::vector<std::uint8_t> &data)
    {
        return QByteArray(reinterpret_cast<const char *>(data.data()), static_cast<qsizetype>(data.size()));
    }

    template <class Change>
    long update(Change change)
    {
        Hive hive;
        if (const long status = load(m_path, hive); status != win32::errorSuccess)
            return status;
        const auto key = Hive::find(hive.keys, m_subKey);
        if (!key)
            return win32::errorKeyDeleted;
        QJsonObject values = hive.keys.value(*key).toObject();
        // A status other than success stops the call before anything is saved. For example,
        // deleteValue on an absent name answers errorFileNotFound and the file is not written.
        if (const long status = change(values); status != win32::errorSuccess)
            return status;
        // Inserting under the stored spelling replaces the key's old values object as a whole.
        hive.keys.insert(*key, values);
        return save(m_path, hive);
    }

    QString m_path;
    QString m_subKey;
};

} // namespace

FileCurrentUserRegistry::FileCurrentUserRegistry() = default;

FileCurrentUserRegistry::FileCurrentUserRegistry(QString filePath) : m_filePath(std::move(filePath)) {}

QString FileCurrentUserRegistry::filePath() const
{
    // An empty path means the default location, which is looked up again on every call.
    if (!m_filePath.isEmpty())
        return m_filePath;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/VEXO VPN/current-user-registry.json");
}

long FileCurrentUserRegistry::openKey(const std::u16string &subKey, std::unique_ptr<RegistryKey> &key)
{
    const QString path = filePath();
    Hive hive;
    if (const long status = load(path, hive); status != win32::errorSuccess)
        return status;
    const auto stored = Hive::find(hive.keys, QString::fromStdU16String(subKey));
    if (!stored)
        return win32::errorFileNotFound;
    // The key keeps the stored spelling, so later lookups find it whatever case the caller used.
    key = std::make_unique<FileRegistryKey>(path, *stored);
    return win32::errorSuccess;
}

long FileCurrentUserRegistry::createKey(const std::u16string &subKey, std::unique_ptr<RegistryKey> &key)
{
    const QString path = filePath();
    Hive hive;
    if (const long status = load(path, hive); status != win32::errorSuccess)
        return status;
    const QString name = QString::fromStdU16String(subKey);
    auto stored = Hive::find(hive.keys, name);
    // Only a key that is not there yet causes a write; creating an existing key just opens it.
    if (!stored) {
        hive.keys.insert(name, QJsonObject());
        if (const long status = save(path, hive); status != win32::errorSuccess)
            return status;
        stored = name;
    }
    key = std::make_unique<FileRegistryKey>(path, *stored);
    return win32::errorSuccess;
}

long FileCurrentUserRegistry::deleteKey(const std::u16string &subKey)
{
    const QString path = filePath();
    Hive hive;
    if (const long status = load(path, hive); status != win32::errorSuccess)
        return status;
    const auto stored = Hive::find(hive.keys, QString::fromStdU16String(subKey));
    if (!stored)
        return win32::errorFileNotFound;
    // All of the key's values go with it. Keys whose names only begin with this one are separate
    // entries and stay.
    hive.keys.remove(*stored);
    return save(path, hive);
}

} // namespace vexo
