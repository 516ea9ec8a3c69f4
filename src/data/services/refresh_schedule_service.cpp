/*
 * Turns the four refresh enums into their value names and dotted texts, reads two of them back,
 * and maps scheduled triggers onto per-fund ones. Each conversion is a linear scan of a small
 * constexpr table of pairs, so the tables are the one place where value names and pairings are
 * kept. The dotted text puts the enum's own name in front of the name found in the table. Nothing
 * here holds mutable state, so calls may come in any order.
 */
#include "data/services/refresh_schedule_service.h"

#include <array>
#include <utility>

namespace varnelo {
namespace {

// N is written out at each table, so a new enum value needs a new row and a larger N. Too many
// rows fail to compile, but an N that is too large leaves zeroed pairs at the end, which pair the
// first enum value with an empty name.
template <typename Enum, std::size_t N>
using NameTable = std::array<std::pair<Enum, std::string_view>, N>;

// Rows are found by value, not by index, so their order need not follow the enum. Changing a name
// here makes text stored under the old one read back as nullopt.
constexpr NameTable<MarketRefreshWindow, 9> kWindowNames{{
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

constexpr NameTable<FundRefreshMode, 2> kModeNames{{
    {FundRefreshMode::valuation, "valuation"},
    {FundRefreshMode::realNav, "realNav"},
}};

constexpr NameTable<ScheduledRefreshTrigger, 5> kScheduledTriggerNames{{
    {ScheduledRefreshTrigger::periodic, "periodic"},
    {ScheduledRefreshTrigger::coldStart, "coldStart"},
    {ScheduledRefreshTrigger::resume, "resume"},
    {ScheduledRefreshTrigger::manual, "manual"},
    {ScheduledRefreshTrigger::cloudHydration, "cloudHydration"},
}};

constexpr NameTable<FundRefreshTrigger, 5> kFundTriggerNames{{
    {FundRefreshTrigger::timer, "timer"},
    {FundRefreshTrigger::startup, "startup"},
    {FundRefreshTrigger::resume, "resume"},
    {FundRefreshTrigger::online, "online"},
    {FundRefreshTrigger::manual, "manual"},
}};

// A cast cannot replace this table: manual has position 3 in ScheduledRefreshTrigger, and position
// 3 in FundRefreshTrigger is online.
constexpr std::array<std::pair<ScheduledRefreshTrigger, FundRefreshTrigger>, 5> kPerFundTriggers{{
    {ScheduledRefreshTrigger::periodic, FundRefreshTrigger::timer},
    {ScheduledRefreshTrigger::coldStart, FundRefreshTrigger::startup},
    {ScheduledRefreshTrigger::resume, FundRefreshTrigger::resume},
    {ScheduledRefreshTrigger::manual, FundRefreshTrigger::manual},
    {ScheduledRefreshTrigger::cloudHydration, FundRefreshTrigger::online},
}};

// The returned view points at a string literal in the table, so it stays valid after the call.
template <typename Enum, std::size_t N>
std::string_view _nameOf(const NameTable<Enum, N>& table, Enum value) {
    for (const auto& [entry, name] : table) {
        if (entry == value) {
            return name;
        }
    }
    // A value without a row gives an empty view, and enumText then ends at the dot.
    return {};
}

// The whole name must match, case included: "realNav" is found, while "RealNav" and
// "FundRefreshMode.realNav" give nullopt.
template <typename Enum, std::size_t N>
std::optional<Enum> _valueOf(const NameTable<Enum, N>& table, std::string_view name) {
    for (const auto& [entry, entryName] : table) {
        if (entryName == name) {
            return entry;
        }
    }
    return std::nullopt;
}

std::string _text(std::string_view enumName, std::string_view valueName) {
    std::string text(enumName);
    text += '.';
    text += valueName;
    return text;
}

} // namespace

std::string_view enumValueName(MarketRefreshWindow value) { return _nameOf(kWindowNames, value); }
std::string_view enumValueName(FundRefreshMode value) { return _nameOf(kModeNames, value); }
std::string_view enumValueName(ScheduledRefreshTrigger value) { return _nameOf(kScheduledTriggerNames, value); }
std::string_view enumValueName(FundRefreshTrigger value) { return _nameOf(kFundTriggerNames, value); }

std::optional<MarketRefreshWindow> marketRefreshWindowFromName(std::string_view name) {
    return _valueOf(kWindowNames, name);
}

std::optional<FundRefreshMode> fundRefreshModeFromName(std::string_view name) { return _valueOf(kModeNames, name); }

std::string enumText(MarketRefreshWindow value) { return _text("MarketRefreshWindow", enumValueName(value)); }
std::string enumText(FundRefreshMode value) { return _text("FundRefreshMode", enumValueName(value)); }
std::string enumText(ScheduledRefreshTrigger value) {
    return _text("ScheduledRefreshTrigger", enumValueName(value));
}
std::string enumText(FundRefreshTrigger value) { return _text("FundRefreshTrigger", enumValueName(value)); }

FundRefreshTrigger toFundRefreshTrigger(ScheduledRefreshTrigger trigger) {
    for (const auto& [scheduled, perFund] : kPerFundTriggers) {
        if (scheduled == trigger) {
            return perFund;
        }
    }
    // Reached only by a value without a row in kPerFundTriggers. All five declared triggers have
    // one, but a trigger added without its row would run as timer with no sign of it.
    return FundRefreshTrigger::timer;
}

} // namespace varnelo
