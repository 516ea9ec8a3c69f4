#pragma once

#include <memory>
#include <string>

namespace varnelo {

struct VarneloDataState;

struct HoldingLifecycleResult {
    std::shared_ptr<const VarneloDataState> state;
    std::string holdingKey;
    // "alipay" or "tiantian".
    std::string platform;
    std::string code;
};

// Deletes a platform holding. Stateless.
class HoldingLifecycleService {
public:
    // The holding of the fund on the platform leaves state and payload; when it was the fund's last
    // live holding, the fund's daily earnings go too (every scope). Trades stay. Changes nothing itself.
    HoldingLifecycleResult deleteHolding(const std::string& code, const VarneloDataState& state,
                                         const std::string& platform) const;
};

} // namespace varnelo
