/*
 * Builds JSON text with members in a fixed order, and parses JSON text of any kind through
 * QJsonDocument. OrderedJsonObject keeps key/value pairs in a list, and insert keeps a key at the
 * position where it was first added. toCompactJson writes each member through compactJson, which
 * gets Qt's escaping by wrapping the value in a one-element array. parseJson wraps its input in
 * brackets the same way, so a bare string or number decodes too.
 */
#include "core/json/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace vexo {

OrderedJsonObject::OrderedJsonObject(std::initializer_list<Member> members)
{
    for (const auto &[key, value] : members)
        insert(key, value);
}

OrderedJsonObject::OrderedJsonObject(const QJsonObject &object)
{
    // QJsonObject iterates in its sorted key order, so that is the order taken here; its keys are
    // already unique, so a plain append is enough.
    for (auto it = object.begin(); it != object.end(); ++it)
        m_members.append({it.key(), it.value()});
}

// Linear search. Inserting a, then b, then a again gives the order a, b, with the second value of
// a.
void OrderedJsonObject::insert(const QString &key, const QJsonValue &value)
{
    for (auto &member : m_members) {
        if (member.first == key) {
            member.second = value;
            return;
        }
    }
    m_members.append({key, value});
}

QJsonObject OrderedJsonObject::toObject() const
{
    // The member order is lost here, because QJsonObject keeps its own order.
    QJsonObject object;
    for (const auto &[key, value] : m_members)
        object.insert(key, value);
    return object;
}

QByteArray OrderedJsonObject::toCompactJson() const
{
    QByteArray text = "{";
    bool first = true;
    for (const auto &[key, value] : m_members) {
        // A comma goes before every member but the first; an empty object gives {}.
        if (!first)
            text += ',';
        first = false;
        // The key is written as a string value, so it comes out quoted and escaped like any other
        // string.
        text += compactJson(QJsonValue(key));
        text += ':';
        text += compactJson(value);
    }
    text += '}';
    return text;
}

QByteArray compactJson(const QJsonValue &value)
{
    // QJsonDocument writes only objects and arrays; wrap the value in a one-element array and
    // take the brackets off again, which leaves Qt's own escaping in place.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // Drops the added [ and ]: for the value 5 the wrapped text is [5] and the result is 5.
    return wrapped.mid(1, wrapped.size() - 2);
}

std::optional<QJsonValue> parseJson(const QByteArray &text, QString *errorText)
{
    QJsonParseError error;
    // Brackets let QJsonDocument accept a bare value. The text 1,2 becomes [1,2], an array of two,
    // which the size check below refuses.
    const QJsonDocument document = QJsonDocument::fromJson("[" + text + "]", &error);
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1) {
        // A successful parse of more than one element reports "more than one value" instead of an
        // offset; the offset of a parse error is moved back by one for the added [ and held at
        // zero or above.
        if (errorText) {
            // Offsets count from the start of the text, not of the wrapped copy.
            *errorText = error.error != QJsonParseError::NoError
                ? QStringLiteral("%1 at offset %2").arg(error.errorString()).arg(qMax(0, error.offset - 1))
                : QStringLiteral("more than one value");
        }
        return std::nullopt;
    }
    // Exactly one element is present, as checked above.
    return document.array().at(0);
}

} // namespace vexo
