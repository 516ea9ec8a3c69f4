#pragma once

#include <exception>
#include <string_view>

class QLoggingCategory;

namespace varnelo {

// The log names of the system; each is a Qt logging category of the same name.
enum class LogName {
    app,
    fundApiService,
    fundDetailPage,
    fundHistoryPageScreen,
    localCacheService,
    localStatePersistenceCoordinator,
    appUpdateController,
    varneloBootstrap,
};

const QLoggingCategory& logCategory(LogName name);

void logInfo(LogName name, std::string_view message);
void logWarning(LogName name, std::string_view message);
// A failure: the message, then ": " and the error's text when there is one.
void logFailure(LogName name, std::string_view message, const std::exception_ptr& error = nullptr);

// A debug line written as it is.
void debugPrint(std::string_view line);

// The one debug line of background tasks: a Chinese description, ": " and the error.
void debugPrintFailure(std::string_view description, const std::exception_ptr& error);

} // namespace varnelo
