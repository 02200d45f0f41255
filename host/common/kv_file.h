#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

namespace vexo::host {

// The state folder's small files: one "key=value" per line, keys may repeat (ordered lists).
class KeyValues {
public:
    void add(const QString &key, const QString &value);
    void set(const QString &key, const QString &value);
    QString value(const QString &key, const QString &fallback = {}) const;
    QStringList values(const QString &key) const;
    bool contains(const QString &key) const;
    const QList<QPair<QString, QString>> &entries() const { return m_entries; }

private:
    QList<QPair<QString, QString>> m_entries;
};

// Missing file: nullopt. Unreadable file: HostFailure.
std::optional<KeyValues> readKeyValues(const QString &path);
// Written to a temporary file and renamed over the old one, so readers see old or new, never half.
void writeKeyValues(const QString &path, const KeyValues &values);

std::optional<QString> readTextFile(const QString &path);
void writeTextFile(const QString &path, const QString &text);
void removeFile(const QString &path);

} // namespace vexo::host
