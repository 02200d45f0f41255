/*
 * Builds the two failure families from QString descriptions, each stored as the std::exception
 * text through toStdString. isDefect and failureText inspect a captured exception_ptr by
 * rethrowing it and catching by type. A null pointer counts as no defect and gives empty text.
 */
#include "core/error/app_exception.h"

#include <functional>
#include <optional>
#include <typeinfo>
#include <variant>

namespace vexo {

OperationalFailure::OperationalFailure(const QString &description)
    : std::runtime_error(description.toStdString())
{
}

AppException::AppException(const QString &message, std::optional<int> statusCode)
    : OperationalFailure(message), m_message(message), m_statusCode(statusCode)
{
}

TypeConversionError::TypeConversionError(const QString &description)
    : std::logic_error(description.toStdString())
{
}

InvalidStateError::InvalidStateError(const QString &description)
    : std::logic_error(description.toStdString())
{
}

InvalidArgumentError::InvalidArgumentError(const QString &description)
    : std::invalid_argument(description.toStdString())
{
}

bool isDefect(const std::exception_ptr &failure)
{
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const std::logic_error &) {
        return true;
    } catch (const std::bad_cast &) {
        return true;
    } catch (const std::bad_variant_access &) {
        return true;
    } catch (const std::bad_optional_access &) {
        return true;
    } catch (const std::bad_function_call &) {
        return true;
    } catch (...) {
        return false;
    }
}

QString failureText(const std::exception_ptr &failure)
{
    if (!failure)
        return {};
    try {
        std::rethrow_exception(failure);
    } catch (const AppException &e) {
        // Caught before std::exception, so the stored QString is returned rather than the text
        // round-tripped through what().
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

} // namespace vexo
