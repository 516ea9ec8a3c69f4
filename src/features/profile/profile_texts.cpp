/*
 * Checks what the user types into the account forms and turns failures, times and intervals into
 * display text. The two error formatters go through ordered rules and return at the first match,
 * so moving a rule can change the message. Both use _ownFailureMessage to tell an AppException,
 * whose message may be shown, from other exceptions, which get a general text. The functions keep
 * no state apart from compiled patterns.
 */
#include "features/profile/profile_texts.h"

#include "core/errors/app_exception.h"
#include "data/services/sync/cloud_auth_error.h"
#include "data/services/sync/user_config_sync_service.h"
#include "shared/china_time.h"

#include <QRegularExpression>
#include <QStringList>

#include <cmath>

namespace varnelo {

namespace {

// The static local is compiled on the first call and reused afterwards.
const QRegularExpression& _profileEmailPattern() {
    static const QRegularExpression pattern(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
    return pattern;
}

const QRegularExpression& _profileUsernamePattern() {
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9_]{6,32}$"));
    return pattern;
}

// The message of one of our own failures; none for anything else.
std::optional<QString> _ownFailureMessage(const std::exception_ptr& failure) {
    // Rethrowing a null exception_ptr is undefined, so an absent failure is answered first.
    if (!failure) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const AppException& error) {
        return error.message();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

bool isProfileEmail(const QString& text) {
    return _profileEmailPattern().match(text).hasMatch();
}

// Case is not folded here: "user_01" passes, "User_01" does not.
bool isProfileUsername(const QString& text) {
    return _profileUsernamePattern().match(text).hasMatch();
}

// Both limits are included. The text is not trimmed, so spaces count, and size counts UTF-16
// units.
bool isProfilePasswordLength(const QString& password) {
    return password.size() >= 8 && password.size() <= 128;
}

// Outer spaces do not count: " 1234 " passes with 4, " 12 " fails with 2.
bool isProfileCodeLength(const QString& code) {
    return code.trimmed().size() >= 4;
}

QString formatLoginError(const std::exception_ptr& failure, const QString& fallback) {
    const std::optional<QString> own = _ownFailureMessage(failure);
    // Only our own failures are read: their full text carries the codes and statuses the rules
    // look for and never an address, a token or a body.
    const QString text = own ? QString::fromStdString(errorFullText(failure)) : QString();
    // has compares the exact case, lowerHas the lowercased text, so a part given to lowerHas must
    // itself be lowercase.
    const QString lower = text.toLower();
    const auto has = [&text](const char* part) { return text.contains(QString::fromUtf8(part)); };
    const auto lowerHas = [&lower](const char* part) { return lower.contains(QString::fromUtf8(part)); };

    if (has("登录安全校验暂时不可用")) {
        return QStringLiteral("登录安全校验暂时不可用，请稍后重试");
    }
    if (has("用户名或密码错误") || lowerHas("invalid credentials")) {
        return QStringLiteral("用户名、邮箱或密码错误，请改用邮箱验证码重试");
    }
    if (has("登录尝试过于频繁") || has("status: 429")) {
        return QStringLiteral("登录尝试过于频繁，请稍后再试");
    }
    if (has("LOGIN_DISABLED") || lowerHas("login disabled")) {
        return QStringLiteral("当前已暂停用户登录，请稍后再试");
    }
    if (has("REGISTRATION_DISABLED") || lowerHas("registration disabled")) {
        return QStringLiteral("当前未开放新用户注册，已有账号仍可登录");
    }
    if (lowerHas("signups not allowed") || lowerHas("signup is disabled") || lowerHas("otp_disabled")) {
        return QStringLiteral("邮箱验证码服务暂时不可用，请稍后重试");
    }
    if (has("invalid email format") || has("validation_failed") || has("statusCode: 422")) {
        return QStringLiteral("请输入正确的邮箱地址");
    }
    if (has("Invalid API key") || has("statusCode: 401")) {
        return QStringLiteral("登录配置异常，请重新构建后再试");
    }
    // Has to stay ahead of the broader otp rule below: a text with both "otp" and "token is
    // invalid" should be reported as expired or invalid, not as mistyped.
    if (has("otp_expired") || has("Token has expired") || has("token is invalid") || has("statusCode: 403")) {
        return QStringLiteral("验证码已过期或无效，请重新获取验证码");
    }
    if (has("invalid login credentials") || has("invalid otp") || (has("otp") && has("invalid"))) {
        return QStringLiteral("验证码错误，请重新输入");
    }
    // Both spellings are needed, since the underscores in the second keep it from containing "rate
    // limit".
    if (has("rate limit") || has("over_email_send_rate_limit")) {
        static const QRegularExpression seconds(QStringLiteral("after\\s+(\\d+)\\s+seconds"),
                                                QRegularExpression::CaseInsensitiveOption);
        // "after 45 seconds" captures 45, which goes into the message; without a number the
        // general wording is used.
        const QRegularExpressionMatch match = seconds.match(text);
        if (match.hasMatch()) {
            return QStringLiteral("请求过于频繁，请 ") + match.captured(1) + QStringLiteral(" 秒后再试");
        }
        return QStringLiteral("请求过于频繁，请稍后再试");
    }
    if (has("network") || has("Failed to fetch")) {
        return QStringLiteral("网络错误，请检查网络连接");
    }
    // No rule matched, so our own message is shown as it stands. Other failures have an empty text
    // here and end at the fallback.
    if (own && !own->trimmed().isEmpty()) {
        return *own;
    }
    return fallback;
}

// Needs a real failure, as it is rethrown without a null check. A CloudSessionException gives its
// own message before any classification.
QString formatSyncError(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CloudSessionException& error) {
        return error.message();
    } catch (...) {
    }
    // Asked before the expired check, so a failure that fits both is shown as a connection problem
    // and does not send the user to sign in again.
    if (isRetryableCloudAuthError(failure)) {
        return QStringLiteral("云端连接暂时不可用，请检查网络后重试");
    }
    if (isCloudSessionExpiredError(failure)) {
        return QStringLiteral("云端登录会话已失效，请重新登录后再同步");
    }
    if (const std::optional<QString> own = _ownFailureMessage(failure); own && !own->trimmed().isEmpty()) {
        return *own;
    }
    return QStringLiteral("同步失败，请稍后重试");
}

// Converts to China time and pads with zeros, as in "2024-03-07 09:05"; a missing instant gives
// the caller's text.
QString formatProfileStatusTime(const std::optional<Instant>& instant, const QString& none) {
    if (!instant) {
        return none;
    }
    const ChinaWallTime time = toChinaTime(*instant);
    return QStringLiteral("%1-%2-%3 %4:%5")
        .arg(time.year(), 4, 10, QLatin1Char('0'))
        .arg(time.month(), 2, 10, QLatin1Char('0'))
        .arg(time.day(), 2, 10, QLatin1Char('0'))
        .arg(time.hour(), 2, 10, QLatin1Char('0'))
        .arg(time.minute(), 2, 10, QLatin1Char('0'));
}

QString refreshIntervalSubtitle(double minutes) {
    return QString::number(minutes, 'f', 1) + QStringLiteral(" 分钟");
}

// Values under 1 keep one decimal, so 0.5 is not rounded to a whole number, while 5 shows as "5"
// and not the "5.0" of the subtitle.
QString refreshIntervalOptionLabel(double minutes) {
    return QString::number(minutes, 'f', minutes < 1.0 ? 1 : 0) + QStringLiteral(" 分钟");
}

// Each half falls back by itself: "8:xx" gives 8 and 30, "abc" gives 14 and 30. Ranges are not
// checked, so "25:99" comes back as 25 and 99 and the caller has to clamp.
std::pair<int, int> reminderTimeParts(const QString& time) {
    const QStringList parts = time.split(QLatin1Char(':'));
    bool hourOk = false;
    int hour = parts.value(0).toInt(&hourOk);
    if (!hourOk) {
        hour = 14;
    }
    bool minuteOk = false;
    // A missing minute part takes 30 directly; the test below handles a part that is there but is
    // not a number.
    int minute = parts.size() >= 2 ? parts.at(1).toInt(&minuteOk) : 30;
    if (parts.size() >= 2 && !minuteOk) {
        minute = 30;
    }
    return {hour, minute};
}

// Pads both numbers to two digits, so 9 and 5 become "09:05".
QString reminderTimeText(int hour, int minute) {
    return QStringLiteral("%1:%2").arg(hour, 2, 10, QLatin1Char('0')).arg(minute, 2, 10, QLatin1Char('0'));
}

} // namespace varnelo
