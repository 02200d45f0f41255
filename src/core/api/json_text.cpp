#include "core/api/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace vexo {

OrderedJsonObject::OrderedJsonObject(std::initializer_list<Member> members)
{
    for (const auto &[key, value] : members)
        insert(key, value);
}

OrderedJsonObject::OrderedJsonObject(const QJsonObject &object)
{
    for (auto it = object.begin(); it != object.end(); ++it)
        m_members.append({it.key(), it.value()});
}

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
        if (!first)
            text += ',';
        first = false;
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
    return wrapped.mid(1, wrapped.size() - 2);
}

namespace {

bool isNumberCharacter(char c)
{
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// A number exactly as JSON writes one, so that no malformed text is turned into a valid one.
bool isJsonNumber(const QByteArray &token)
{
    static const QRegularExpression number(QStringLiteral(R"(^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?$)"));
    return number.match(QString::fromLatin1(token)).hasMatch();
}

// Qt folds every whole number into an integer, also one written "30.0" or "3e1", while the
// Service API's integer members must reject such numbers. A whole number written with a fraction
// or an exponent is therefore moved by one unit in the last place, which keeps it a non-integer.
// No member that the client reads takes other numbers than integers. Beyond 2^53 every double is
// whole, so such numbers stay as they are.
QByteArray keepWrittenFractions(const QByteArray &text)
{
    constexpr double largestExactWhole = 9007199254740992.0; // 2^53
    QByteArray result;
    result.reserve(text.size());
    bool inString = false;
    qsizetype i = 0;
    while (i < text.size()) {
        const char c = text.at(i);
        if (inString) {
            result += c;
            ++i;
            if (c == '\\' && i < text.size())
                result += text.at(i++);
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        if (c != '-' && (c < '0' || c > '9')) {
            result += c;
            ++i;
            continue;
        }
        qsizetype end = i + 1;
        while (end < text.size() && isNumberCharacter(text.at(end)))
            ++end;
        const QByteArray token = text.mid(i, end - i);
        i = end;
        bool ok = false;
        const double value = token.toDouble(&ok);
        const bool written = token.contains('.') || token.contains('e') || token.contains('E');
        if (!ok || !written || !isJsonNumber(token) || std::trunc(value) != value || std::abs(value) >= largestExactWhole) {
            result += token;
            continue;
        }
        const double away = token.startsWith('-') ? -std::numeric_limits<double>::infinity()
                                                  : std::numeric_limits<double>::infinity();
        result += QByteArray::number(std::nextafter(value, away), 'g', 17);
    }
    return result;
}

} // namespace

std::optional<QJsonValue> parseJson(const QByteArray &text, QString *errorText)
{
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson("[" + keepWrittenFractions(text) + "]", &error);
    if (error.error != QJsonParseError::NoError)
        document = QJsonDocument::fromJson("[" + text + "]", &error); // offsets of the text as given
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1) {
        if (errorText) {
            // Offsets count from the start of the text, not of the wrapped copy.
            *errorText = error.error != QJsonParseError::NoError
                ? QStringLiteral("%1 at offset %2").arg(error.errorString()).arg(qMax(0, error.offset - 1))
                : QStringLiteral("more than one value");
        }
        return std::nullopt;
    }
    return document.array().at(0);
}

} // namespace vexo
