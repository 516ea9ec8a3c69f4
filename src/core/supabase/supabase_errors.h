#pragma once

#include "core/errors/app_exception.h"

#include <exception>
#include <optional>
#include <string>

namespace varnelo {

// Failures of the hosted backend's client. what() is a fixed Chinese text for screens;
// detailText() writes the failure out with the reply's status and codes and the server's own
// words, in the form callers match on ("statusCode: 403", "code: otp_expired", "status: 429").
// Neither ever holds a token, a password, a one-time code, a request body or a header.
class SupabaseException : public AppException {
public:
    using AppException::AppException;
};

// An error reply of the authentication API: its HTTP status and error code ("otp_expired").
class AuthApiException : public SupabaseException {
public:
    AuthApiException(int status, std::string code, std::string serverMessage);

    int status() const { return status_; }
    const std::string& code() const { return code_; }
    const std::string& serverMessage() const { return serverMessage_; }
    std::string detailText() const override;

private:
    int status_;
    std::string code_;
    std::string serverMessage_;
};

// The authentication API could not be reached, or answered 502-504: worth retrying.
class AuthRetryableFetchException : public SupabaseException {
public:
    // `status` 0: no reply at all.
    explicit AuthRetryableFetchException(int status = 0);

    int status() const { return status_; }
    std::string detailText() const override;

private:
    int status_;
};

// An operation that needs a session found none.
class AuthSessionMissingException : public SupabaseException {
public:
    AuthSessionMissingException();
    std::string detailText() const override;
};

// A token handed to the client cannot be read as one.
class AuthInvalidTokenException : public SupabaseException {
public:
    AuthInvalidTokenException();
    std::string detailText() const override;
};

// A reply of the authentication API that makes no sense (a body that is not the expected JSON),
// or another failure while handling one; `original` is the underlying failure, if any.
class AuthUnknownException : public SupabaseException {
public:
    explicit AuthUnknownException(std::exception_ptr original = nullptr, int status = 0);

    const std::exception_ptr& original() const { return original_; }
    int status() const { return status_; }
    std::string detailText() const override;

private:
    std::exception_ptr original_;
    int status_;
};

// An error reply of the database API (remote procedures and table reads).
class PostgrestException : public SupabaseException {
public:
    PostgrestException(int status, std::string code, std::string serverMessage,
                       std::optional<std::string> details = std::nullopt,
                       std::optional<std::string> hint = std::nullopt);

    int status() const { return status_; }
    const std::string& code() const { return code_; }
    const std::string& serverMessage() const { return serverMessage_; }
    const std::optional<std::string>& details() const { return details_; }
    const std::optional<std::string>& hint() const { return hint_; }
    // The JWT was refused (expired or unreadable): worth one refresh and one more try.
    bool isJwtError() const;
    std::string detailText() const override;

private:
    int status_;
    std::string code_;
    std::string serverMessage_;
    std::optional<std::string> details_;
    std::optional<std::string> hint_;
};

// A server function answered outside 200-299; its reply body stays readable.
class FunctionsHttpException : public SupabaseException {
public:
    FunctionsHttpException(int status, std::string bodyText);

    int status() const { return status_; }
    // The reply body as sent (JSON text as a rule).
    const std::string& bodyText() const { return bodyText_; }
    std::string detailText() const override;

private:
    int status_;
    std::string bodyText_;
};

// The functions gateway failed before the function ran ("x-relay-error").
class FunctionsRelayException : public SupabaseException {
public:
    explicit FunctionsRelayException(int status);

    int status() const { return status_; }
    std::string detailText() const override;

private:
    int status_;
};

// A server function could not be reached at all.
class FunctionsFetchException : public SupabaseException {
public:
    FunctionsFetchException();
    std::string detailText() const override;
};

} // namespace varnelo
