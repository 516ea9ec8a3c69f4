/*
 * Gives a failure of the authentication, database or functions service its two texts. The Chinese
 * sentence goes to the SupabaseException base when the object is built; the English detail line is
 * put together from the stored fields each time detailText() is called. Authentication errors pass
 * through a table of known codes first, while the other classes use a constant sentence or put the
 * status or code into one. Text arguments are taken by value and moved into the members, which
 * happens after the base class has read them.
 */
#include "core/supabase/supabase_errors.h"

#include <map>

namespace varnelo {
namespace {

// The code decides and the status shows only in the fallback: "otp_expired" gives its own sentence
// under whatever status, while an unlisted or empty code with status 500 gives the general
// sentence with "HTTP 500".
std::string _authMessage(int status, const std::string& code) {
    // Built on the first call and only read after that.
    static const std::map<std::string, std::string> byCode = {
        {"otp_expired", "验证码已过期或无效，请重新获取验证码"},
        {"otp_disabled", "该邮箱尚未注册"},
        {"over_email_send_rate_limit", "验证码发送过于频繁，请稍后再试"},
        {"over_request_rate_limit", "请求过于频繁，请稍后再试"},
        {"validation_failed", "提交的登录信息格式不正确"},
        {"refresh_token_not_found", "登录已过期，请重新登录"},
        {"refresh_token_already_used", "登录已过期，请重新登录"},
        {"session_not_found", "登录已过期，请重新登录"},
        {"session_expired", "登录已过期，请重新登录"},
        {"bad_jwt", "登录状态已失效，请重新登录"},
        {"no_authorization", "登录状态已失效，请重新登录"},
    };
    const auto found = byCode.find(code);
    if (found != byCode.end()) {
        return found->second;
    }
    return "登录服务返回错误（HTTP " + std::to_string(status) + "）";
}

// An absent value becomes the word null and an empty one leaves nothing after its label, so the
// two stay distinguishable in the detail text.
std::string _optionalText(const std::optional<std::string>& value) {
    return value ? *value : std::string("null");
}

} // namespace

// The base class is initialised before the members, so _authMessage still sees the whole code; it
// is moved away only afterwards.
AuthApiException::AuthApiException(int status, std::string code, std::string serverMessage)
    : SupabaseException(_authMessage(status, code))
    , status_(status)
    , code_(std::move(code))
    , serverMessage_(std::move(serverMessage)) {}

std::string AuthApiException::detailText() const {
    return "AuthApiException(message: " + serverMessage_ + ", statusCode: " + std::to_string(status_) +
           ", code: " + code_ + ")";
}

AuthRetryableFetchException::AuthRetryableFetchException(int status)
    : SupabaseException("无法连接登录服务，请检查网络后重试")
    , status_(status) {}

std::string AuthRetryableFetchException::detailText() const {
    return "AuthRetryableFetchException(message: network request failed, statusCode: " +
           std::to_string(status_) + ")";
}

AuthSessionMissingException::AuthSessionMissingException()
    : SupabaseException("登录状态已失效，请重新登录") {}

// The 400 is part of the constant text, since this class stores no status.
std::string AuthSessionMissingException::detailText() const {
    return "AuthSessionMissingException(message: Auth session missing!, statusCode: 400)";
}

AuthInvalidTokenException::AuthInvalidTokenException()
    : SupabaseException("登录凭据无效，请重新登录") {}

// The name written here differs from the class name, so code that matches on the text has to look
// for the written one.
std::string AuthInvalidTokenException::detailText() const {
    return "AuthInvalidTokenResponseException(message: Invalid JWT)";
}

AuthUnknownException::AuthUnknownException(std::exception_ptr original, int status)
    : SupabaseException("登录服务返回了无法识别的响应")
    , original_(std::move(original))
    , status_(status) {}

std::string AuthUnknownException::detailText() const {
    std::string text =
        "AuthUnknownException(message: unexpected reply, statusCode: " + std::to_string(status_);
    // Without an underlying failure this part is left out and the text ends after the status code.
    if (original_) {
        text += ", originalError: " + errorFullText(original_);
    }
    return text + ")";
}

// The sentence shows the code when there is one and the status otherwise: an empty code with
// status 404 shows "HTTP 404".
PostgrestException::PostgrestException(int status, std::string code, std::string serverMessage,
                                       std::optional<std::string> details, std::optional<std::string> hint)
    : SupabaseException("云端数据请求失败（" + (code.empty() ? "HTTP " + std::to_string(status) : code) +
                        "）")
    , status_(status)
    , code_(std::move(code))
    , serverMessage_(std::move(serverMessage))
    , details_(std::move(details))
    , hint_(std::move(hint)) {}

// Both conditions must hold: a 401 with another code, or one of these codes under another status,
// gives false.
bool PostgrestException::isJwtError() const {
    return status_ == 401 && (code_ == "PGRST301" || code_ == "PGRST303");
}

std::string PostgrestException::detailText() const {
    return "PostgrestException(message: " + serverMessage_ + ", code: " + code_ +
           ", details: " + _optionalText(details_) + ", hint: " + _optionalText(hint_) + ")";
}

FunctionsHttpException::FunctionsHttpException(int status, std::string bodyText)
    : SupabaseException("云端函数调用失败（HTTP " + std::to_string(status) + "）")
    , status_(status)
    , bodyText_(std::move(bodyText)) {}

std::string FunctionsHttpException::detailText() const {
    return "FunctionException(status: " + std::to_string(status_) + ", details: " + bodyText_ + ")";
}

FunctionsRelayException::FunctionsRelayException(int status)
    : SupabaseException("云端函数暂时不可用，请稍后重试")
    , status_(status) {}

std::string FunctionsRelayException::detailText() const {
    return "FunctionsRelayError(status: " + std::to_string(status_) + ", relay error)";
}

FunctionsFetchException::FunctionsFetchException()
    : SupabaseException("无法连接云端函数服务，请检查网络后重试") {}

std::string FunctionsFetchException::detailText() const {
    return "FunctionsFetchError(message: Failed to send a request to the Edge Function, network failure)";
}

} // namespace varnelo
