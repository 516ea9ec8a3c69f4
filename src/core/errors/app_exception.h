#pragma once

#include <QString>

#include <exception>
#include <stdexcept>
#include <string>

namespace varnelo {

// The one failure type of the system: its message is a ready Chinese text a screen can show as it is.
class AppException : public std::runtime_error {
public:
    explicit AppException(const char* message)
        : std::runtime_error(message) {}
    explicit AppException(const std::string& message)
        : std::runtime_error(message) {}
    explicit AppException(const QString& message)
        : std::runtime_error(message.toStdString()) {}

    QString message() const { return QString::fromUtf8(what()); }

    // The failure written out in full for classifiers and logs (the reply's codes and the server's
    // own words, where there are any); never a token, a password or a request body.
    virtual std::string detailText() const { return what(); }
};

// A step ended because its cancel token was cancelled; `reason` is the token's reason text.
class CancelledException : public AppException {
public:
    explicit CancelledException(std::string reason, const std::string& message = "操作已取消")
        : AppException(message)
        , reason_(std::move(reason)) {}

    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

// An argument an operation does not accept. The message is the ready text a screen shows;
// detailText() adds the argument's name and the value given.
class InvalidArgumentException : public AppException {
public:
    InvalidArgumentException(std::string name, std::string value, const std::string& message)
        : AppException(message)
        , name_(std::move(name))
        , value_(std::move(value)) {}

    const std::string& name() const { return name_; }
    const std::string& value() const { return value_; }
    std::string detailText() const override {
        return "Invalid argument (" + name_ + "): " + what() + ": \"" + value_ + "\"";
    }

private:
    std::string name_;
    std::string value_;
};

// The message of any failure: AppException's text, another exception's what(), or a generic text.
std::string describeError(const std::exception_ptr& error);

// The full text of any failure: AppException's detailText(), another exception's what(), or a
// generic text.
std::string errorFullText(const std::exception_ptr& error);

} // namespace varnelo
