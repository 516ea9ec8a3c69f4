/*
 * Turns the texts of the holding, trade, regular-investment and reminder forms into numbers,
 * dates, records or refusal texts. The save checks ask _holdingLimitError first, so a figure that
 * is too large gets a message naming its field before the general checks run. What remains is read
 * through _holdingFormNumber or _holdingWholeDays. Nothing is kept between calls: the data state,
 * the stored plan and the seed come in as arguments and are only read. A value that cannot be
 * derived comes back as an empty optional, an empty text or a hint, depending on the function.
 */
#include "features/holding/holding_form_rules.h"

#include "core/json/json.h"
#include "core/text/plain_text.h"
#include "core/text/unicode_text.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/portfolio/holding_conversion_service.h"
#include "data/services/portfolio/holding_platform_service.h"
#include "features/common/form_dates.h"
#include "features/common/form_numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <set>
#include <utility>

namespace varnelo {

namespace {

// Tolerance of a sell above the shares held (float noise of earlier trades).
constexpr double kHoldingSellTolerance = 0.000001;

// Infinity and NaN are dropped as well as unreadable text, so the comparisons with 0 in the checks
// below work on ordinary numbers.
std::optional<double> _holdingFormNumber(std::string_view text) {
    const auto value = readFormNumber(text);
    if (!value || !std::isfinite(*value)) {
        return std::nullopt;
    }
    return value;
}

// A whole number of days: an optional "-" and ASCII digits, nothing else.
std::optional<std::int64_t> _holdingWholeDays(std::string_view text) {
    const std::string_view trimmed = trimText(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const char* end = trimmed.data() + trimmed.size();
    // from_chars takes a leading minus but neither blanks nor a plus sign, hence the trimming
    // above. "12a" and "1.5" stop before the end and are refused, and a count that does not fit 64
    // bits is reported as an error.
    const auto [stop, error] = std::from_chars(trimmed.data(), end, value);
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

bool _holdingIsLive(const HoldingEntry& entry) {
    return isPlatformHoldingRecord(&entry);
}

bool _holdingTooLarge(std::string_view text) {
    return readFormFigure(text).status == FormFigureStatus::tooLarge;
}

// The refusal naming the first field of `fields` whose figure is beyond the form limit, or "".
std::string _holdingLimitError(std::initializer_list<std::pair<std::string_view, const char*>> fields) {
    // The order of the list decides which field is named when several are too large.
    for (const auto& [text, name] : fields) {
        if (_holdingTooLarge(text)) {
            return formFigureLimitText(name);
        }
    }
    return {};
}

} // namespace

std::string trimTrailingZeros(double value) {
    std::string text = formatFixed(value, 6);
    // Without a point the trailing zeros belong to the whole number and have to stay.
    if (text.find('.') == std::string::npos) {
        return text;
    }
    std::size_t end = text.size();
    // The walk stops at the point, so the zeros of the whole part survive: 12.500000 becomes 12.5,
    // and 100.000000 becomes "100." here and 100 in the next step.
    while (end > 0 && text[end - 1] == '0') {
        --end;
    }
    if (end > 0 && text[end - 1] == '.') {
        --end;
    }
    text.resize(end);
    return text;
}

std::string initialHoldingPlatform(const VarneloDataState* state, std::string_view code,
                                   std::string_view passedPlatform) {
    if (!trimText(passedPlatform).empty()) {
        return normalizeHoldingPlatform(passedPlatform);
    }
    if (state == nullptr) {
        return std::string(kTiantianPlatform);
    }
    const std::string wanted(trimText(code));
    // A set counts platforms rather than records, so two live keys that resolve to the same
    // platform still give one answer.
    std::set<std::string> platforms;
    for (const auto& [key, entry] : *state->holdings) {
        if (holdingCodeFromKey(key) == wanted && _holdingIsLive(entry)) {
            platforms.insert(holdingPlatformFromKey(key));
        }
    }
    return platforms.size() == 1 ? *platforms.begin() : std::string(kTiantianPlatform);
}

std::optional<HoldingEntry> currentHoldingFor(const VarneloDataState* state, std::string_view code,
                                              std::string_view platform, bool legacyFallback) {
    if (state == nullptr) {
        return std::nullopt;
    }
    // A record that is stored under the exact key but is not live counts as absent, and the search
    // may go on to the fallback.
    if (const HoldingEntry* entry = state->holdings->find(holdingKeyFor(code, platform));
        entry != nullptr && _holdingIsLive(*entry)) {
        return *entry;
    }
    if (!legacyFallback) {
        return std::nullopt;
    }
    const std::string wanted(trimText(code));
    for (const auto& [key, entry] : *state->holdings) {
        if (holdingCodeFromKey(key) == wanted && _holdingIsLive(entry)) {
            return entry;
        }
    }
    return std::nullopt;
}

HoldingAmountTexts holdingAmountTexts(std::string_view shareText, std::string_view costText,
                                      std::optional<double> nav) {
    const auto share = _holdingFormNumber(shareText);
    if (!nav || !share) {
        return {};
    }
    // A cost that cannot be read is passed on as none instead of ending the derivation, so the
    // amount still follows the share count while the cost is being typed.
    const auto fields =
        holdingAmountFromShare({.share = *share, .nav = *nav, .cost = _holdingFormNumber(costText)});
    if (!fields) {
        return {};
    }
    return {formatFixed(fields->amount, 2), fields->profit ? formatFixed(*fields->profit, 2) : std::string()};
}

HoldingShareTexts holdingShareTexts(std::string_view amountText, std::string_view profitText,
                                    std::optional<double> nav) {
    const auto amount = _holdingFormNumber(amountText);
    if (!nav || !amount) {
        return {};
    }
    // A profit that is unreadable, not just empty, counts as 0 here, so the derived fields keep
    // following a half-typed figure. The save check is stricter and refuses such a text.
    const auto fields = holdingShareFromAmount(
        {.amount = *amount, .nav = *nav, .profit = _holdingFormNumber(profitText).value_or(0)});
    if (!fields) {
        return {};
    }
    return {trimTrailingZeros(fields->share), trimTrailingZeros(fields->cost)};
}

std::optional<std::string> dateFromDaysText(std::string_view daysText, const QDate& today) {
    const auto days = _holdingWholeDays(daysText);
    if (!days || *days < 0) {
        return std::nullopt;
    }
    // The negation cannot overflow because negative counts were refused above. A count that leads
    // out of QDate's range yields an invalid date, which the next check turns into none.
    const QDate date = today.addDays(-*days);
    if (!date.isValid() || date.year() < 1) {
        return std::nullopt;
    }
    return formDateText(date);
}

std::string daysTextFromDate(std::string_view dateText, const QDate& today) {
    const auto date = readFormDate(dateText);
    if (!date) {
        return {};
    }
    // daysTo is negative for a future date: tomorrow gives -1, which is raised to 0.
    return std::to_string(std::max<qint64>(0, date->daysTo(today)));
}

bool HoldingSeed::untouched(HoldingEditMode mode, std::string_view shareText, std::string_view costText,
                            std::string_view amountText, std::string_view profitText) const {
    // The texts are compared character by character, so "100.0" in place of "100" counts as an
    // edit, while typing the original text back makes the pair untouched again. The pair of the
    // other mode is not looked at.
    return mode == HoldingEditMode::share ? shareText == this->shareText && costText == this->costText
                                          : amountText == this->amountText && profitText == this->profitText;
}

namespace {

// Works out the share count and cost from the pair of fields that belongs to the mode, converting
// at the net value in amount mode. The other pair is ignored, so a leftover text there cannot
// block the save. A result without a share count means no save, with or without a hint.
HoldingSaveCheck _checkTypedHolding(HoldingEditMode mode, std::string_view shareText,
                                    std::string_view costText, std::string_view amountText,
                                    std::string_view profitText, std::optional<double> nav) {
    if (mode == HoldingEditMode::share) {
        if (std::string limit = _holdingLimitError({{shareText, "持有份额"}, {costText, "持仓成本价"}});
            !limit.empty()) {
            return {.hint = std::move(limit)};
        }
        const auto share = _holdingFormNumber(shareText);
        const auto cost = _holdingFormNumber(costText);
        // Only the share count has to be above 0; the cost may be any readable number within the
        // limit.
        if (!share || !cost || !(*share > 0)) {
            return {};
        }
        return {.share = share, .cost = cost};
    }
    if (std::string limit = _holdingLimitError({{amountText, "持有金额"}, {profitText, "持有收益"}});
        !limit.empty()) {
        return {.hint = std::move(limit)};
    }
    const auto amount = _holdingFormNumber(amountText);
    if (!amount || !(*amount > 0)) {
        return {};
    }
    // This comes after the amount check, so the hint about the missing net value appears only once
    // the amount itself is usable.
    if (!nav) {
        return {.hint = "暂无最新净值，请切换到“按份额”填写"};
    }
    double profit = 0;
    // A blank profit stays 0, but a text that is no number stops the save instead of being taken
    // as 0.
    if (!trimText(profitText).empty()) {
        const auto read = _holdingFormNumber(profitText);
        if (!read) {
            return {};
        }
        profit = *read;
    }
    const double rawShare = *amount / *nav;
    // The net value has not been checked itself: 0 makes the quotient infinite and a negative one
    // makes it negative, and both end here.
    if (!std::isfinite(rawShare) || !(rawShare > 0)) {
        return {};
    }
    // Shares are stored with 6 decimals: an amount whose shares round to 0 would save an empty
    // holding while the form shows an amount.
    const double share = roundToDecimals(rawShare, 6);
    if (!(share > 0)) {
        return {.hint = "金额过小，换算份额为 0，无法保存"};
    }
    // The limit is applied again to the converted count, because a net value below 1 yields more
    // shares than the amount: at 0.5, twice as many.
    if (share > kFormFigureLimit) {
        return {.hint = formFigureLimitText("持有份额")};
    }
    // Dividing by the rounded count keeps share times cost equal to amount minus profit. With
    // amount 1000, profit 100 and net value 1.5, the share count is 666.666667 and the cost about
    // 1.35. A profit above the amount gives a negative cost.
    const double cost = (*amount - profit) / share;
    if (!std::isfinite(cost)) {
        return {};
    }
    return {.share = share, .cost = cost};
}

} // namespace

HoldingSaveCheck checkHoldingSave(HoldingEditMode mode, std::string_view shareText, std::string_view costText,
                                  std::string_view amountText, std::string_view profitText,
                                  std::optional<double> nav, const HoldingSeed* seed) {
    HoldingSaveCheck check = _checkTypedHolding(mode, shareText, costText, amountText, profitText, nav);
    // The seed replaces the figures only after the typed texts have passed, so untouched fields
    // are still refused in amount mode without a net value. It prevents drift: 10.01 shares at
    // 1.2345 show as 12.36, which would convert back to 10.012151 shares.
    if (check.ok() && seed != nullptr && seed->share > 0 && std::isfinite(seed->cost) &&
        seed->untouched(mode, shareText, costText, amountText, profitText)) {
        check.share = seed->share;
        check.cost = seed->cost;
    }
    return check;
}

std::optional<std::string> tradeDerivedText(TradeInputMode mode, std::string_view priceText,
                                            std::string_view shareText, std::string_view amountText) {
    const auto price = _holdingFormNumber(priceText);
    // None and an empty text differ for the caller: a bad price leaves the derived field alone,
    // while a good price with an unusable source figure clears it. At price 1.25, 80 shares give
    // 100.00, and an amount of 100 gives 80.000000.
    if (!price || !(*price > 0)) {
        return std::nullopt;
    }
    if (mode == TradeInputMode::share) {
        const auto share = _holdingFormNumber(shareText);
        return share && *share > 0 ? formatFixed(*share * *price, 2) : std::string();
    }
    const auto amount = _holdingFormNumber(amountText);
    return amount && *amount > 0 ? formatFixed(*amount / *price, 6) : std::string();
}

std::string tradeCheckError(bool sell, std::string_view priceText, std::string_view shareText,
                            std::string_view amountText, std::string_view feeText,
                            std::optional<double> heldShare) {
    if (std::string limit = _holdingLimitError({{priceText, "成交净值"},
                                                {shareText, "交易份额"},
                                                {amountText, sell ? "卖出金额" : "买入金额"},
                                                {feeText, "手续费"}});
        !limit.empty()) {
        return limit;
    }
    const auto share = _holdingFormNumber(shareText);
    const auto amount = _holdingFormNumber(amountText);
    if (!share || !amount || !(*share > 0) || !(*amount > 0)) {
        return "请填写有效的交易份额和金额。";
    }
    // The controller records nothing for such a fee, so the dialog must not report a save.
    if (!trimText(feeText).empty()) {
        const auto fee = _holdingFormNumber(feeText);
        if (!fee || *fee < 0) {
            return "手续费须为不小于 0 的数字。";
        }
    }
    // A sell without a holding is always refused. With 10 shares held, 10.0000005 passes within
    // the tolerance and 10.00001 does not.
    if (sell && (!heldShare || *share > *heldShare + kHoldingSellTolerance)) {
        return "减仓份额不能超过当前可用份额。";
    }
    return {};
}

int dcaWeekdayForDate(std::string_view dateText) {
    const auto date = readFormDate(dateText);
    return date ? std::clamp(date->dayOfWeek(), 1, 5) : 1;
}

int dcaMonthlyDayForDate(std::string_view dateText) {
    const auto date = readFormDate(dateText);
    // Day 28 is the last one that every month has, so a date on the 31st gives 28.
    return date ? std::clamp(date->day(), 1, 28) : 1;
}

DcaPlanFields dcaPlanFields(const DcaPlan* plan, std::string_view today) {
    DcaPlanFields fields;
    // The start date is settled first because the missing weekly and monthly days below are taken
    // from it. A start on Saturday the 31st gives weekday 5 and day 28.
    fields.startDate = plan && !plan->startDate().empty() ? plan->startDate() : std::string(today);
    fields.enabled = plan ? plan->enabled() : true;
    fields.amountText = storedNumberFieldText(plan ? plan->grossAmount() : 1000.0);
    fields.feeRateText = storedNumberFieldText(plan ? plan->feeRate() : 0.12);
    fields.cycle = plan ? plan->cycle() : std::string("monthly");
    // Both day fields are filled whatever the cycle is, so a switch of cycle in the form finds a
    // usable day.
    fields.weeklyDay = plan && plan->weeklyDay() ? static_cast<int>(*plan->weeklyDay())
                                                 : dcaWeekdayForDate(fields.startDate);
    fields.monthlyDay = plan && plan->monthlyDay() ? static_cast<int>(*plan->monthlyDay())
                                                   : dcaMonthlyDayForDate(fields.startDate);
    return fields;
}

std::string dcaPlanCheckError(const DcaPlanFields& fields) {
    if (std::string limit =
            _holdingLimitError({{fields.amountText, "每次总扣款金额"}, {fields.feeRateText, "申购费率"}});
        !limit.empty()) {
        return limit;
    }
    const auto amount = _holdingFormNumber(fields.amountText);
    const auto rate = _holdingFormNumber(fields.feeRateText);
    // A rate of 0 is accepted, whereas the amount has to be above 0.
    return !amount || !(*amount > 0) || !rate || *rate < 0 ? std::string(kDcaInvalidText) : std::string();
}

std::optional<Json> dcaPlanJson(const DcaPlanFields& fields, const DcaPlan* plan, std::string_view code,
                                std::string_view platform, std::string_view nowText) {
    if (!dcaPlanCheckError(fields).empty()) {
        return std::nullopt;
    }
    // Both values are dereferenced below without a test, which holds only because
    // dcaPlanCheckError has just accepted the same texts.
    const auto amount = _holdingFormNumber(fields.amountText);
    const auto rate = _holdingFormNumber(fields.feeRateText);
    const std::string holdingKey = holdingKeyFor(code, platform);
    Json json = Json::object();
    // An existing plan keeps its id; a new one derives it from the holding key, so the same fund
    // and platform give the same id each time.
    json["id"] = plan ? plan->id() : "dca:" + holdingKey;
    json["code"] = std::string(code);
    json["platformId"] = std::string(platform);
    json["holdingKey"] = holdingKey;
    json["enabled"] = fields.enabled;
    json["grossAmount"] = roundToDecimals(*amount, 2);
    json["feeRate"] = roundToDecimals(*rate, 4);
    json["cycle"] = fields.cycle;
    json["startDate"] = std::string(trimText(fields.startDate));
    // Only the day that fits the cycle is written; for any cycle other than weekly or monthly both
    // keys are absent.
    if (fields.cycle == "weekly") {
        json["weeklyDay"] = fields.weeklyDay;
    }
    if (fields.cycle == "monthly") {
        json["monthlyDay"] = fields.monthlyDay;
    }
    // The schedule version and the last generated date are carried over, so editing a plan does
    // not reset them. A new plan starts at version 1 with no generated date.
    json["scheduleVersion"] = plan ? plan->scheduleVersion() : 1;
    json["lastGeneratedNominalDate"] =
        plan && plan->lastGeneratedNominalDate() ? Json(*plan->lastGeneratedNominalDate()) : Json();
    json["createdAt"] = plan && !plan->createdAt().empty() ? plan->createdAt() : std::string(nowText);
    json["updatedAt"] = std::string(nowText);
    return json;
}

std::string reminderFieldText(const Json& stored) {
    return storedNumberFieldText(asDouble(stored));
}

std::optional<std::optional<double>> readReminderField(std::string_view text) {
    if (trimText(text).empty()) {
        // The inner optional has to be spelled out: returning nullopt here would empty the outer
        // one and turn "switched off" into a failure.
        return std::optional<double>();
    }
    const auto value = _holdingFormNumber(text);
    if (!value || !(*value > 0)) {
        return std::nullopt;
    }
    return std::optional<double>(*value);
}

std::string reminderFieldsError(std::string_view changeText, std::string_view navText) {
    if (std::string limit = _holdingLimitError({{changeText, "涨跌幅绝对值阈值"}, {navText, "净值提醒"}});
        !limit.empty()) {
        return limit;
    }
    // The conditions test the outer optionals, so a blank field passes and only an unreadable or
    // non-positive one is refused.
    return readReminderField(changeText) && readReminderField(navText) ? std::string()
                                                                       : std::string(kReminderInvalidText);
}

} // namespace varnelo
