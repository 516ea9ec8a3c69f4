#pragma once

#include "app/services/fund_scope_mutation_service.h"
#include "core/json/json.h"
#include "data/models/fund_models.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnelo {

struct VarneloDataState;

// Where an import put the recognised funds: holdings on a platform, and an addition to "all"
// (empty group id) or a group. Empty when nothing was imported.
struct ScannedFundsImport {
    std::vector<std::string> heldCodes;
    // The holding platform ("alipay", "tiantian") of heldCodes.
    std::string platform;
    std::vector<std::string> addedCodes;
    std::string groupId;

    bool empty() const { return heldCodes.empty() && addedCodes.empty(); }
    bool operator==(const ScannedFundsImport&) const = default;
};

// The new state and the cloud operation, as for any other addition, and where the funds went.
struct OcrImportResult : FundScopeMutationResult {
    ScannedFundsImport outcome;
};

// Turns the funds recognised on screenshots into state: funds with a built holding become
// platform holdings (replacing what the fund held on that platform); every other recognised fund
// is added to the target group, or to "all" without one, like any other addition, so no
// recognised fund is lost. Stateless.
class OcrImportService {
public:
    // `funds` is the fund map to store; `holdings` the holdings built by code. A missing group fails
    // with "目标分组不存在" (also for funds that would only be held). Changes nothing itself.
    OcrImportResult apply(const VarneloDataState& state, FundMap funds,
                          const std::optional<std::string>& targetGroupId,
                          const std::vector<FundSummary>& recognised,
                          const std::optional<std::string>& platform,
                          const OrderedStringMap<HoldingEntry>& holdings) const;
};

} // namespace varnelo
