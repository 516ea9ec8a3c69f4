/*
 * Serves the build's addresses and keys from one settings object, cleaning the values on each
 * read. Getters go through current(), which picks the compiled-in settings or the innermost live
 * override, so a swap shows at the next call. fundDataHosts() copies the cleaned values, and such
 * a copy does not follow later swaps.
 */
#include "app/config/app_env.h"
#include "core/text/plain_text.h"

namespace varnelo {
namespace {

// Null means no override; otherwise it points into a live ScopedOverride, which owns the settings.
const AppEnvSettings* g_override = nullptr;

QString _host(const QString& value) {
    return withoutTrailingSlash(value);
}

} // namespace

QString resolveSupabaseAnonKey(const QString& setting, const QString& anonToken,
                               const QString& publishableKey1, const QString& publishableKey2) {
    // Blank settings yield an empty key, even when a token is present.
    const QString key = setting.trimmed();
    if (key.isEmpty()) {
        return {};
    }
    const QString pk1 = publishableKey1.trimmed();
    const QString pk2 = publishableKey2.trimmed();
    // With publishable key "pk1" and token "tok", a setting of " pk1 " yields "tok", while "other"
    // yields "other". A match with a blank token yields an empty key, so hasSupabaseConfig() turns
    // false.
    if ((!pk1.isEmpty() && key == pk1) || (!pk2.isEmpty() && key == pk2)) {
        return anonToken.trimmed();
    }
    return key;
}

const AppEnvSettings& AppEnv::current() {
    return g_override ? *g_override : AppEnvSettings::compiledIn();
}

QString AppEnv::supabaseUrl() {
    return current().supabaseUrl.trimmed();
}

QString AppEnv::supabaseAnonKey() {
    const auto& s = current();
    return resolveSupabaseAnonKey(s.supabaseAnonKey, s.supabaseAnonToken, s.supabasePublishableKey1,
                                  s.supabasePublishableKey2);
}

bool AppEnv::hasSupabaseConfig() {
    return !supabaseUrl().isEmpty() && !supabaseAnonKey().isEmpty();
}

QString AppEnv::webOcrBaseUrl() {
    return current().webOcrBaseUrl.trimmed();
}

QString AppEnv::webApiBaseUrl() {
    const QString api = current().webApiBaseUrl.trimmed();
    return api.isEmpty() ? webOcrBaseUrl() : api;
}

QString AppEnv::releaseManifestBaseUrl() {
    return current().releaseManifestBaseUrl.trimmed();
}
QString AppEnv::eastmoneyFundBaseUrl() {
    return _host(current().eastmoneyFundBaseUrl);
}
QString AppEnv::eastmoneyF10ApiBaseUrl() {
    return _host(current().eastmoneyF10ApiBaseUrl);
}
QString AppEnv::eastmoneyArchiveBaseUrl() {
    return _host(current().eastmoneyArchiveBaseUrl);
}
QString AppEnv::eastmoneySearchBaseUrl() {
    return _host(current().eastmoneySearchBaseUrl);
}
QString AppEnv::tiantianBaseUrl() {
    return _host(current().tiantianBaseUrl);
}
QString AppEnv::sinaBaseUrl() {
    return _host(current().sinaBaseUrl);
}
QString AppEnv::tonghuashunApiBaseUrl() {
    return _host(current().tonghuashunApiBaseUrl);
}
QString AppEnv::tonghuashunSiteBaseUrl() {
    return _host(current().tonghuashunSiteBaseUrl);
}

FundDataHosts AppEnv::fundDataHosts() {
    return FundDataHosts{
        .webApiBaseUrl = webApiBaseUrl(),
        .eastmoneyFundBaseUrl = eastmoneyFundBaseUrl(),
        .eastmoneyF10ApiBaseUrl = eastmoneyF10ApiBaseUrl(),
        .eastmoneyArchiveBaseUrl = eastmoneyArchiveBaseUrl(),
        .eastmoneySearchBaseUrl = eastmoneySearchBaseUrl(),
        .tiantianBaseUrl = tiantianBaseUrl(),
        .sinaBaseUrl = sinaBaseUrl(),
        .tonghuashunApiBaseUrl = tonghuashunApiBaseUrl(),
        .tonghuashunSiteBaseUrl = tonghuashunSiteBaseUrl(),
    };
}

// Saving the previous pointer lets overrides nest. They must end in reverse order of creation, or
// the pointer is left on settings already destroyed.
AppEnv::ScopedOverride::ScopedOverride(AppEnvSettings settings)
    : previous_(g_override)
    , settings_(std::move(settings)) {
    // Points at this object's own member, so references from current() must not be kept past its
    // lifetime.
    g_override = &settings_;
}

AppEnv::ScopedOverride::~ScopedOverride() {
    g_override = previous_;
}

} // namespace varnelo
