#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace vexo {

// The user's subscription as the service reports it.
struct SubscriptionState {
    QString status = QStringLiteral("inactive");
    qint64 daysLeft = 0;
    std::optional<QString> planNameZh;

    bool isActive() const { return status == QStringLiteral("active") && daysLeft > 0; }

    // Validates the members the service may send; a present member of the wrong kind fails.
    static SubscriptionState fromJson(const QJsonObject &json);
};

} // namespace vexo
