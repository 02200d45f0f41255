#pragma once

#include <QString>

namespace vexo {

// True for ISO 8601 dates and date-times: "2026-12-31", "2026-12-31T23:59:59",
// with optional fractional seconds (any number of digits) and optional zone ("Z", "+08:00", "+0800", "+08").
bool isIso8601DateTime(const QString &text);

} // namespace vexo
