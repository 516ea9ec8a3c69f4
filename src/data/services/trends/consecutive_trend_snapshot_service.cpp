#include "data/services/trends/consecutive_trend_snapshot_service.h"

#include "core/json/json_text.h"
#include "data/models/fund_models.h"

#include <charconv>

namespace varnelo {
namespace {

std::optional<std::string> _optionalText(const Json& value) {
    std::string text = asString(value);
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

std::int64_t _days(const Json& value) {
    if (value.is_number_integer()) {
        return asInt(value).value_or(0);
    }
    const std::string text = asString(value);
    std::int64_t days = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), days);
    return error == std::errc() && end == text.data() + text.size() ? days : 0;
}

} // namespace

ConsecutiveTrendSnapshot ConsecutiveTrendSnapshot::fromJson(const Json& map) {
    ConsecutiveTrendSnapshot snapshot;
    snapshot.code = asString(jsonField(map, "code"));
    const Json& direction = jsonField(map, "direction");
    if (direction.is_string() && (direction == "up" || direction == "down")) {
        snapshot.direction = direction.get<std::string>();
    }
    snapshot.days = _days(jsonField(map, "days"));
    snapshot.navDate = _optionalText(jsonField(map, "navDate"));
    snapshot.status = asString(jsonField(map, "status"), kTrendStatusUnavailable);
    snapshot.source = asString(jsonField(map, "source"));
    snapshot.version = asString(jsonField(map, "version"));
    snapshot.calculatedAt = asString(jsonField(map, "calculatedAt"));
    return snapshot;
}

Json ConsecutiveTrendSnapshot::toJson() const {
    Json map = Json::object();
    map["code"] = code;
    map["direction"] = direction ? Json(*direction) : Json();
    map["days"] = days;
    map["navDate"] = navDate ? Json(*navDate) : Json();
    map["status"] = status;
    map["source"] = source;
    map["version"] = version;
    map["calculatedAt"] = calculatedAt;
    return map;
}

bool ConsecutiveTrendSnapshot::isConfirmed() const {
    return status == kTrendStatusConfirmed && days >= 3 && (direction == "up" || direction == "down");
}

} // namespace varnelo
