/*
 * Turns peer-fund texts into groups of items and formats the small texts shown beside them.
 * buildSameTypeFundGroups picks the JSON value, and sameTypeFundGroupsOf walks it as a list or as
 * literal text. Both routes send their entries through parseSameTypeEntry and finish a group with
 * deduplicateSameTypeFunds, so the two forms obey the same rules. The functions keep no state
 * between calls; a group's position in the result is what links it to its period label.
 */
#include "features/fund_detail/same_type_funds.h"

#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"
#include "data/services/market/same_type_text.h"
#include "features/common/form_numbers.h"
#include "features/fund_detail/fund_detail_blocks.h"
#include "shared/china_time.h"

#include <QString>

#include <array>
#include <cstdio>
#include <unordered_set>

namespace varnelo {

namespace {

std::optional<SameTypeFundItem> _itemOf(std::string_view entry) {
    return parseSameTypeEntry(entry);
}

// The entries arrive already split by parseSameTypeGroupText. One that does not parse is dropped
// without affecting its neighbours.
SameTypeFundGroup _groupOfTexts(const std::vector<std::string>& entries) {
    SameTypeFundGroup group;
    for (const std::string& entry : entries) {
        if (auto item = _itemOf(entry)) {
            group.push_back(std::move(*item));
        }
    }
    return deduplicateSameTypeFunds(group);
}

// An entry that is not a text is dumped to JSON text and parsed like the others, so whether it
// counts depends on its "_" separators alone. A null is skipped before that, as it has no text to
// offer.
SameTypeFundGroup _groupOfList(const Json& list) {
    SameTypeFundGroup group;
    for (const Json& entry : list) {
        if (entry.is_null()) {
            continue;
        }
        const std::string text = entry.is_string()
                                     ? std::string(trimText(entry.get_ref<const std::string&>()))
                                     : std::string(trimText(dumpJson(entry)));
        if (text.empty()) {
            continue;
        }
        if (auto item = _itemOf(text)) {
            group.push_back(std::move(*item));
        }
    }
    return deduplicateSameTypeFunds(group);
}

} // namespace

std::vector<SameTypeFundGroup> buildSameTypeFundGroups(const FundSummary* fund, const Json& pingzhongdata) {
    const Json& snapshot = detailRawField(fund, "sameTypeSnapshot");
    const Json& cached = jsonField(snapshot, "groups");
    if (!cached.is_null()) {
        return sameTypeFundGroupsOf(cached);
    }
    return sameTypeFundGroupsOf(jsonField(pingzhongdata, "swithSameType"));
}

// An inner list with no usable entry still adds an empty group, which keeps the groups after it at
// their period's index.
std::vector<SameTypeFundGroup> sameTypeFundGroupsOf(const Json& value) {
    std::vector<SameTypeFundGroup> groups;
    if (value.is_array()) {
        for (const Json& element : value) {
            if (element.is_array()) {
                groups.push_back(_groupOfList(element));
            }
        }
    } else if (value.is_string()) {
        for (const std::vector<std::string>& entries :
             parseSameTypeGroupText(value.get_ref<const std::string&>())) {
            groups.push_back(_groupOfTexts(entries));
        }
    }
    return groups;
}

// Splits at the first and the last "_", so those between them stay in the name: "000001_A_B_1.5"
// has them at 6 and 10, giving code "000001", name "A_B" and change 1.5. One "_" alone makes both
// positions equal and yields none.
std::optional<SameTypeFundItem> parseSameTypeEntry(std::string_view entry) {
    const std::size_t first = entry.find('_');
    const std::size_t last = entry.rfind('_');
    if (first == std::string_view::npos || first == last) {
        return std::nullopt;
    }
    SameTypeFundItem item;
    item.code = std::string(entry.substr(0, first));
    item.name = std::string(entry.substr(first + 1, last - first - 1));
    // A text reading as "NaN" or "Infinity" is no change.
    item.periodChange = finiteNumber(asDouble(Json(std::string(entry.substr(last + 1)))));
    return item;
}

SameTypeFundGroup deduplicateSameTypeFunds(const SameTypeFundGroup& items) {
    SameTypeFundGroup kept;
    std::unordered_set<std::string> seen;
    for (const SameTypeFundItem& item : items) {
        // The limit counts kept items, not those read: blanks and repeats before the twentieth
        // kept one take up no room.
        if (kept.size() >= kSameTypeGroupLimit) {
            break;
        }
        // The trimmed name serves only as the key; the item is kept with its name as it came. The
        // code plays no part, so two codes under one name count as a repeat.
        const std::string key(trimText(item.name));
        if (key.empty() || !seen.insert(key).second) {
            continue;
        }
        kept.push_back(item);
    }
    return kept;
}

std::string sameTypePeriodLabel(int index) {
    static const std::array<const char*, 5> labels = {"近1年", "近2年", "近3年", "近5年", "今年来"};
    // The bounds are tested as int, before the cast, so a negative index takes the numbered form
    // instead of wrapping to a huge position.
    if (index >= 0 && index < static_cast<int>(labels.size())) {
        return labels[static_cast<std::size_t>(index)];
    }
    return "周期" + std::to_string(index + 1);
}

// With no groups the result is still 0, so a caller has to check for an empty list before indexing
// with it.
int clampSameTypePeriod(int index, int groupCount) {
    return index >= 0 && index < groupCount ? index : 0;
}

std::string formatSameTypeTimestamp(const std::optional<std::string>& text) {
    if (!text || trimText(*text).empty()) {
        return "-- --";
    }
    if (const auto time = parseChinaDateTime(*text)) {
        char buffer[16];
        // "MM-dd HH:mm" takes 11 characters and the terminator, which fits the 16 of the buffer.
        std::snprintf(buffer, sizeof buffer, "%02d-%02d %02d:%02d", time->month(), time->day(), time->hour(),
                      time->minute());
        return buffer;
    }
    const QString characters = QString::fromStdString(*text);
    // Counted in QString characters, not bytes, so the cut cannot split a multi-byte UTF-8
    // sequence. In a text laid out like "2025-07-01 15:00:00" the 11 characters from index 5 are
    // "07-01 15:00".
    if (characters.size() < 17) {
        return *text;
    }
    return characters.mid(5, 11).toStdString();
}

std::string sameTypeTimestampOf(const FundSummary* fund) {
    if (!fund) {
        return formatSameTypeTimestamp(std::nullopt);
    }
    return formatSameTypeTimestamp(fund->gztime() ? fund->gztime() : fund->jzrq());
}

std::string sameTypeChangeText(std::optional<double> change) {
    return formatSigned(change.value_or(0), PlusSign::fromZero) + "%";
}

// Takes a missing change as 0 just as sameTypeChangeText does, so text and direction agree for it.
bool sameTypeChangeRises(std::optional<double> change) {
    return change.value_or(0) >= 0;
}

} // namespace varnelo
