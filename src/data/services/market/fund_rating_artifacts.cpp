/*
 * Extracts JSON maps from script-like rating texts and assembles the artifacts kept per fund.
 * ratingDataFromReply uses parseJsonLikePayload only for replies that did not arrive decoded;
 * buildPingzhongArtifacts works on maps that are already parsed. Input that cannot be used ends as
 * an empty map or a left-out key.
 */
#include "data/services/market/fund_rating_artifacts.h"

#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/services/market/fund_detail_series.h"

#include <QRegularExpression>
#include <QString>

namespace varnelo {
namespace {

bool _isNonEmptyRatingMap(const Json& value) {
    return value.is_object() && !value.empty();
}

std::optional<Json> _decodedMap(std::string_view text) {
    std::optional<Json> decoded = parseJson(text);
    if (decoded && decoded->is_object()) {
        return decoded;
    }
    return std::nullopt;
}

} // namespace

Json parseJsonLikePayload(std::string_view raw) {
    const std::string_view text = trimText(raw);
    if (text.empty()) {
        return Json::object();
    }
    // The greedy body runs across line breaks to the last brace, and the end anchor allows only
    // spaces and one semicolon after it. Being static, the pattern is built once.
    static const QRegularExpression assignment(QStringLiteral("var\\s+\\w+\\s*=\\s*({[\\s\\S]*})\\s*;?$"),
                                               QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match =
        assignment.match(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    if (match.hasMatch()) {
        // A match that does not decode to a map is not final; the brace search below still gets
        // its turn.
        if (auto decoded = _decodedMap(match.captured(1).toStdString())) {
            return std::move(*decoded);
        }
    }
    const auto open = text.find('{');
    const auto close = text.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
        return Json::object();
    }
    // For cb({"a":1}) the braces sit at 3 and 9, so 7 characters are decoded; the +1 keeps the
    // closing brace.
    return _decodedMap(text.substr(open, close - open + 1)).value_or(Json::object());
}

Json ratingDataFromReply(const std::optional<Json>& decoded, std::string_view text) {
    if (decoded) {
        const Json& data = jsonField(*decoded, "Data");
        // A decoded reply without a "Data" map ends here as the empty map; the text is not
        // consulted.
        return data.is_object() ? data : Json::object();
    }
    Json parsed = parseJsonLikePayload(text);
    const Json& data = jsonField(parsed, "Data");
    if (data.is_object()) {
        return data;
    }
    return parsed;
}

Json buildPingzhongArtifacts(const Json& script, const Json& periodReturns, std::chrono::sys_days today) {
    const bool hasScript = _isNonEmptyRatingMap(script);
    const bool hasReturns = _isNonEmptyRatingMap(periodReturns);
    Json artifacts = Json::object();
    if (hasReturns) {
        artifacts["periodReturns"] = periodReturns;
    }
    // The extracts are derived from the script alone, so period returns without a script produce
    // no extract keys.
    if (hasScript) {
        artifacts["pingzhongdata"] = script;
        addSeriesExtracts(artifacts, script, today);
    }
    return artifacts;
}

} // namespace varnelo
