#include "app/state/varnelo_controller.h"

#include "core/json/json.h"
#include "core/json/json_text.h"

namespace varnelo {

bool VarneloController::hasMeaningfulBusinessPayload(const Json& document) {
    const auto nonEmptyList = [&document](std::string_view key) {
        const Json& value = jsonField(document, key);
        return value.is_array() && !value.empty();
    };
    const auto nonEmptyMap = [&document](std::string_view key) {
        const Json& value = jsonField(document, key);
        return value.is_object() && !value.empty();
    };
    for (const char* key : {"funds", "watchCodes", "groups", "tags", "dcaPlans", "dcaExecutions"}) {
        if (nonEmptyList(key)) {
            return true;
        }
    }
    for (const char* key : {"platformHoldings", "holdings", "transactions", "clearedHoldings"}) {
        if (nonEmptyMap(key)) {
            return true;
        }
    }
    return nonEmptyMap("fundTags") || nonEmptyList("fundTags");
}

// ---- Hooks of the remote hydration and the silent reconcile.

void VarneloController::scheduleInitialRemoteHydration(std::optional<SyncMeta>, std::string, bool) {}

QCoro::Task<> VarneloController::reconcileRemoteBusinessFactsSilently(bool) {
    co_return;
}

} // namespace varnelo
