#pragma once

#include <QString>

#include <stdexcept>

namespace vexo::host {

// Why a host program could not do what it was asked. The message goes to standard error as is,
// so it never carries key material.
class HostFailure : public std::runtime_error {
public:
    explicit HostFailure(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

} // namespace vexo::host
