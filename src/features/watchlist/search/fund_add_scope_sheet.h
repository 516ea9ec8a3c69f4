#pragma once

#include "data/models/fund_models.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariantList>

#include <optional>
#include <string>
#include <vector>

namespace varnelo {

class UiPort;
class VarneloController;
struct VarneloDataState;

// Where the sheet puts a fund: "全部" (empty id) or a group.
struct FundAddScopeTarget {
    std::string id;
    std::string name;
    bool alreadyIn = false;
    bool operator==(const FundAddScopeTarget&) const = default;
};

// One row of the sheet: "全部" first, then the groups in their stored order.
struct FundAddScopeOption {
    std::string id;
    std::string title;
    std::string subtitle;
    bool isGroup = false;
    // The fund is already there (the row is marked).
    bool selected = false;
    bool operator==(const FundAddScopeOption&) const = default;
};

// The options for `fundCode`: "全部" holds the fund when the watch list does; a group when its
// codes, each normalised, hold it.
std::vector<FundAddScopeOption> fundAddScopeOptions(const VarneloController& controller,
                                                    const VarneloDataState& state,
                                                    const std::string& fundCode);

// What the sheet's QML receives per option (maps with "id", "title", "subtitle", "isGroup",
// "selected").
QVariantList fundAddScopeOptionMaps(const std::vector<FundAddScopeOption>& options);

// The sheet's QML file; its accepted value is the index of the chosen option.
extern const QString kFundAddScopeSheetKind;

// Asks where to add `fund`; none when the sheet was closed without a choice.
QCoro::Task<std::optional<FundAddScopeTarget>> showFundAddScopeSheet(UiPort& port,
                                                                     const VarneloController& controller,
                                                                     const VarneloDataState& state,
                                                                     const FundSummary& fund);

} // namespace varnelo
