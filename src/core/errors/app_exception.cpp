/*
 * Turns a captured exception into text by rethrowing it, so that the catch clauses can tell its
 * type.
 */
#include "core/errors/app_exception.h"

namespace varnelo {

std::string describeError(const std::exception_ptr& error) {
    // std::rethrow_exception must not be given null.
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "未知错误";
    }
}

std::string errorFullText(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    try {
        // Comes before its base std::exception, whose clause would otherwise take it and lose
        // detailText().
        std::rethrow_exception(error);
    } catch (const AppException& e) {
        return e.detailText();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "未知错误";
    }
}

} // namespace varnelo
