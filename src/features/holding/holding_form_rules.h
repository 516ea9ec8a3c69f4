#pragma once

#include "core/json/json_fwd.h"
#include "data/models/fund_models.h"

#include <QDate>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnelo {

struct VarneloDataState;

// The rules of the holding editor and the holding dialog, as plain functions over texts and
// records: the view models hold the fields and call these.

// ---- Holding editor.

// A number with 6 fixed decimals, trailing zeros (and a bare point) dropped: 12.5, 100, 0, 0.123457.
std::string trimTrailingZeros(double value);

// The platform the editor starts on: the passed one (normalised) when not blank; else the one
// platform the fund is held on, "tiantian" when it is held on none or both (or there is no state).
std::string initialHoldingPlatform(const VarneloDataState* state, std::string_view code,
                                   std::string_view passedPlatform);

// The holding the editor shows: the live record under the platform's key; with `legacyFallback`
// (only when the opener passed no platform) else the first live holding of the code in the map's
// order, bare-code keys included.
std::optional<HoldingEntry> currentHoldingFor(const VarneloDataState* state, std::string_view code,
                                              std::string_view platform, bool legacyFallback);

// The amount and profit fields from the share and cost fields: empty texts when they cannot be
// derived; the profit is empty without a cost.
struct HoldingAmountTexts {
    std::string amount;
    std::string profit;
};
HoldingAmountTexts holdingAmountTexts(std::string_view shareText, std::string_view costText,
                                      std::optional<double> nav);

// The share and cost fields from the amount and profit fields (an empty profit counts as 0).
struct HoldingShareTexts {
    std::string share;
    std::string cost;
};
HoldingShareTexts holdingShareTexts(std::string_view amountText, std::string_view profitText,
                                    std::optional<double> nav);

// The date `daysText` whole days before `today` (YYYY-MM-DD); none (the date stays) for a text
// that is not a whole number, a negative count, or a date before the year 1.
std::optional<std::string> dateFromDaysText(std::string_view daysText, const QDate& today);
// The whole days from the date to `today` ("0" for a date in the future); "" when the text is no date.
std::string daysTextFromDate(std::string_view dateText, const QDate& today);

enum class HoldingEditMode { amount, share };

// The stored holding the editor was filled from, and the four texts it filled in.
struct HoldingSeed {
    double share = 0;
    double cost = 0;
    std::string shareText;
    std::string costText;
    std::string amountText;
    std::string profitText;

    // Whether the pair of fields of `mode` still holds what the editor filled in.
    bool untouched(HoldingEditMode mode, std::string_view shareText, std::string_view costText,
                   std::string_view amountText, std::string_view profitText) const;
};

// What Save would store, or why it cannot.
struct HoldingSaveCheck {
    std::optional<double> share;
    std::optional<double> cost;
    // Shown under the form when Save is disabled for a reason the fields do not make obvious.
    std::string hint;
    bool ok() const { return share.has_value(); }
};
// While the pair of fields of `mode` holds what the editor filled in from `seed`, Save keeps the
// stored share count and cost exactly (the amount shown is rounded to cents); an edited figure goes
// through the conversion at `nav`.
HoldingSaveCheck checkHoldingSave(HoldingEditMode mode, std::string_view shareText, std::string_view costText,
                                  std::string_view amountText, std::string_view profitText,
                                  std::optional<double> nav, const HoldingSeed* seed = nullptr);

// ---- Holding dialog: trades.

enum class TradeInputMode { share, amount };

// The derived field after an edit: the amount (share mode, 2 decimals) or the share count (amount
// mode, 6 decimals); none when the price is no number above 0, so the field keeps its text.
std::optional<std::string> tradeDerivedText(TradeInputMode mode, std::string_view priceText,
                                            std::string_view shareText, std::string_view amountText);

// Why a trade cannot be saved, or "" when it can. `heldShare` is the holding's share count (none
// without a holding).
std::string tradeCheckError(bool sell, std::string_view priceText, std::string_view shareText,
                            std::string_view amountText, std::string_view feeText,
                            std::optional<double> heldShare);

// ---- Holding dialog: regular-investment plan.

// 1 (Monday) .. 5 (Friday) for the date's weekday, weekends giving 5; 1 for a text that is no date.
int dcaWeekdayForDate(std::string_view dateText);
// The day of the month clamped to 1..28; 1 for a text that is no date.
int dcaMonthlyDayForDate(std::string_view dateText);

struct DcaPlanFields {
    bool enabled = true;
    std::string amountText;
    std::string feeRateText;
    std::string cycle;
    std::string startDate;
    int weeklyDay = 1;
    int monthlyDay = 1;
};
// The plan form filled from a plan, or with the defaults of a new one starting `today`.
DcaPlanFields dcaPlanFields(const DcaPlan* plan, std::string_view today);

// The plan's JSON map with its keys in their stored order; none when the amount or rate is
// invalid (the caller shows kDcaInvalidText). `nowText` is written for both times of a new plan.
inline constexpr const char* kDcaInvalidText = "请填写有效的定投金额和费率。";
// Why the plan form cannot be saved (a figure beyond the form limit named, else kDcaInvalidText),
// or "" when it can.
std::string dcaPlanCheckError(const DcaPlanFields& fields);
std::optional<Json> dcaPlanJson(const DcaPlanFields& fields, const DcaPlan* plan, std::string_view code,
                                std::string_view platform, std::string_view nowText);

// ---- Holding dialog: reminders.

// A stored reminder value in its field: the shortest number text ("3.0", "2.5" from "2.5%"), "" for
// a missing value or one that is no number.
std::string reminderFieldText(const Json& stored);
// A reminder field read for saving: none (switched off) for an empty text, the number when above 0;
// a failure (no outer value) otherwise.
inline constexpr const char* kReminderInvalidText = "请输入有效的正数提醒阈值。";
std::optional<std::optional<double>> readReminderField(std::string_view text);
// Why the two reminder fields cannot be saved (a figure beyond the form limit named, else
// kReminderInvalidText), or "" when they can.
std::string reminderFieldsError(std::string_view changeText, std::string_view navText);

} // namespace varnelo
