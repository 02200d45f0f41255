/*
 * Checks ISO 8601 text in two steps: one regular expression for the shape, then range checks on
 * the captured numbers.
 */
#include "core/json/iso8601.h"

#include <QDate>
#include <QRegularExpression>

namespace vexo {

bool isIso8601DateTime(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2}))"                                // date
        R"((?:[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,]\d+)?)?)"        // time, seconds, fraction
        R"((?:[Zz]|[+-](\d{2})(?::?(\d{2}))?)?)?$)"));                // zone
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return false;
    auto number = [&](int group) { return match.captured(group).toInt(); };
    // QDate rejects impossible days such as 2026-02-30.
    if (!QDate(number(1), number(2), number(3)).isValid())
        return false;
    if (match.captured(4).isEmpty())
        return true;
    // Absent seconds or zone parts capture empty text, which toInt turns into 0, so they pass. A
    // time such as 24:00 is rejected.
    return number(4) < 24 && number(5) < 60 && number(6) < 60 && number(7) < 24 && number(8) < 60;
}

} // namespace vexo
