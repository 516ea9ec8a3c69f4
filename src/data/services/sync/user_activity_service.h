#pragma once

#include <QCoro/QCoroTask>

#include <string>

namespace varnelo {

// Reports that the signed-in user is active (the root view calls it every minute in the foreground).
class UserActivityService {
public:
    // True when the report went through; false without a session and on any failure. Never fails.
    QCoro::Task<bool> record(std::string appVersion);
};

} // namespace varnelo
