/*
 * Checks how the app's settings resolve: which Supabase key is used, when the backend counts as
 * configured, and how base URLs are trimmed and fall back. Apart from the key rule, a plain
 * function, the tests install settings through a scoped override and read them back through the
 * static getters, so each override must end before the next case installs its own.
 */
#include "app/config/app_env.h"

#include <gtest/gtest.h>

using varnelo::AppEnv;
using varnelo::AppEnvSettings;

namespace {
const QString kToken = QStringLiteral("eyJ.token.part");
const QString kPk1 = QStringLiteral("sb_publishable_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const QString kPk2 = QStringLiteral("sb_publishable_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
} // namespace

// A setting that equals either publishable key after trimming is replaced by the token: two
// spaces, kPk2 and a space give kToken. Another key is returned as it is, and a blank one becomes
// empty.
TEST(AppEnv, AnonKeyRule) {
    struct Case {
        QString setting;
        QString expected;
    };
    const Case cases[] = {
        {kPk1, kToken},
        {QStringLiteral("  ") + kPk2 + QStringLiteral(" "), kToken},
        {QStringLiteral("custom-key"), QStringLiteral("custom-key")},
        {QStringLiteral("   "), QString()},
        {QString(), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.toStdString());
        EXPECT_EQ(varnelo::resolveSupabaseAnonKey(c.setting, kToken, kPk1, kPk2), c.expected);
    }
}

TEST(AppEnv, BackendNeedsBothSettings) {
    struct Case {
        QString url;
        QString key;
        bool configured;
    };
    const Case cases[] = {
        {QString(), QString(), false},
        {QStringLiteral("https://x.supabase.co"), QString(), false},
        {QString(), QStringLiteral("key"), false},
        {QStringLiteral("   "), QStringLiteral("key"), false},
        {QStringLiteral(" https://x.supabase.co "), QStringLiteral("key"), true},
    };
    for (const auto& c : cases) {
        AppEnvSettings settings;
        settings.supabaseUrl = c.url;
        settings.supabaseAnonKey = c.key;
        // Lives for one pass of the loop, so no row sees the settings of the row before.
        AppEnv::ScopedOverride override(settings);
        EXPECT_EQ(AppEnv::hasSupabaseConfig(), c.configured);
        // The URL comes back trimmed even when the backend is not configured: three spaces read as
        // empty.
        EXPECT_EQ(AppEnv::supabaseUrl(), c.url.trimmed());
    }
}

TEST(AppEnv, WebApiFallsBackToOcrBase) {
    AppEnvSettings settings;
    settings.webOcrBaseUrl = QStringLiteral(" https://ocr.example ");
    {
        AppEnv::ScopedOverride override(settings);
        EXPECT_EQ(AppEnv::webApiBaseUrl(), QStringLiteral("https://ocr.example"));
    }
    // The OCR base stays set, so the next check shows that the web API's own URL wins when both
    // are present.
    settings.webApiBaseUrl = QStringLiteral("https://api.example");
    {
        AppEnv::ScopedOverride override(settings);
        EXPECT_EQ(AppEnv::webApiBaseUrl(), QStringLiteral("https://api.example"));
    }
    // With neither URL set there is nothing to fall back to, and the result is empty.
    AppEnv::ScopedOverride empty{AppEnvSettings{}};
    EXPECT_EQ(AppEnv::webApiBaseUrl(), QString());
}

TEST(AppEnv, FundDataHostsDefaultToPublicHttps) {
    // Reads the compiled-in settings directly, with no override, so this check depends on the
    // values of the build under test.
    EXPECT_TRUE(AppEnvSettings::compiledIn().eastmoneyFundBaseUrl.startsWith(QStringLiteral("https://")));
    AppEnvSettings settings;
    settings.eastmoneyFundBaseUrl = QStringLiteral("http://127.0.0.1:5000/");
    AppEnv::ScopedOverride override(settings);
    EXPECT_EQ(AppEnv::eastmoneyFundBaseUrl(), QStringLiteral("http://127.0.0.1:5000"));
}
