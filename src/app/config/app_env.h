#pragma once

#include "data/services/market/fund_data_hosts.h"

#include <QString>

namespace varnelo {

// The build-time settings, untrimmed, as compiled in (or as a test put in their place).
struct AppEnvSettings {
    QString supabaseUrl;
    QString supabaseAnonKey;
    QString supabaseAnonToken;
    QString supabasePublishableKey1;
    QString supabasePublishableKey2;
    QString webApiBaseUrl;
    QString webOcrBaseUrl;
    QString releaseManifestBaseUrl;
    QString eastmoneyFundBaseUrl;
    QString eastmoneyF10ApiBaseUrl;
    QString eastmoneyArchiveBaseUrl;
    QString eastmoneySearchBaseUrl;
    QString tiantianBaseUrl;
    QString sinaBaseUrl;
    QString tonghuashunApiBaseUrl;
    QString tonghuashunSiteBaseUrl;

    // The values this build was configured with.
    static const AppEnvSettings& compiledIn();
};

// Addresses and keys fixed when the application is built. Getters are side-effect free and trim.
class AppEnv {
public:
    static QString supabaseUrl();
    // The anonymous-key setting; a publishable key of the project is replaced by the anonymous token.
    static QString supabaseAnonKey();
    static bool hasSupabaseConfig();
    static QString webOcrBaseUrl();
    // Falls back to the OCR base URL when empty.
    static QString webApiBaseUrl();
    static QString releaseManifestBaseUrl();

    // Public fund-data hosts, without a trailing "/".
    static QString eastmoneyFundBaseUrl();
    static QString eastmoneyF10ApiBaseUrl();
    static QString eastmoneyArchiveBaseUrl();
    static QString eastmoneySearchBaseUrl();
    static QString tiantianBaseUrl();
    static QString sinaBaseUrl();
    static QString tonghuashunApiBaseUrl();
    static QString tonghuashunSiteBaseUrl();
    // The web API and every public host above, as the fund data service takes them.
    static FundDataHosts fundDataHosts();

    static const AppEnvSettings& current();

    // Puts other settings in place of the compiled-in ones for its lifetime (tests and fakes).
    class ScopedOverride {
    public:
        explicit ScopedOverride(AppEnvSettings settings);
        ~ScopedOverride();
        ScopedOverride(const ScopedOverride&) = delete;
        ScopedOverride& operator=(const ScopedOverride&) = delete;

    private:
        const AppEnvSettings* previous_;
        AppEnvSettings settings_;
    };
};

// The anonymous-key rule on its own: a setting equal to either publishable key yields the token.
QString resolveSupabaseAnonKey(const QString& setting, const QString& anonToken,
                               const QString& publishableKey1, const QString& publishableKey2);

} // namespace varnelo
