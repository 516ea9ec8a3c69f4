/*
 * Offers the places a fund can be added to and turns the user's answer into one of them. The rows
 * are built from the state passed in, flattened into maps for QML and sent through the port as one
 * request. The reply is a row index, so it is resolved against the same vector the maps were made
 * from. Nothing here changes the state: the caller receives the target, with a flag telling
 * whether the fund is already there, and does the adding itself.
 */
#include "features/watchlist/search/fund_add_scope_sheet.h"

#include "app/state/varnelo_controller.h"
#include "app/widgets/ui_port.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "data/models/varnelo_data_state.h"

#include <QVariantMap>

namespace varnelo {

const QString kFundAddScopeSheetKind =
    QStringLiteral("qrc:/Varnelo/features/watchlist/search/FundAddScopeSheet.qml");

namespace {

// `code` must arrive normalised, because only the group's members are normalised here. A "codes"
// field that is not an array counts as an empty group.
bool _groupHoldsCode(const Json& group, const std::string& code) {
    const Json& codes = jsonField(group, "codes");
    if (!codes.is_array()) {
        return false;
    }
    for (const Json& member : codes) {
        if (normalizeCode(member) == code) {
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<FundAddScopeOption> fundAddScopeOptions(const VarneloController& controller,
                                                    const VarneloDataState& state,
                                                    const std::string& fundCode) {
    // Normalised once up front, so that the watch list and the groups are both asked for the same
    // form of the code.
    const std::string code = normalizeCode(Json(fundCode));
    const bool inAll = state.watchCodes->contains(code);
    std::vector<FundAddScopeOption> options;
    // Pushed before the groups, so index 0 is this row even without groups, and the group at
    // position 2 of the stored list sits at index 3.
    options.push_back({.id = {},
                       .title = "全部",
                       .subtitle = inAll ? "已在全部中" : "加入非持仓基金池",
                       .isGroup = false,
                       .selected = inAll});
    for (const Json& group : controller.portfolioGroups(state)) {
        const bool member = _groupHoldsCode(group, code);
        std::string title = asString(jsonField(group, "name"));
        // The placeholder also travels on as the target's name, so a message built from the answer
        // shows it too; the id stays as stored.
        if (title.empty()) {
            title = "未命名分组";
        }
        options.push_back({.id = asString(jsonField(group, "id")),
                           .title = std::move(title),
                           .subtitle = member ? "已在该分组中" : "加入普通分组",
                           .isGroup = true,
                           .selected = member});
    }
    return options;
}

QVariantList fundAddScopeOptionMaps(const std::vector<FundAddScopeOption>& options) {
    QVariantList maps;
    for (const FundAddScopeOption& option : options) {
        maps.push_back(QVariantMap{{QStringLiteral("id"), QString::fromStdString(option.id)},
                                   {QStringLiteral("title"), QString::fromStdString(option.title)},
                                   {QStringLiteral("subtitle"), QString::fromStdString(option.subtitle)},
                                   {QStringLiteral("isGroup"), option.isGroup},
                                   {QStringLiteral("selected"), option.selected}});
    }
    return maps;
}

QCoro::Task<std::optional<FundAddScopeTarget>> showFundAddScopeSheet(UiPort& port,
                                                                     const VarneloController& controller,
                                                                     const VarneloDataState& state,
                                                                     const FundSummary& fund) {
    // Computed before the sheet opens: the answer maps back onto these rows.
    const std::vector<FundAddScopeOption> options = fundAddScopeOptions(controller, state, fund.code());
    UiRequest sheet{kFundAddScopeSheetKind,
                    {{QStringLiteral("fundName"), QString::fromStdString(fund.name())},
                     {QStringLiteral("fundCode"), QString::fromStdString(fund.code())},
                     {QStringLiteral("options"), fundAddScopeOptionMaps(options)}}};
    auto asking = port.request(std::move(sheet));
    // `controller`, `state` and `fund` are not read after this suspension; the rest of the
    // function needs only `options` and the reply, which live in the coroutine itself.
    const UiResult chosen = co_await std::move(asking);
    if (!chosen.accepted) {
        co_return std::nullopt;
    }
    bool isIndex = false;
    // The flag keeps a missing or non-numeric value from passing as row 0, which toInt would
    // return for it. With three options the indexes 0 to 2 are taken, while -1 and 3 end as no
    // choice.
    const int index = chosen.value.toInt(&isIndex);
    if (!isIndex || index < 0 || index >= static_cast<int>(options.size())) {
        co_return std::nullopt;
    }
    const FundAddScopeOption& option = options[static_cast<std::size_t>(index)];
    co_return FundAddScopeTarget{.id = option.id, .name = option.title, .alreadyIn = option.selected};
}

} // namespace varnelo
