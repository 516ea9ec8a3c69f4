#pragma once

#include "core/containers/ordered_map.h"
#include "core/containers/ordered_set.h"
#include "core/json/json.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

// ---- Lenient JSON readers: a value of the wrong kind yields a neutral result, never a failure.

// Trimmed text form of the value; `fallback` (untrimmed) for null or a missing key.
std::string asString(const Json& value, std::string_view fallback = {});
// The fund code form: the trimmed text, nothing else.
std::string normalizeCode(const Json& value);
// Numbers, and texts such as "1.25%" or " 1.25 "; absent for anything else.
std::optional<double> asDouble(const Json& value);
// Integers, floating numbers truncated toward zero, and whole-number texts.
std::optional<std::int64_t> asInt(const Json& value);
// true, non-zero numbers, and the texts "true" and "1" (any case, trimmed).
bool asBool(const Json& value);

// The value when it is a finite number; absent otherwise. A merge that takes a newer number "when
// present" uses it, so a lenient read of "NaN" or "Infinity" never replaces a cached number.
std::optional<double> finiteNumber(std::optional<double> value);

// An independent deep copy of a JSON map (a non-map gives an empty map).
Json cloneJsonMap(const Json& map);
// `base` updated by `incoming`, where a null never replaces a value and an empty list never
// replaces a non-empty list; nested maps merge by the same rules.
Json mergeJsonMapsPreserveExisting(const Json& base, const Json& incoming);

// The characters that betray a text decoded with the wrong character set, in test order.
// Shared by the display-text check and the payload decoder's name repair.
inline constexpr std::array<std::string_view, 16> kMojibakeMarkers = {
    "\u95CA", "\u95B9", "\u5A34", "\u95BA", "\u9420", "\u95BC", "\u95BB", "\u5A62",
    "\u93C6", "\u7EEE", "\u6FDE", "\u7BE0", "\u9864", "\u95BF", "\u951F", "\uFFFD",
};

bool looksLikeMojibake(std::string_view text);
// asString of the value, or "" when that text is garbled.
std::string sanitizeDisplayText(const Json& value);

// ---- FundSummary: one fund's snapshot over the whole map it was read from. Immutable: a change is
// made by writing a map and reading a new record, so keys the record does not model travel with it.
class FundSummary {
public:
    // The only way a record is made; never fails.
    static FundSummary fromJson(const Json& map);

    // Absent fields and non-finite numbers are left out (JSON text has no form for the latter).
    Json toJson() const;
    // This (cached) record combined with a newer snapshot of the same fund.
    FundSummary mergeLatest(const FundSummary& newer) const;

    const std::string& code() const { return fields_->code_; }
    // Never empty, free of garbled characters.
    const std::string& name() const { return fields_->name_; }
    std::optional<double> dwjz() const { return fields_->dwjz_; }
    const std::optional<std::string>& jzrq() const { return fields_->jzrq_; }
    std::optional<double> gsz() const { return fields_->gsz_; }
    std::optional<double> gszzl() const { return fields_->gszzl_; }
    const std::optional<std::string>& gztime() const { return fields_->gztime_; }
    std::optional<double> zzl() const { return fields_->zzl_; }
    std::optional<double> lastNav() const { return fields_->lastNav_; }
    std::optional<double> week1() const { return fields_->week1_; }
    std::optional<double> month1() const { return fields_->month1_; }
    std::optional<double> year1() const { return fields_->year1_; }
    std::optional<std::int64_t> confirmDays() const { return fields_->confirmDays_; }
    std::int64_t dataSource() const { return fields_->dataSource_; }
    bool showImageChart() const { return fields_->showImageChart_; }
    bool noValuation() const { return fields_->noValuation_; }
    // Every key of the source map, modelled or not, in its order.
    const Json& raw() const { return fields_->raw_; }
    // A number shared by a record and its copies and by no record read separately in this run (never
    // 0): equal identities mean equal contents, so screens may memoise per identity.
    std::uint64_t identity() const { return fields_->identity_; }

private:
    FundSummary() = default;

    // The record's fields and its map, shared by its copies: a record never changes once built, and
    // maps of many funds are copied often (a refresh publishes a copy of the whole fund map).
    struct Fields {
        std::string code_;
        std::string name_;
        std::optional<double> dwjz_;
        std::optional<std::string> jzrq_;
        std::optional<double> gsz_;
        std::optional<double> gszzl_;
        std::optional<std::string> gztime_;
        std::optional<double> zzl_;
        std::optional<double> lastNav_;
        std::optional<double> week1_;
        std::optional<double> month1_;
        std::optional<double> year1_;
        std::optional<std::int64_t> confirmDays_;
        std::int64_t dataSource_ = 1;
        bool showImageChart_ = false;
        bool noValuation_ = false;
        Json raw_;
        std::uint64_t identity_ = 0;
    };

public:
    // Copies only: a record moved from still reads as the record it was.
    FundSummary(const FundSummary&) = default;
    FundSummary& operator=(const FundSummary&) = default;

private:
    std::shared_ptr<const Fields> fields_;
};

// ---- Holding, trade, plan and daily-earning records. The first three keep the map they were read
// from and write their fields over a copy of it, so keys written by other versions survive (a trade
// keeps it only when its written form needs more than its fields).
// None of them checks business rules; the writers do. Numbers are written as they are, except that a
// non-finite number (a lenient read of "NaN") is written as absent: JSON text has no form for it.

// The holding of one fund on one platform. The holding key names fund and platform; the record does not.
class HoldingEntry {
public:
    static HoldingEntry fromJson(Json map);
    Json toJson() const;

    // Shares held, 0 when missing.
    double share() const { return share_; }
    // Cost per share: a stored total cost always wins over a stored unit cost.
    double cost() const { return cost_; }
    // Total cost (money) of the shares held.
    double costAmount() const { return costAmount_; }
    const std::optional<std::string>& firstPurchaseDate() const { return firstPurchaseDate_; }
    const std::optional<std::string>& remark() const { return remark_; }
    const Json& raw() const { return raw_; }

private:
    HoldingEntry() = default;

    double share_ = 0;
    double cost_ = 0;
    double costAmount_ = 0;
    std::optional<std::string> firstPurchaseDate_;
    std::optional<std::string> remark_;
    Json raw_ = Json::object();
};

// One trade of a fund.
class TransactionEntry {
public:
    static TransactionEntry fromJson(Json map);
    Json toJson() const;
    // Whether fromJson(map).toJson() gives `map` back unchanged, so that a caller may keep the map
    // as it is instead of taking it through a record.
    static bool isWrittenForm(const Json& map);

    const std::string& id() const { return id_; }
    const std::string& code() const { return code_; }
    // "buy" or "sell" as the trade operations write it; the cloud form also admits "dividend" and "convert".
    const std::string& type() const { return type_; }
    std::optional<double> share() const { return _number(kShare, share_); }
    std::optional<double> amount() const { return _number(kAmount, amount_); }
    std::optional<double> price() const { return _number(kPrice, price_); }
    std::optional<double> fee() const { return _number(kFee, fee_); }
    const std::string& date() const { return date_; }
    std::int64_t timestamp() const { return timestamp_; }
    const std::optional<std::string>& groupId() const { return _rare().groupId; }
    const std::optional<std::string>& platformId() const { return platformId_; }
    const std::optional<std::string>& memo() const { return memo_; }
    const std::optional<std::string>& dcaPlanId() const { return _rare().dcaPlanId; }
    const std::optional<std::string>& scheduledDate() const { return _rare().scheduledDate; }
    std::optional<double> grossAmount() const { return _rare().grossAmount; }
    bool isDca() const { return isDca_; }
    bool isHistoryOnly() const { return isHistoryOnly_; }
    // Whether both write the same map.
    bool sameAs(const TransactionEntry& other) const;

private:
    TransactionEntry() = default;

    // What most trades leave out: plan-generated trades' fields and the map read, kept only when its
    // written form needs it (keys of another version, another key order). Made only when any is set,
    // shared by copies: tens of thousands of trades are held, and each field inline cost every one.
    struct Rare {
        std::optional<std::string> groupId;
        std::optional<std::string> dcaPlanId;
        std::optional<std::string> scheduledDate;
        std::optional<double> grossAmount;
        Json raw; // null when not kept
    };
    const Rare& _rare() const;

    enum : std::uint8_t { kShare = 1, kAmount = 2, kPrice = 4, kFee = 8 };
    std::optional<double> _number(std::uint8_t bit, double value) const {
        return (present_ & bit) != 0 ? std::optional<double>(value) : std::nullopt;
    }

    std::string id_;
    std::string code_;
    std::string type_;
    std::string date_;
    std::int64_t timestamp_ = 0;
    double share_ = 0;
    double amount_ = 0;
    double price_ = 0;
    double fee_ = 0;
    std::optional<std::string> platformId_;
    std::optional<std::string> memo_;
    std::shared_ptr<const Rare> rare_;
    std::uint8_t present_ = 0; // which of share, amount, price and fee were read
    bool isDca_ = false;
    bool isHistoryOnly_ = false;
    // Without a kept map, "code" leads the written form when the map read had it first (as the
    // codec's maps do).
    bool codeFirst_ = false;
};

// One regular-investment plan feeding one holding.
class DcaPlan {
public:
    static DcaPlan fromJson(Json map);
    Json toJson() const;

    const std::string& id() const { return id_; }
    const std::string& code() const { return code_; }
    const std::string& platformId() const { return platformId_; }
    const std::string& holdingKey() const { return holdingKey_; }
    bool enabled() const { return enabled_; }
    double grossAmount() const { return grossAmount_; }
    double feeRate() const { return feeRate_; }
    // "monthly" when the key is missing or null; a blank text stays blank.
    const std::string& cycle() const { return cycle_; }
    const std::string& startDate() const { return startDate_; }
    std::optional<std::int64_t> weeklyDay() const { return weeklyDay_; }
    std::optional<std::int64_t> monthlyDay() const { return monthlyDay_; }
    std::int64_t scheduleVersion() const { return scheduleVersion_; }
    const std::optional<std::string>& lastGeneratedNominalDate() const { return lastGeneratedNominalDate_; }
    const std::string& createdAt() const { return createdAt_; }
    const std::string& updatedAt() const { return updatedAt_; }
    const Json& raw() const { return raw_; }

private:
    DcaPlan() = default;

    std::string id_;
    std::string code_;
    std::string platformId_;
    std::string holdingKey_;
    bool enabled_ = false;
    double grossAmount_ = 0;
    double feeRate_ = 0;
    std::string cycle_;
    std::string startDate_;
    std::optional<std::int64_t> weeklyDay_;
    std::optional<std::int64_t> monthlyDay_;
    std::int64_t scheduleVersion_ = 1;
    std::optional<std::string> lastGeneratedNominalDate_;
    std::string createdAt_;
    std::string updatedAt_;
    Json raw_ = Json::object();
};

// One day's earnings of a fund: a plain value with exactly these four keys.
struct DailyEarningPoint {
    std::string date;
    double earnings = 0;
    // The day's return in percent of baseCostAmount.
    std::optional<double> rate;
    std::optional<double> baseCostAmount;

    static DailyEarningPoint fromJson(const Json& map);
    Json toJson() const;
};

// ---- Collections of records, keyed and ordered as the business payload keeps them.
using FundMap = OrderedStringMap<FundSummary>;                          // fund code -> fund
using HoldingMap = OrderedStringMap<HoldingEntry>;                      // holding key -> holding
using CodeSet = OrderedStringSet;                                       // fund codes, first-added order
using TransactionMap = OrderedStringMap<std::vector<TransactionEntry>>; // fund code -> trades
using DcaPlanList = std::vector<DcaPlan>;
using DailyEarningMap = OrderedStringMap<std::vector<DailyEarningPoint>>; // fund code -> points
using ScopedDailyEarningMap = OrderedStringMap<DailyEarningMap>;          // "all" or group id -> ...
using JsonList = std::vector<Json>;                                       // group maps, tag maps
using ClearedHoldingMap = OrderedStringMap<JsonList>;                     // fund code -> records

// ---- Holding arithmetic shared by the holding screens and the trade operations.

// profit / |cost| * 100; absent without a finite profit, for a non-finite cost or a cost of 0.
std::optional<double> calculateHoldingProfitRate(std::optional<double> profit, double cost);
// The cost amount that stays with the shares left after selling `sharesSold` of `sharesHeld` at
// the average cost; 0 when everything is sold, unchanged for unusable inputs.
double calculateRemainingCostAmountAfterSell(double costAmount, double sharesHeld, double sharesSold);
// The value written with `decimals` fixed decimals (0 to 20) and read back: the exact value rounded
// half away from zero, whatever the locale. A non-finite value is returned unchanged.
double roundToDecimals(double value, int decimals);

} // namespace varnelo
