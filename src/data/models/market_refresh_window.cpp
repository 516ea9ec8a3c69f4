/*
 * Translates market refresh windows to text names and back through one shared table, so the two
 * directions cannot drift apart. enumText puts the type name in front of what enumValueName
 * returns, and the lookup by name answers with an optional, so callers have to handle a name that
 * has no window.
 */
#include "data/models/market_refresh_window.h"

#include "core/text/enum_names.h"

namespace varnelo {
namespace {

// The nine rows match the nine enumerators; a new window needs a row here and a larger size in the
// table type.
constexpr EnumNameTable<MarketRefreshWindow, 9> kWindowNames{{
    {MarketRefreshWindow::valuationSessionMorning, "valuationSessionMorning"},
    {MarketRefreshWindow::valuationSessionAfternoon, "valuationSessionAfternoon"},
    {MarketRefreshWindow::valuationCloseSnapshot, "valuationCloseSnapshot"},
    {MarketRefreshWindow::valuationFrozenAtMidday, "valuationFrozenAtMidday"},
    {MarketRefreshWindow::valuationFrozenAfterClose, "valuationFrozenAfterClose"},
    {MarketRefreshWindow::realNavSessionWarmup, "realNavSessionWarmup"},
    {MarketRefreshWindow::realNavSessionPeak, "realNavSessionPeak"},
    {MarketRefreshWindow::realNavSessionLate, "realNavSessionLate"},
    {MarketRefreshWindow::idle, "idle"},
}};

} // namespace

std::string_view enumValueName(MarketRefreshWindow value) {
    return enumNameIn(kWindowNames, value);
}

std::optional<MarketRefreshWindow> marketRefreshWindowFromName(std::string_view name) {
    return enumValueIn(kWindowNames, name);
}

std::string enumText(MarketRefreshWindow value) {
    return qualifiedEnumText("MarketRefreshWindow", enumValueName(value));
}

} // namespace varnelo
