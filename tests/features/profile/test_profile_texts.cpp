// The profile page's rules without state: how failures are worded, the form bounds, the status
// times and the settings labels.

#include "core/errors/app_exception.h"
#include "data/services/sync/user_config_sync_service.h"
#include "features/profile/profile_texts.h"
#include "support/china_instant.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace varnelo::testing {
namespace {

// A failure of our own with a message and a separate full text (as the backend client's are).
class DetailedProfileFailure : public AppException {
public:
    // The base message and the detail are kept apart so a test can tell which one was used: the
    // rules are matched against the detail, while the message is shown when no rule applies.
    DetailedProfileFailure(std::string message, std::string detail)
        : AppException(message)
        , detail_(std::move(detail)) {}
    std::string detailText() const override { return detail_; }

private:
    std::string detail_;
};

// The default message is the text expected of the rows that match no rule, so those rows show the
// matching fell through to the message.
std::exception_ptr profileFailure(const std::string& detail, const std::string& message = "后端请求失败") {
    return std::make_exception_ptr(DetailedProfileFailure(message, detail));
}

struct LoginErrorRow {
    const char* detail;
    const char* expected;
};

// Some details come close to several rules, so the order and exact wording matter. "Token has
// expired or is invalid" is reported as an expired code, and "invalid login credentials" as a
// wrong code, unlike "Invalid Credentials", which is a wrong password. The 45 seconds are read out
// of the detail; a limit without a number gets the general wording.
TEST(ProfileTexts, LoginErrorsFollowTheFirstMatchingRule) {
    // Differs from every expected text in the table, so a row that wrongly ends in the fallback is
    // noticed.
    const QString fallback = QStringLiteral("兜底文字");
    const LoginErrorRow rows[] = {
        {"登录安全校验暂时不可用 (captcha)", "登录安全校验暂时不可用，请稍后重试"},
        {"用户名或密码错误", "用户名、邮箱或密码错误，请改用邮箱验证码重试"},
        {"error: Invalid Credentials", "用户名、邮箱或密码错误，请改用邮箱验证码重试"},
        {"登录尝试过于频繁", "登录尝试过于频繁，请稍后再试"},
        {"function reply status: 429", "登录尝试过于频繁，请稍后再试"},
        {"code LOGIN_DISABLED", "当前已暂停用户登录，请稍后再试"},
        {"Login Disabled by admin", "当前已暂停用户登录，请稍后再试"},
        {"REGISTRATION_DISABLED", "当前未开放新用户注册，已有账号仍可登录"},
        {"Registration Disabled", "当前未开放新用户注册，已有账号仍可登录"},
        {"Signups Not Allowed for otp", "邮箱验证码服务暂时不可用，请稍后重试"},
        {"SIGNUP IS DISABLED", "邮箱验证码服务暂时不可用，请稍后重试"},
        {"error_code: OTP_DISABLED", "邮箱验证码服务暂时不可用，请稍后重试"},
        {"invalid email format", "请输入正确的邮箱地址"},
        {"validation_failed", "请输入正确的邮箱地址"},
        {"statusCode: 422", "请输入正确的邮箱地址"},
        {"Invalid API key", "登录配置异常，请重新构建后再试"},
        {"statusCode: 401", "登录配置异常，请重新构建后再试"},
        {"otp_expired", "验证码已过期或无效，请重新获取验证码"},
        {"Token has expired or is invalid", "验证码已过期或无效，请重新获取验证码"},
        {"statusCode: 403", "验证码已过期或无效，请重新获取验证码"},
        {"invalid login credentials", "验证码错误，请重新输入"},
        {"the otp given is invalid", "验证码错误，请重新输入"},
        {"over_email_send_rate_limit: For security purposes, you can only request this after 45 seconds.",
         "请求过于频繁，请 45 秒后再试"},
        {"email rate limit exceeded", "请求过于频繁，请稍后再试"},
        {"network unreachable", "网络错误，请检查网络连接"},
        {"TypeError: Failed to fetch", "网络错误，请检查网络连接"},
        // The rules on the exact text are case-sensitive.
        {"INVALID API KEY", "后端请求失败"},
        {"Network down", "后端请求失败"},
        {"OTP_EXPIRED", "后端请求失败"},
    };
    for (const LoginErrorRow& row : rows) {
        EXPECT_EQ(formatLoginError(profileFailure(row.detail), fallback), QString::fromUtf8(row.expected))
            << row.detail;
    }
}

TEST(ProfileTexts, LoginErrorOfAnUnknownOrForeignFailure) {
    const QString fallback = QStringLiteral("兜底文字");
    // Our own failure: its message as it stands.
    EXPECT_EQ(formatLoginError(std::make_exception_ptr(AppException("密码必须为 8 至 128 位")), fallback),
              QStringLiteral("密码必须为 8 至 128 位"));
    // A message of blanks counts as no message, so the caller's fallback is used.
    EXPECT_EQ(formatLoginError(profileFailure("something else", " "), fallback), fallback);
    // A foreign failure's text may carry an address with its key: never shown, never classified.
    const auto foreign =
        std::make_exception_ptr(std::runtime_error("GET https://x.supabase.co/auth?apikey=secret network"));
    // The text contains "network", which would match the network rule if it were examined. Getting
    // the fallback shows that the type of the failure is checked before its text.
    EXPECT_EQ(formatLoginError(foreign, fallback), fallback);
    // A null pointer means there is no failure to inspect, and it must not be rethrown.
    EXPECT_EQ(formatLoginError(nullptr, fallback), fallback);
}

// The app's own exceptions show their message unchanged, while a foreign one is replaced by a
// fixed sentence, because its text may hold a full request address.
TEST(ProfileTexts, SyncErrors) {
    EXPECT_EQ(formatSyncError(std::make_exception_ptr(CloudSessionException("云端会话不可用"))),
              QStringLiteral("云端会话不可用"));
    EXPECT_EQ(formatSyncError(std::make_exception_ptr(AppException("本地保存失败"))),
              QStringLiteral("本地保存失败"));
    EXPECT_EQ(formatSyncError(std::make_exception_ptr(std::runtime_error("https://host/?token=abc"))),
              QStringLiteral("同步失败，请稍后重试"));
}

TEST(ProfileTexts, FormBounds) {
    // Each text is tried against both rules. A username here has 6 to 32 characters: five fail,
    // six pass, 32 pass and 33 fail. An uppercase letter or a hyphen rules it out, although
    // uppercase is fine in an email. An email needs a dot after the @ and no space.
    struct Row {
        QString text;
        bool email;
        bool username;
    };
    const Row rows[] = {
        {QStringLiteral("a@b.cn"), true, false},      {QStringLiteral("A@B.CN"), true, false},
        {QStringLiteral("a b@c.cn"), false, false},   {QStringLiteral("a@bcn"), false, false},
        {QStringLiteral("abc123"), false, true},      {QStringLiteral("abc12"), false, false},
        {QStringLiteral("abc-1234"), false, false},   {QStringLiteral("Abc1234"), false, false},
        {QString(32, QLatin1Char('a')), false, true}, {QString(33, QLatin1Char('a')), false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(isProfileEmail(row.text), row.email) << row.text.toStdString();
        EXPECT_EQ(isProfileUsername(row.text), row.username) << row.text.toStdString();
    }
    // Lengths count UTF-16 code units: a character outside the BMP counts twice.
    EXPECT_FALSE(isProfilePasswordLength(QString(7, QLatin1Char('x'))));
    // Together with the checks around it this fixes the range at 8 to 128, both ends included.
    EXPECT_TRUE(isProfilePasswordLength(QString(8, QLatin1Char('x'))));
    EXPECT_TRUE(isProfilePasswordLength(QString(128, QLatin1Char('x'))));
    EXPECT_FALSE(isProfilePasswordLength(QString(129, QLatin1Char('x'))));
    // Three letters plus three emoji of two units each make 9, which passes although there are
    // only six visible characters.
    EXPECT_TRUE(isProfilePasswordLength(QStringLiteral("abc") + QString::fromUtf8("😀😀😀")));
    // Spaces count in a password: 2 + 4 + 2 gives exactly 8, whereas trimming would leave 4 and
    // fail.
    EXPECT_TRUE(isProfilePasswordLength(QStringLiteral("  pass  ")));
    // A code, unlike a password, is trimmed first. The raw text has five characters, but the three
    // left are below the minimum of four.
    EXPECT_FALSE(isProfileCodeLength(QStringLiteral(" 123 ")));
    EXPECT_TRUE(isProfileCodeLength(QStringLiteral("1234")));
}

TEST(ProfileTexts, StatusTimesAreChinaWallTime) {
    EXPECT_EQ(formatProfileStatusTime(chinaInstant(2026, 2, 27, 9, 5), QStringLiteral("尚未同步")),
              QStringLiteral("2026-02-27 09:05"));
    // Half past midnight in China on 1 January is still 16:30 on 31 December in UTC, so formatting
    // in UTC would show the wrong day and year.
    EXPECT_EQ(formatProfileStatusTime(chinaInstant(2026, 1, 1, 0, 30), QStringLiteral("尚未同步")),
              QStringLiteral("2026-01-01 00:30"));
    // Without a time the caller's placeholder is returned as given, so each status can word its
    // own.
    EXPECT_EQ(formatProfileStatusTime(std::nullopt, QStringLiteral("尚未刷新")), QStringLiteral("尚未刷新"));
}

TEST(ProfileTexts, IntervalLabelsAndReminderTimes) {
    // The subtitle keeps one decimal place, while the option label below drops a zero one: 2.0
    // becomes "2.0" here and "2" there.
    EXPECT_EQ(refreshIntervalSubtitle(2.0), QStringLiteral("2.0 分钟"));
    EXPECT_EQ(refreshIntervalSubtitle(0.5), QStringLiteral("0.5 分钟"));
    EXPECT_EQ(refreshIntervalOptionLabel(2.0), QStringLiteral("2 分钟"));
    EXPECT_EQ(refreshIntervalOptionLabel(0.5), QStringLiteral("0.5 分钟"));
    EXPECT_EQ(reminderTimeParts(QStringLiteral("09:05")), std::make_pair(9, 5));
    // Each part falls back on its own, the hour to 14 and the minute to 30. Nothing readable gives
    // 14:30, while "18" keeps its hour and only borrows the minute.
    EXPECT_EQ(reminderTimeParts(QStringLiteral("xx:yy")), std::make_pair(14, 30));
    EXPECT_EQ(reminderTimeParts(QStringLiteral("18")), std::make_pair(18, 30));
    // Both parts are padded to two digits, so the result reads back through `reminderTimeParts` as
    // the same pair.
    EXPECT_EQ(reminderTimeText(9, 5), QStringLiteral("09:05"));
}

} // namespace
} // namespace varnelo::testing
