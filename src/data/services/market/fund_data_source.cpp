/*
 * Turns a fund's name and stored source fields into the ordered list of valuation source ids to
 * ask. resolveFundValuationSourceIds joins two separate decisions: the name settles which ids are
 * allowed, and the stored id with its source name settles which one comes first. Unusable input
 * falls back to source 2 or to the first allowed id instead of failing. One compiled regular
 * expression is the only thing kept between calls.
 */
#include "data/services/market/fund_data_source.h"

#include "core/json/json.h"
#include "data/models/fund_models.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <charconv>

namespace varnelo {
namespace {

// A decimal integer text ("3", "+3", "-3"); none for anything else.
std::optional<std::int64_t> _decimalInteger(std::string_view text) {
    // from_chars reads a leading minus but not a plus, so the plus is cut off here. "+-3" has to
    // be refused by hand, or the rest would be read as -3.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up the whole text: "3.0" stops at the dot and gives none, as does a
    // value too large for 64 bits.
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Whether a name holds both parts of the ETF feeder pattern ("ETF" in any case, "联接" or "连接"):
// without them it cannot match, and most names skip the regex and their UTF-16 copy.
bool _mayNameEtfFeeder(std::string_view name) {
    if (name.find("联接") == std::string_view::npos && name.find("连接") == std::string_view::npos) {
        return false;
    }
    for (std::size_t i = 0; i + 3 <= name.size(); ++i) {
        // Setting bit 0x20 lowers an ASCII letter. The bytes of a multi-byte UTF-8 character keep
        // their high bit, so none of them can pass for a letter.
        const auto lower = [&name](std::size_t at) { return static_cast<char>(name[at] | 0x20); };
        if (lower(i) == 'e' && lower(i + 1) == 't' && lower(i + 2) == 'f') {
            return true;
        }
    }
    return false;
}

} // namespace

std::string valuationSourceName(int sourceId) {
    switch (sourceId) {
    case kFundgzSourceId:
        return "fundgz";
    case kSinaDs3SourceId:
        return "sina_ds3";
    default:
        return "sina_ds2";
    }
}

std::optional<int> valuationSourceIdFromName(std::string_view name) {
    if (name == "fundgz") {
        return kFundgzSourceId;
    }
    if (name == "sina_ds2") {
        return kSinaDs2SourceId;
    }
    if (name == "sina_ds3") {
        return kSinaDs3SourceId;
    }
    return std::nullopt;
}

std::vector<int> valuationSourceIdsForFund(const Json& name) {
    static const QRegularExpression etfFeeder(QStringLiteral("ETF.*(?:联接|连接)|(?:联接|连接).*ETF"),
                                              QRegularExpression::CaseInsensitiveOption);
    const std::string text = name.is_null() ? std::string() : asString(name);
    if (_mayNameEtfFeeder(text) && etfFeeder.match(QString::fromStdString(text)).hasMatch()) {
        return {kFundgzSourceId, kSinaDs2SourceId, kSinaDs3SourceId};
    }
    return {kSinaDs2SourceId, kSinaDs3SourceId};
}

int normalizeActiveValuationSourceId(const Json& value) {
    std::optional<std::int64_t> id;
    if (value.is_number_integer()) {
        id = asInt(value);
    } else if (!value.is_number() && !value.is_null()) {
        id = _decimalInteger(asString(value));
    }
    // The range is tested in 64 bits before narrowing: the text "4294967299" cast to int first
    // would come out as 3.
    if (id && *id >= kFundgzSourceId && *id <= kSinaDs3SourceId) {
        return static_cast<int>(*id);
    }
    return kSinaDs2SourceId;
}

int resolveStoredValuationSourceId(const Json& dataSource, const Json& valuationSource) {
    const int id = normalizeActiveValuationSourceId(dataSource);
    // The type test must come first, since get_ref throws on a value that is not a string.
    const bool namedFundgz =
        valuationSource.is_string() && valuationSource.get_ref<const std::string&>() == "fundgz";
    return id == kFundgzSourceId && !namedFundgz ? kSinaDs2SourceId : id;
}

std::vector<int> resolveFundValuationSourceIds(const Json& dataSource, const Json& name,
                                               const Json& valuationSource) {
    const std::vector<int> allowed = valuationSourceIdsForFund(name);
    int preferred = resolveStoredValuationSourceId(dataSource, valuationSource);
    // An ETF feeder fund with stored id 3 gets [3, 1, 2]. Another fund stored as 1 with "fundgz"
    // is allowed only [2, 3], so its preferred id becomes 2 and the list [2, 3].
    if (std::find(allowed.begin(), allowed.end(), preferred) == allowed.end()) {
        preferred = allowed.front();
    }
    std::vector<int> ids{preferred};
    for (const int id : allowed) {
        if (id != preferred) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::string joinValuationSourceIds(const std::vector<int>& sourceIds) {
    std::string key;
    for (std::size_t i = 0; i < sourceIds.size(); ++i) {
        if (i > 0) {
            key += ',';
        }
        key += std::to_string(sourceIds[i]);
    }
    return key;
}

} // namespace varnelo
