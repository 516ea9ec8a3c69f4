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

// The new state and the cloud operation, as for any other addition.
using OcrImportResult = FundScopeMutationResult;

// Turns the funds recognised on screenshots into state: with built holdings, platform holdings
// (replacing what the fund held on that platform; the watch list is not changed); without, an
// addition to a group or to "all" like any other. Stateless.
class OcrImportService {
public:
    // `funds` is the fund map to store; `holdings` the holdings built by code. A missing group fails
    // with "目标分组不存在". Changes nothing itself.
    OcrImportResult apply(const VarneloDataState& state, FundMap funds,
                          const std::optional<std::string>& targetGroupId,
                          const std::vector<FundSummary>& recognised,
                          const std::optional<std::string>& platform,
                          const OrderedStringMap<HoldingEntry>& holdings) const;
};

} // namespace varnelo
