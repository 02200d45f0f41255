#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <initializer_list>
#include <optional>
#include <utility>

namespace vexo {

// A JSON object that keeps its members in the order they were added. QJsonObject sorts its keys,
// but request bodies and stored records are written with their members in a fixed order.
class OrderedJsonObject {
public:
    using Member = std::pair<QString, QJsonValue>;

    OrderedJsonObject() = default;
    OrderedJsonObject(std::initializer_list<Member> members);
    // Members in QJsonObject's own (sorted) order.
    OrderedJsonObject(const QJsonObject &object); // NOLINT: implicit on purpose

    // Adds a member, or replaces the value of an existing one in its place.
    void insert(const QString &key, const QJsonValue &value);

    const QList<Member> &members() const { return m_members; }
    bool isEmpty() const { return m_members.isEmpty(); }

    QJsonObject toObject() const;
    // Compact JSON text: no spaces or line breaks, members in order.
    QByteArray toCompactJson() const;

private:
    QList<Member> m_members;
};

// The compact JSON text of one value (a string comes out quoted and escaped).
QByteArray compactJson(const QJsonValue &value);

// Decodes JSON text of any kind (QJsonDocument alone takes only objects and arrays). None when
// the text is not valid JSON; `errorText` then says why, without quoting the text.
std::optional<QJsonValue> parseJson(const QByteArray &text, QString *errorText = nullptr);

} // namespace vexo
