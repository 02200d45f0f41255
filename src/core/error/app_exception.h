#pragma once

#include <QString>

#include <exception>
#include <optional>
#include <stdexcept>

namespace vexo {

// Failures come in two families. Operational failures (the service, the network, the stores,
// outside programs) derive from OperationalFailure and may succeed when tried again. Defects of
// the program itself (a failed type conversion, an invalid argument or state) derive from
// std::logic_error and are never retried.

class OperationalFailure : public std::runtime_error {
public:
    explicit OperationalFailure(const QString &description);
    // The failure's text form, what a state holder stores and a screen shows.
    QString toString() const { return QString::fromUtf8(what()); }
    // The same text under its former name, still called by the tunnel platform's failures.
    QString description() const { return toString(); }
};

// The one error type that services raise. Its text form (toString) is its message.
class AppException : public OperationalFailure {
public:
    explicit AppException(const QString &message, std::optional<int> statusCode = std::nullopt);

    const QString &message() const { return m_message; }
    std::optional<int> statusCode() const { return m_statusCode; }

private:
    QString m_message;
    std::optional<int> m_statusCode;
};

// A failure of the secure key-value store or the preferences store.
class StorageFailure : public OperationalFailure {
public:
    using OperationalFailure::OperationalFailure;
};

// A value that does not have the expected kind, e.g. a JSON member of the wrong type.
class TypeConversionError : public std::logic_error {
public:
    explicit TypeConversionError(const QString &description);
};

// An operation called in a state that does not allow it.
class InvalidStateError : public std::logic_error {
public:
    explicit InvalidStateError(const QString &description);
};

// An argument outside what an operation accepts.
class InvalidArgumentError : public std::invalid_argument {
public:
    explicit InvalidArgumentError(const QString &description);
};

// True for failures that signal a defect of the program rather than of its surroundings.
bool isDefect(const std::exception_ptr &failure);

// The text a state holder stores and a screen shows for a failure.
QString failureText(const std::exception_ptr &failure);

} // namespace vexo
