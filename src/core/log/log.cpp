/*
 * Routes log text into Qt's categorized logging. A write looks up the category for its LogName,
 * decodes the UTF-8 text and streams it at info or warning level, while the two debug functions go
 * straight to the general category. Errors held in an exception_ptr become text through
 * describeError before they are appended.
 */
#include "core/log/log.h"

#include "core/errors/app_exception.h"

#include <QLoggingCategory>

namespace varnelo {
namespace {

// Each macro defines a function returning a category that lives as long as the program, so
// logCategory can hand out references to them.
Q_LOGGING_CATEGORY(lcApp, "Varnelo")
Q_LOGGING_CATEGORY(lcFundApiService, "FundApiService")
Q_LOGGING_CATEGORY(lcFundDetailPage, "FundDetailPage")
Q_LOGGING_CATEGORY(lcFundHistoryPageScreen, "FundHistoryPageScreen")
Q_LOGGING_CATEGORY(lcLocalCacheService, "LocalCacheService")
Q_LOGGING_CATEGORY(lcLocalStatePersistenceCoordinator, "LocalStatePersistenceCoordinator")
Q_LOGGING_CATEGORY(lcAppUpdateController, "AppUpdateController")
Q_LOGGING_CATEGORY(lcVarneloBootstrap, "VarneloBootstrap")

QString _text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

const QLoggingCategory& logCategory(LogName name) {
    switch (name) {
    case LogName::fundApiService:
        return lcFundApiService();
    case LogName::fundDetailPage:
        return lcFundDetailPage();
    case LogName::fundHistoryPageScreen:
        return lcFundHistoryPageScreen();
    case LogName::localCacheService:
        return lcLocalCacheService();
    case LogName::localStatePersistenceCoordinator:
        return lcLocalStatePersistenceCoordinator();
    case LogName::appUpdateController:
        return lcAppUpdateController();
    case LogName::varneloBootstrap:
        return lcVarneloBootstrap();
    // Leaving the switch here instead of using a default label lets the compiler warn when a new
    // LogName has no case.
    case LogName::app:
        break;
    }
    return lcApp();
}

void logInfo(LogName name, std::string_view message) {
    // noquote keeps Qt from wrapping the text in quotes and escaping it. The streamed expression
    // is evaluated only when the category is enabled, so a silenced message is not converted.
    qCInfo(logCategory(name)).noquote() << _text(message);
}

void logWarning(LogName name, std::string_view message) {
    qCWarning(logCategory(name)).noquote() << _text(message);
}

void logFailure(LogName name, std::string_view message, const std::exception_ptr& error) {
    if (error) {
        qCWarning(logCategory(name)).noquote()
            << _text(message) + QStringLiteral(": ") + QString::fromStdString(describeError(error));
    } else {
        qCWarning(logCategory(name)).noquote() << _text(message);
    }
}

void debugPrint(std::string_view line) {
    qCDebug(lcApp()).noquote() << _text(line);
}

void debugPrintFailure(std::string_view description, const std::exception_ptr& error) {
    qCDebug(lcApp()).noquote() << _text(description) + QStringLiteral(": ") +
                                      QString::fromStdString(describeError(error));
}

} // namespace varnelo
