/*
 * Reads JSON members with strict kind checks and turns every mismatch into a TypeConversionError,
 * e.g. "Member "id" must be a string, but is null". Required readers treat absent and null as
 * mismatches. Optional readers give nullopt for both and fail on any other wrong kind. kindOf
 * supplies the words for the actual kind, and isInteger tells whole numbers from the rest.
 */
#include "core/json/json_members.h"

#include "core/error/app_exception.h"

#include <QVariant>

#include <cmath>

namespace vexo::json {

namespace {

[[noreturn]] void mismatch(const QString &what, const QString &expected, const QJsonValue &actual)
{
    // The formatted text becomes the logic_error message of the exception.
    throw TypeConversionError(QStringLiteral("%1 must be %2, but is %3").arg(what, expected, kindOf(actual)));
}

QString memberName(const QString &key)
{
    return QStringLiteral("Member \"%1\"").arg(key);
}

bool isInteger(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    // The decoder keeps whole numbers as 64-bit integers; anything else is a fraction or too large.
    return value.toVariant().typeId() == QMetaType::LongLong;
}

} // namespace

QString kindOf(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return QStringLiteral("a boolean");
    case QJsonValue::Double:
        // A number such as 1.5, or any value the decoder did not keep as a 64-bit integer, is
        // reported as not an integer.
        return isInteger(value) ? QStringLiteral("an integer") : QStringLiteral("a number that is not an integer");
    case QJsonValue::String:
        return QStringLiteral("a string");
    case QJsonValue::Array:
        return QStringLiteral("a list");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    case QJsonValue::Undefined:
        break;
    }
    // Undefined, which object.value gives for an absent key, is reported as missing.
    return QStringLiteral("missing");
}

QJsonObject asObject(const QJsonValue &value, const QString &what)
{
    if (!value.isObject())
        mismatch(what, QStringLiteral("an object"), value);
    return value.toObject();
}

QJsonArray asArray(const QJsonValue &value, const QString &what)
{
    if (!value.isArray())
        mismatch(what, QStringLiteral("a list"), value);
    return value.toArray();
}

QString requiredString(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    // An absent member is Undefined and fails as "missing"; null fails as "null".
    if (!value.isString())
        mismatch(memberName(key), QStringLiteral("a string"), value);
    return value.toString();
}

QJsonObject requiredObject(const QJsonObject &object, const QString &key)
{
    return asObject(object.value(key), memberName(key));
}

std::optional<QString> optionalString(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    // Null and absent both give none. An empty string is still a string and is returned as such.
    if (value.isNull() || value.isUndefined())
        return std::nullopt;
    if (!value.isString())
        mismatch(memberName(key), QStringLiteral("a string or null"), value);
    return value.toString();
}

std::optional<qint64> optionalInteger(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (value.isNull() || value.isUndefined())
        return std::nullopt;
    if (!isInteger(value))
        mismatch(memberName(key), QStringLiteral("an integer or null"), value);
    // Only values that passed isInteger reach here, so the stored 64-bit integer is returned as it
    // is.
    return value.toInteger();
}

std::optional<bool> optionalBool(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (value.isNull() || value.isUndefined())
        return std::nullopt;
    if (!value.isBool())
        mismatch(memberName(key), QStringLiteral("a boolean or null"), value);
    return value.toBool();
}

} // namespace vexo::json
