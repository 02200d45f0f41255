#pragma once

// Reading members of JSON objects from outside the program. Every failure is a
// TypeConversionError that names the member and the kind it should have had.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace vexo::json {

// The kind of a JSON value in words, for failure texts ("null", "a string", ...).
QString kindOf(const QJsonValue &value);

QJsonObject asObject(const QJsonValue &value, const QString &what);
QJsonArray asArray(const QJsonValue &value, const QString &what);

// Required members: absent and null fail.
QString requiredString(const QJsonObject &object, const QString &key);
QJsonObject requiredObject(const QJsonObject &object, const QString &key);

// Optional members: absent and null give none; any other kind than the expected one fails.
std::optional<QString> optionalString(const QJsonObject &object, const QString &key);
std::optional<qint64> optionalInteger(const QJsonObject &object, const QString &key);
std::optional<bool> optionalBool(const QJsonObject &object, const QString &key);

} // namespace vexo::json
