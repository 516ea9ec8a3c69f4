#pragma once

#include "app/services/fund_scope_service.h"
#include "core/containers/ordered_set.h"
#include "core/json/json_fwd.h"
#include "data/services/portfolio/payload_codec.h"
#include "data/services/sync/sync_operation_store.h"

#include <vector>

namespace varnelo {

class Clock;
struct VarneloDataState;

// The named arguments of BusinessSyncPayloadService::applyRemotePayload.
struct RemoteMergeOptions {
    // The modules the pulled reply names as damaged (AppUserConfigPayload's invalid set).
    OrderedStringSet invalidRemoteModules;
    // Local edits still queued for the cloud; when there are any, the fund codes, groups,
    // holdings and plans they touch keep their local values and preserveLocalModules plays no part.
    std::vector<SyncOperationRecord> pendingOperations;
    // Keep a non-empty local module that the cloud sends empty.
    bool preserveLocalModules = false;
};

// Between the local business payload and the cloud document: merges a pulled document into the
// local payload, and builds the document that goes up. Stateless apart from the clock that stamps
// the upload document.
class BusinessSyncPayloadService {
public:
    // `clock` must outlive the service.
    explicit BusinessSyncPayloadService(Clock& clock);

    // A new payload: the local one, in which each business module of the cloud document that is
    // present and valid replaces the local module; fund records merge field by field (local market
    // data stays, the cloud's name, memo and reminders win; a null memo or reminder from the cloud
    // clears the local one). A missing, damaged or invalid module never removes local data. The cloud
    // document is passed as received. Neither input changes. Throws only when the normalised document
    // holds a module of the wrong kind, which normalisation never produces.
    Json applyRemotePayload(const Json& localPayload, const Json& remotePayload,
                            const RemoteMergeOptions& options = {}) const;
    // The same merge built in `localPayload` itself (a temporary such as a fresh encode), without
    // a copy of it; with pending operations it is copied as above.
    Json applyRemotePayload(Json&& localPayload, const Json& remotePayload,
                            const RemoteMergeOptions& options = {}) const;

    // The cloud document of a state: its business modules, reminder settings and a sync marker
    // ("customSettings"."businessSyncState": "present" or "cleared", changed now in China wall time),
    // in canonical upload form. Reads the state only.
    Json buildUploadPayload(const VarneloDataState& state) const;

    // Writes two separate copies of `holdings`, under "holdings" and "platformHoldings".
    static void writePlatformHoldings(Json& payload, const Json& holdings);
    // The platform bucket of `holdings` without entries whose share is negative or not finite or whose
    // cost amount is not finite (a missing value counts as 0; a negative cost amount stays).
    static Json sanitizeHoldings(const Json& holdings);

private:
    Clock& clock_;
    PayloadCodec codec_;
    FundScopeService scopes_;
};

} // namespace varnelo
