#include "features/fund_detail/fund_detail_blocks.h"

#include "core/json/json.h"
#include "core/text/unicode_text.h"
#include "data/services/market/fund_history_document.h"
#include "shared/china_time.h"

namespace varnelo {

std::optional<std::chrono::sys_days> detailSeriesDay(const Json& value, std::chrono::sys_days today) {
    const std::string key = normalizeHistoryTimestamp(value, today);
    if (!key.empty()) {
        return parseDateKey(key);
    }
    // A bare date is no date-time, so the timestamp reader leaves it: read it as that China day.
    if (value.is_string()) {
        const auto day = parseDateKey(trimText(value.get_ref<const std::string&>()));
        if (day && isPlausibleOutsideDay(*day, today)) {
            return day;
        }
    }
    return std::nullopt;
}

} // namespace varnelo
