#pragma once

#include <QString>

namespace vexo {

// Request paths of the Service API, relative to the base URL.
struct ApiEndpoints {
    static inline const QString login = QStringLiteral("/auth/login");
    static inline const QString logout = QStringLiteral("/auth/logout");
    static inline const QString nodes = QStringLiteral("/nodes");
    static inline const QString devices = QStringLiteral("/user/devices");
    static inline const QString subscription = QStringLiteral("/user/subscription");

    // "/nodes/<id>/config". The node id comes from the server, so it goes in as exactly one
    // percent-encoded path segment: letters, digits and "-._~" stay as they are, everything else
    // (a "/", "?", "#", "%", ...) is encoded. An empty id, "." or ".." cannot be one segment
    // (URL handling folds "%2E" back into a dot and resolves dot segments), so they are refused
    // with an InvalidArgumentError instead of silently asking for another path.
    static QString nodeConfig(const QString &nodeId);
};

} // namespace vexo
