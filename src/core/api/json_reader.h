#pragma once

// Typed reads of JSON values that fail with a TypeConversionError naming the member and the kind
// that was expected. Null counts as missing.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace vexo::json {

// "missing", "null", "a boolean", "a number", "a text", "a list" or "an object".
QString kindOf(const QJsonValue &value);

// `what` names the value in the failure text, e.g. "data" or "element 2 of data".
QJsonObject toObject(const QJsonValue &value, const QString &what);
QJsonArray toArray(const QJsonValue &value, const QString &what);
QString toText(const QJsonValue &value, const QString &what);

QJsonObject objectMember(const QJsonObject &object, const QString &key);
QJsonArray arrayMember(const QJsonObject &object, const QString &key);
QString textMember(const QJsonObject &object, const QString &key);
// None when the member is absent or null; any other kind but a text fails.
std::optional<QString> optionalTextMember(const QJsonObject &object, const QString &key);

// Decodes JSON text of any kind (QJsonDocument alone takes only objects and arrays).
// Returns none when the text is not valid JSON.
std::optional<QJsonValue> parse(const QByteArray &text, QString *errorText = nullptr);

} // namespace vexo::json
