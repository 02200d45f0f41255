#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace vexo {

// One server location of the service.
struct VpnNode {
    QString id;
    QString nameEn;
    QString countryCode;
    std::optional<QString> flagEmoji;

    // Checks every member the service sends, in order; the first bad one fails the node.
    static VpnNode fromJson(const QJsonObject &json);
};

} // namespace vexo
