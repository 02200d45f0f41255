/*
 * Builds the config path for one node id, refusing ids that cannot stand as one path segment;
 * "a/b" becomes "/nodes/a%2Fb/config".
 */
#include "core/api/api_endpoints.h"

#include "core/error/app_exception.h"

#include <QUrl>

namespace vexo {

QString ApiEndpoints::nodeConfig(const QString &nodeId)
{
    if (nodeId.isEmpty() || nodeId == QLatin1String(".") || nodeId == QLatin1String(".."))
        throw InvalidArgumentError(QStringLiteral("\"%1\" is not a usable node id").arg(nodeId));
    return QStringLiteral("/nodes/") + QString::fromLatin1(QUrl::toPercentEncoding(nodeId)) + QStringLiteral("/config");
}

} // namespace vexo
