#pragma once

#include "data/services/refresh/refresh_schedule_service.h"

#include <optional>
#include <string>

namespace varnelo {

// The figures of a refresh run's status text besides its counts of responses and candidates.
struct RefreshStatusCounts {
    int updated = 0;
    int timeoutCount = 0;
    int errorCount = 0;
    // The chunk line is written only with a chunk number.
    std::optional<int> batchIndex;
    std::optional<int> batchTotal;
};

// The multi-line status text a refresh run writes into lastSyncMessage. Stateless.
class RefreshStatusFormatter {
public:
    // The lines "阶段", "范围", "模式", "候选", "异常", the chunk line "批次" when a chunk number is
    // given, and "结果", joined by "\n".
    std::string message(int responses, const RefreshScheduleDecision& decision, FundRefreshMode mode,
                        const std::string& result, const std::string& scope, int candidates,
                        const RefreshStatusCounts& counts = {}) const;
    // The result text of a run that ended without time-outs or failures.
    std::string completed(const RefreshScheduleDecision& decision) const;
    std::string scope() const { return "全量轮转"; }
};

} // namespace varnelo
