/*
 * Combines ranking rows from a new fetch with rows from a fallback list, and converts rows to and
 * from fund summaries. For a list merge, the fallback rows are indexed by fund code once, then
 * each new row looks up its partner and the two are merged key by key. The merged fields are
 * picked from ordered candidate lists, so a field that is null or unreadable in one place can
 * still be filled from the next. The index and the candidate lists hold pointers into the caller's
 * rows, which must stay alive and unmoved while these are in use.
 */
#include "data/services/market/ranking_row_merge.h"

#include "core/json/json_text.h"
#include "data/models/fund_models.h"

#include <initializer_list>

namespace varnelo {
namespace {

// The NAV-change keys of a row, in the order they are looked at.
constexpr const char* kChangeKeys[] = {"zzl",  "ZZL",  "jzzzl",    "JZZZL",
                                       "rzdf", "RZDF", "navchgRt", "NAVCHGRT"};

// The result has two slots per key, all of `row` before any of `fallback`; a null `fallback`
// contributes JSON nulls, which both pick functions skip. The pointers refer into the two maps, so
// use the list before either changes.
std::vector<const Json*> _candidates(const Json& row, const Json* fallback,
                                     std::initializer_list<const char*> keys) {
    std::vector<const Json*> found;
    found.reserve(keys.size() * 2);
    for (const Json* map : {&row, fallback}) {
        for (const char* key : keys) {
            found.push_back(map ? &jsonField(*map, key) : &jsonNull());
        }
    }
    return found;
}

// An absent value becomes JSON null, so the merged key is still written.
Json _orNull(const std::optional<double>& value) {
    return value ? Json(*value) : Json();
}

Json _orNull(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json();
}

// The first key of `keys` whose value in `row` is not null.
const Json& _firstNotNull(const Json& row, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const Json& value = jsonField(row, key);
        if (!value.is_null()) {
            return value;
        }
    }
    return jsonNull();
}

} // namespace

std::string extractRankingRowCode(const Json& row) {
    for (const char* key : {"bzdm", "FCODE", "code"}) {
        std::string code = asString(jsonField(row, key));
        if (!code.empty()) {
            return code;
        }
    }
    return {};
}

std::optional<std::string> pickRankingText(const std::vector<const Json*>& candidates) {
    for (const Json* candidate : candidates) {
        if (candidate && !candidate->is_null()) {
            std::string text = asString(*candidate);
            if (!text.empty()) {
                return text;
            }
        }
    }
    return std::nullopt;
}

// A text that does not parse does not end the search. With the candidates "--" and "1.5" the first
// gives no finite number and the result is 1.5.
std::optional<double> pickRankingNumeric(const std::vector<const Json*>& candidates) {
    for (const Json* candidate : candidates) {
        if (candidate && (candidate->is_number() || candidate->is_string())) {
            if (const auto value = finiteNumber(asDouble(*candidate))) {
                return value;
            }
        }
    }
    return std::nullopt;
}

Json mergeRankingRowWithFallback(const Json& row, const Json* fallback) {
    if (!fallback) {
        return row;
    }
    // A fallback that is not a map contributes no keys, but the merge still goes on and writes the
    // seven merged keys.
    Json merged = fallback->is_object() ? *fallback : Json::object();
    if (row.is_object()) {
        for (auto it = row.begin(); it != row.end(); ++it) {
            merged[it.key()] = it.value();
        }
    }
    // The picks read the original `row` and `fallback`, not `merged`, because the copy above may
    // have put a null over a good fallback value. With "gsz" null in the row and "1.25" in the
    // fallback, the copy leaves null and the pick then writes 1.25.
    merged["dwjz"] = _orNull(pickRankingNumeric(_candidates(row, fallback, {"dwjz", "DWJZ"})));
    merged["jzrq"] = _orNull(pickRankingText(_candidates(row, fallback, {"jzrq", "JZRQ"})));
    merged["gsz"] = _orNull(pickRankingNumeric(_candidates(row, fallback, {"gsz", "GSZ"})));
    merged["gszzl"] = _orNull(pickRankingNumeric(_candidates(row, fallback, {"gszzl", "GSZZL"})));
    merged["gztime"] = _orNull(pickRankingText(_candidates(row, fallback, {"gztime", "GZTIME"})));
    std::vector<const Json*> changes;
    // All eight change keys of the row come before the first one of the fallback, so a "NAVCHGRT"
    // in the row beats a "zzl" in the fallback.
    for (const Json* map : {&row, fallback}) {
        for (const char* key : kChangeKeys) {
            changes.push_back(map ? &jsonField(*map, key) : &jsonNull());
        }
    }
    merged["zzl"] = _orNull(pickRankingNumeric(changes));
    merged["lastNav"] = _orNull(pickRankingNumeric(_candidates(row, fallback, {"lastNav", "LASTNAV"})));
    return merged;
}

RankingRowIndex::RankingRowIndex(const std::vector<Json>* rows) {
    if (!rows) {
        return;
    }
    byCode_.reserve(rows->size());
    for (const Json& row : *rows) {
        std::string code = extractRankingRowCode(row);
        if (!code.empty()) {
            // The stored address is that of the element in `rows`, so growing or destroying that
            // list invalidates the index.
            byCode_.insert_or_assign(std::move(code), &row);
        }
    }
}

const Json* RankingRowIndex::find(const std::string& code) const {
    const auto found = byCode_.find(code);
    return found == byCode_.end() ? nullptr : found->second;
}

std::vector<Json> mergeRankingRowsWithFallback(const std::vector<Json>& rows,
                                               const std::vector<Json>* fallback) {
    if (!fallback || fallback->empty()) {
        return rows;
    }
    const RankingRowIndex index(fallback);
    std::vector<Json> merged;
    merged.reserve(rows.size());
    for (const Json& row : rows) {
        // A row without a code looks up "", which the index never holds, so it gets no fallback
        // and is returned as it came, without the seven keys being added.
        merged.push_back(mergeRankingRowWithFallback(row, index.find(extractRankingRowCode(row))));
    }
    return merged;
}

FundSummary mapRankingRow(const Json& row) {
    Json summary = Json::object();
    summary["code"] = _firstNotNull(row, {"bzdm", "FCODE", "code"});
    summary["name"] = _firstNotNull(row, {"jjjc", "SHORTNAME", "name"});
    summary["dwjz"] = _firstNotNull(row, {"dwjz", "DWJZ"});
    summary["jzrq"] = _firstNotNull(row, {"jzrq", "JZRQ"});
    summary["gsz"] = _firstNotNull(row, {"gsz", "GSZ"});
    summary["gszzl"] = _firstNotNull(row, {"gszzl", "GSZZL"});
    summary["gztime"] = _firstNotNull(row, {"gztime", "GZTIME"});
    // These keys repeat the order of kChangeKeys; keep the two lists in step, or the merge and the
    // summary would prefer different sources.
    summary["zzl"] =
        _firstNotNull(row, {"zzl", "ZZL", "jzzzl", "JZZZL", "rzdf", "RZDF", "navchgRt", "NAVCHGRT"});
    summary["lastNav"] = _firstNotNull(row, {"lastNav", "LASTNAV"});
    return FundSummary::fromJson(summary);
}

Json rankingRowWithSummaryFields(const Json& row, const FundSummary& merged) {
    Json out = row.is_object() ? row : Json::object();
    // A field the summary lacks overwrites the row's old value with null instead of leaving it in
    // place.
    out["dwjz"] = _orNull(merged.dwjz());
    out["jzrq"] = _orNull(merged.jzrq());
    out["gsz"] = _orNull(merged.gsz());
    out["gszzl"] = _orNull(merged.gszzl());
    out["gztime"] = _orNull(merged.gztime());
    out["zzl"] = _orNull(merged.zzl());
    out["lastNav"] = _orNull(merged.lastNav());
    return out;
}

} // namespace varnelo
