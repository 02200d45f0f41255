/*
 * Reads and writes the state folder's files. KeyValues holds an ordered list of key-value pairs,
 * readKeyValues parses lines into it and writeKeyValues renders it back. Both go through
 * whole-file text helpers that report a missing file as nullopt or skip it rather than fail.
 */
#include "kv_file.h"

#include "host_failure.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>

namespace vexo::host {

void KeyValues::add(const QString &key, const QString &value)
{
    // A line break in a value would split one entry into two lines on disk, so it throws instead.
    if (value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')))
        throw HostFailure(QStringLiteral("The value of %1 must be on one line").arg(key));
    m_entries.append({key, value});
}

void KeyValues::set(const QString &key, const QString &value)
{
    // Drops every entry with this key and then appends one at the end, so the key's position may
    // change.
    m_entries.removeIf([&](const auto &entry) { return entry.first == key; });
    add(key, value);
}

QString KeyValues::value(const QString &key, const QString &fallback) const
{
    // The first entry with the key wins when the key repeats.
    for (const auto &[k, v] : m_entries) {
        if (k == key)
            return v;
    }
    return fallback;
}

QStringList KeyValues::values(const QString &key) const
{
    QStringList result;
    for (const auto &[k, v] : m_entries) {
        if (k == key)
            result.append(v);
    }
    return result;
}

bool KeyValues::contains(const QString &key) const
{
    return std::any_of(m_entries.cbegin(), m_entries.cend(),
                       [&](const auto &entry) { return entry.first == key; });
}

std::optional<QString> readTextFile(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly)) {
        // The file may vanish between exists and open when another host program replaces or
        // removes it; that reads as missing, not as a failure.
        if (!file.exists())
            return std::nullopt; // removed between the two looks
        throw HostFailure(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    }
    return QString::fromUtf8(file.readAll());
}

void writeTextFile(const QString &path, const QString &text)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)
        || file.write(text.toUtf8()) < 0
        || !file.commit()) {
        throw HostFailure(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
    }
}

void removeFile(const QString &path)
{
    QFile file(path);
    // A remove that fails but leaves no file, because another process removed it, is no error.
    if (file.exists() && !file.remove() && file.exists())
        throw HostFailure(QStringLiteral("Cannot remove %1: %2").arg(path, file.errorString()));
}

std::optional<KeyValues> readKeyValues(const QString &path)
{
    const auto text = readTextFile(path);
    if (!text)
        return std::nullopt;
    KeyValues values;
    for (const QString &line : text->split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Lines without '=' or with an empty key are skipped. The value is everything after the
        // first '=', so "a=b=c" gives key "a" and value "b=c".
        if (eq <= 0)
            continue;
        values.add(line.left(eq), line.mid(eq + 1));
    }
    return values;
}

void writeKeyValues(const QString &path, const KeyValues &values)
{
    QString text;
    for (const auto &[key, value] : values.entries())
        text += key + QLatin1Char('=') + value + QLatin1Char('\n');
    writeTextFile(path, text);
}

} // namespace vexo::host
