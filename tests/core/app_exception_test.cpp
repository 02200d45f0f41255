/*
 * Checks AppException's text and optional status code, the text failureText finds for any
 * exception_ptr, and how isDefect sorts failures. The three project error types for conversion,
 * state and argument faults and the standard bad_cast, bad_optional_access, bad_function_call and
 * bad_variant_access count as defects; app, storage and runtime failures and thrown non-exceptions
 * do not.
 */
#include "core/error/app_exception.h"

#include <QtTest>

#include <functional>
#include <optional>
#include <variant>

using namespace vexo;

class AppExceptionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void textFormIsTheMessage()
    {
        const AppException e(QStringLiteral("Network request failed"));
        QCOMPARE(e.toString(), QStringLiteral("Network request failed"));
        QCOMPARE(failureText(std::make_exception_ptr(e)), QStringLiteral("Network request failed"));
        // A message-only exception has no status code; one is present only when passed, as with
        // 402 below.
        QVERIFY(!e.statusCode());
        QCOMPARE(AppException(QStringLiteral("x"), 402).statusCode(), std::optional<int>(402));
    }

    void defectsAreTheLogicErrorFamily_data()
    {
        QTest::addColumn<std::exception_ptr>("failure");
        QTest::addColumn<bool>("defect");
        QTest::newRow("app exception") << std::make_exception_ptr(AppException(QStringLiteral("x"))) << false;
        QTest::newRow("storage") << std::make_exception_ptr(StorageFailure(QStringLiteral("x"))) << false;
        QTest::newRow("runtime error") << std::make_exception_ptr(std::runtime_error("x")) << false;
        QTest::newRow("type conversion") << std::make_exception_ptr(TypeConversionError(QStringLiteral("x"))) << true;
        QTest::newRow("invalid state") << std::make_exception_ptr(InvalidStateError(QStringLiteral("x"))) << true;
        QTest::newRow("invalid argument") << std::make_exception_ptr(InvalidArgumentError(QStringLiteral("x"))) << true;
        QTest::newRow("bad cast") << std::make_exception_ptr(std::bad_cast()) << true;
        QTest::newRow("empty optional") << std::make_exception_ptr(std::bad_optional_access()) << true;
        QTest::newRow("empty function") << std::make_exception_ptr(std::bad_function_call()) << true;
        QTest::newRow("empty variant") << std::make_exception_ptr(std::bad_variant_access()) << true;
        // A thrown int is no std::exception and is not treated as a defect.
        QTest::newRow("not an exception") << std::make_exception_ptr(42) << false;
    }

    void defectsAreTheLogicErrorFamily()
    {
        QFETCH(std::exception_ptr, failure);
        QFETCH(bool, defect);
        QCOMPARE(isDefect(failure), defect);
    }

    void unknownFailuresStillHaveAText()
    {
        // A thrown value that is no exception gets the fixed text; a standard exception gives its
        // what() text.
        QCOMPARE(failureText(std::make_exception_ptr(42)), QStringLiteral("Unknown error"));
        QCOMPARE(failureText(std::make_exception_ptr(std::runtime_error("disk full"))), QStringLiteral("disk full"));
    }
};

QTEST_GUILESS_MAIN(AppExceptionTest)
#include "app_exception_test.moc"
