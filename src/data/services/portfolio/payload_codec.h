#pragma once

#include "core/async/instant.h"
#include "core/containers/shared_value.h"
#include "data/models/fund_models.h"

#include <memory>
#include <optional>
#include <string>

namespace varnelo {

struct VarneloDataState;

// The business facts between a state and a payload. The collections are shared, not copied.
struct BusinessFacts {
    SharedValue<FundMap> fundsByCode;
    SharedValue<CodeSet> watchCodes;
    SharedValue<JsonList> groups;
    SharedValue<HoldingMap> holdings;
    SharedValue<TransactionMap> transactions;
    SharedValue<DcaPlanList> dcaPlans;
    SharedValue<JsonList> tags;
    SharedValue<ClearedHoldingMap> clearedHoldings;
};

// The named arguments of PayloadCodec::decode; each becomes the state's field of the same name.
struct PayloadDecodeOptions {
    std::optional<Instant> lastRefreshAt;
    std::optional<Instant> lastSyncAt;
    std::optional<std::string> lastSyncMessage;
};

// Turns a user's business payload (any generation) into a published state and a state back into a
// payload. Stateless; one instance serves the whole process.
class PayloadCodec {
public:
    // The state's facts written over its raw payload.
    Json encode(const VarneloDataState& state) const;
    // The facts written over a copy of `rawPayload`: every key the codec does not model passes through.
    Json encodeBusinessFacts(const BusinessFacts& facts, const Json& rawPayload) const;

    // Never fails on payload content and never changes `payload`: it repairs garbled fund names and
    // legacy sections in its own copy, which becomes the state's rawPayload.
    std::shared_ptr<const VarneloDataState> decode(const Json& payload,
                                                   PayloadDecodeOptions options = {}) const;
    // The same over a payload the caller gives up: it becomes the state's rawPayload without a copy.
    std::shared_ptr<const VarneloDataState> decode(Json&& payload, PayloadDecodeOptions options = {}) const;
    BusinessFacts decodeBusinessFacts(const Json& payload) const;

    // What a state has to keep of an encoded payload beside its decoded facts: the payload with the
    // values of the sections an encode writes set to null (their keys keep their place) and without
    // the keys of older versions an encode drops, so it encodes to the same bytes. nullopt for a payload
    // without "funds", which no encode wrote (a null "funds" is the residue's mark).
    std::optional<Json> residueOf(const Json& payload) const;
    static bool isResidue(const Json& payload);
    // The state's payload with every section: its own, or encoded from its facts over the residue.
    // `holder` keeps an encoded one alive for the returned reference.
    const Json& wholePayload(const VarneloDataState& state, std::optional<Json>& holder) const;
};

} // namespace varnelo
