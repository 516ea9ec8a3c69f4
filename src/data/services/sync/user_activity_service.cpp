/*
 * Sends one activity report for the signed-in user and turns each outcome into true or false, so a
 * failed report never raises an error in the caller.
 */
#include "data/services/sync/user_activity_service.h"

#include "core/supabase/supabase_client.h"
#include "core/text/unicode_text.h"
#include "data/services/sync/supabase_auth_service.h"

namespace varnelo {

QCoro::Task<bool> UserActivityService::record(std::string appVersion) {
    try {
        SupabaseClient* client = SupabaseClient::shared();
        if (!client || !client->auth().currentSession()) {
            co_return false;
        }
        const std::string version(trimText(appVersion));
        // A blank version is sent as JSON null, not as an empty string.
        const Json params{{"p_platform", "windows_app"},
                          {"p_app_version", version.empty() ? Json() : Json(version)}};
        QCoro::Task<Json> call = client->rpc("record_my_activity", params, SupabaseAuthService::kCallTimeout);
        co_await std::move(call);
        co_return true;
    } catch (...) {
        co_return false;
    }
}

} // namespace varnelo
