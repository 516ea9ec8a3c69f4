/*
 * Decides whether a trend snapshot may be used and builds the version text that ties its fields
 * together. The payload check tests the fields one by one on the raw JSON, then rebuilds the
 * version from the checked values and compares it with the stored one, so fields altered apart
 * from their version are refused. One date normalizer serves both this check, which sets no upper
 * limit, and callers that bound the future by a clock. No state is kept apart from the two
 * patterns.
 */
#include "data/services/trends/consecutive_trend_contract.h"

#include "core/async/clock.h"
#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"
#include "data/services/trends/consecutive_trend_snapshot_service.h"
#include "shared/china_time.h"

#include <QDateTime>
#include <QString>

#include <array>

namespace varnelo {
namespace {

constexpr std::array<std::string_view, 5> kStatuses = {kTrendStatusConfirmed, kTrendStatusInsufficient,
                                                       kTrendStatusIncomplete, kTrendStatusUnsupported,
                                                       kTrendStatusUnavailable};

// The value's text without trimming; nullopt for null or a missing key.
std::optional<std::string> _rawText(const Json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return asString(value);
}

// `latest`: the last midnight accepted; none allows any future date.
std::optional<std::string> _normalizeDate(std::optional<std::string_view> value,
                                          std::optional<Instant> latest) {
    // A missing value becomes empty text, which the pattern refuses, so null needs no test of its
    // own.
    const std::string text(trimText(value.value_or(std::string_view())));
    if (!std::regex_match(text, consecutiveTrendDatePattern())) {
        return std::nullopt;
    }
    // Refuses dates that would roll over (2024-02-30).
    const auto day = parseDateKey(text);
    if (!day) {
        return std::nullopt;
    }
    const Instant midnight(*day);
    // Both bounds are inclusive: 1990-01-01 passes, and so does a midnight exactly at `latest`.
    if (midnight < consecutiveTrendMinDate() || (latest && midnight > *latest)) {
        return std::nullopt;
    }
    return text;
}

bool _isStatus(std::string_view status) {
    return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

} // namespace

const std::regex& consecutiveTrendDatePattern() {
    static const std::regex pattern(R"(^\d{4}-\d{2}-\d{2}$)");
    return pattern;
}

const std::regex& consecutiveTrendFundCodePattern() {
    static const std::regex pattern(R"(^\d{6}$)");
    return pattern;
}

Instant consecutiveTrendMinDate() {
    using namespace std::chrono;
    return Instant(sys_days(year(1990) / January / 1));
}

std::optional<std::string> normalizeConsecutiveTrendDate(std::optional<std::string_view> value,
                                                         const Clock& clock, bool allowFuture) {
    // With now at 2024-05-10 12:00 UTC the limit is 2024-05-12 12:00, so 2024-05-12 passes and
    // 2024-05-13 does not.
    return _normalizeDate(
        value,
        allowFuture ? std::nullopt : std::optional<Instant>(clock.now() + kConsecutiveTrendFutureAllowance));
}

std::string buildConsecutiveTrendVersion(std::int64_t days, const std::optional<std::string>& direction,
                                         const std::optional<std::string>& navDate, std::string_view status) {
    // For 4 days "up" to 2024-05-10 with status "confirmed" the text is
    // "7:2024-05-10:up:4:confirmed".
    std::string version = std::to_string(kConsecutiveTrendAlgorithmVersion);
    version += ':';
    version += navDate.value_or("none");
    version += ':';
    version += direction.value_or("none");
    version += ':';
    version += std::to_string(days);
    version += ':';
    version += status;
    return version;
}

std::string consecutiveTrendValueText(const Json& value) {
    return _rawText(value).value_or(std::string());
}

bool isConsecutiveTrendFundCode(const std::string& code) {
    return std::regex_match(code, consecutiveTrendFundCodePattern());
}

bool isValidConsecutiveTrendSnapshotPayload(const Json& map) {
    if (!isConsecutiveTrendFundCode(asString(jsonField(map, "code")))) {
        return false;
    }
    if (asString(jsonField(map, "source")) != kTrendSourceEastmoney) {
        return false;
    }
    const std::string status = asString(jsonField(map, "status"));
    if (!_isStatus(status)) {
        return false;
    }
    const auto direction = _rawText(jsonField(map, "direction"));
    // Empty text is not null: it counts as a direction and is refused.
    if (direction && *direction != "up" && *direction != "down") {
        return false;
    }
    const Json& daysValue = jsonField(map, "days");
    // The type matters, not only the value: the text "5" is refused here although fromJson would
    // read it as 5.
    if (!daysValue.is_number_integer()) {
        return false;
    }
    const auto days = asInt(daysValue);
    if (!days || *days < 0 || *days > kConsecutiveTrendMaxDays) {
        return false;
    }
    const auto navDateText = _rawText(jsonField(map, "navDate"));
    const auto navDate = _normalizeDate(navDateText, std::nullopt);
    // The untrimmed text must equal the normalized date, so surrounding blanks are refused as well
    // as impossible dates. A null date passes here.
    if (navDateText && navDateText != navDate) {
        return false;
    }
    // Only a confirmed snapshot carries a streak. The other statuses need 0 days and no direction,
    // while their date may be set or null.
    const bool statusRuleHolds =
        status == kTrendStatusConfirmed ? (*days >= 3 && direction && navDate) : (*days == 0 && !direction);
    if (!statusRuleHolds) {
        return false;
    }
    // A missing version fails as well, and so does one that starts with another algorithm number.
    if (_rawText(jsonField(map, "version")) !=
        buildConsecutiveTrendVersion(*days, direction, navDate, status)) {
        return false;
    }
    return isValidConsecutiveTrendCalculatedAt(asString(jsonField(map, "calculatedAt")));
}

bool isValidConsecutiveTrendCalculatedAt(std::string_view text) {
    std::string trimmed(trimText(text));
    if (trimmed.empty()) {
        return false;
    }
    // Turns "2024-05-10 08:00:00" into "2024-05-10T08:00:00"; only the first blank is replaced.
    if (const auto blank = trimmed.find(' '); blank != std::string::npos) {
        trimmed[blank] = 'T';
    }
    const QDateTime parsed = QDateTime::fromString(QString::fromStdString(trimmed), Qt::ISODateWithMs);
    if (!parsed.isValid()) {
        return false;
    }
    // Both sides are milliseconds since the epoch, so the zone of the text is already accounted
    // for when they are compared.
    const auto minimum =
        std::chrono::duration_cast<std::chrono::milliseconds>(consecutiveTrendMinDate().time_since_epoch());
    return parsed.toMSecsSinceEpoch() >= minimum.count();
}

} // namespace varnelo
