/*
 * Reads typed values out of parsed JSON and throws a TypeConversionError when a value is of the
 * wrong kind. The message is built from the value's name, the kind that was expected and the
 * actual kind as kindOf names it. The member readers look a key up and pass that key on as the
 * name to the matching to* check. parse wraps the input in brackets so that a bare scalar also
 * decodes through QJsonDocument, then takes out the single element.
 */
#include "core/api/json_reader.h"

#include "core/error/app_exception.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace vexo::json {

namespace {

[[noreturn]] void conversionFailed(const QString &what, const QString &expected, const QJsonValue &value)
{
    // For example, toArray on an absent "data" member throws: Expected "data" to be a list, but it
    // is missing.
    throw TypeConversionError(QStringLiteral("Expected \"%1\" to be %2, but it is %3")
                                  .arg(what, expected, kindOf(value)));
}

} // namespace

QString kindOf(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Undefined:
        return QStringLiteral("missing");
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return QStringLiteral("a boolean");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::String:
        return QStringLiteral("a text");
    case QJsonValue::Array:
        return QStringLiteral("a list");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    }
    // Reached only for a type outside the listed cases, since each listed case returns.
    return QStringLiteral("unknown");
}

QJsonObject toObject(const QJsonValue &value, const QString &what)
{
    if (!value.isObject())
        conversionFailed(what, QStringLiteral("an object"), value);
    return value.toObject();
}

QJsonArray toArray(const QJsonValue &value, const QString &what)
{
    if (!value.isArray())
        conversionFailed(what, QStringLiteral("a list"), value);
    return value.toArray();
}

QString toText(const QJsonValue &value, const QString &what)
{
    if (!value.isString())
        conversionFailed(what, QStringLiteral("a text"), value);
    return value.toString();
}

QJsonObject objectMember(const QJsonObject &object, const QString &key)
{
    // QJsonObject::value gives Undefined for an absent key, so a missing member is reported as
    // "missing".
    return toObject(object.value(key), key);
}

QJsonArray arrayMember(const QJsonObject &object, const QString &key)
{
    return toArray(object.value(key), key);
}

QString textMember(const QJsonObject &object, const QString &key)
{
    return toText(object.value(key), key);
}

std::optional<QString> optionalTextMember(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    // Only absence and null give none; a number or any other kind still goes on to toText and
    // throws.
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    return toText(value, key);
}

std::optional<QJsonValue> parse(const QByteArray &text, QString *errorText)
{
    QJsonParseError error;
    // For example, "42" becomes "[42]", an array of one element. "1,2" becomes an array of two
    // elements, and empty text becomes "[]"; both fail the size check below.
    const QJsonDocument document = QJsonDocument::fromJson("[" + text + "]", &error);
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1) {
        if (errorText) {
            // Offsets count from the start of the text, not of the wrapped copy.
            *errorText = error.error != QJsonParseError::NoError
                ? QStringLiteral("%1 at offset %2").arg(error.errorString()).arg(qMax(0, error.offset - 1))
                : QStringLiteral("more than one value");
        }
        return std::nullopt;
    }
    // The offset in errorText is one less than in the wrapped copy and clamped at zero, so an
    // error at wrapped offset 5 is reported at 4.
    return document.array().at(0);
}

} // namespace vexo::json
