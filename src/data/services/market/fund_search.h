#pragma once

#include "core/json/json_fwd.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

// One entry of the Eastmoney fund code list ("/js/fundcode_search.js").
struct FundCodeListEntry {
    std::string code;
    // The script's second element (the name's pinyin initials); may be empty.
    std::string pinyin;
    std::string name;
    // The fund type text (the fourth element); may be empty.
    std::string type;

    // {"code", "CODE", "name", "NAME", "SHORTNAME", "pinyin" (when not empty), "FundBaseType" and
    // "CATEGORYDESC" (both when the type is not empty)}: the raw row the platform search returns.
    Json toJson() const;

    bool operator==(const FundCodeListEntry&) const = default;
};

// What the fuzzy ranking compares of a query or a fund name. Texts are UTF-16 code units, the
// units the edit distance counts.
struct FundQuerySignals {
    // normalizeFundText of the text.
    std::u16string normalized;
    // `normalized` without the product-form words ("基金", "ETF联接", "联接" with an optional
    // letter, "ETF", "LOF") and a final share-class letter (with an optional "类").
    std::u16string core;
    bool hasETF = false;
    bool hasLOF = false;
    bool hasLink = false;
    // The share-class letter at the end of `normalized` (an optional "类" after it); 0 when none.
    char16_t shareClass = 0;
};

// Upper case, full-width brackets as ASCII ones, "QDII" (with brackets around it) removed, then
// everything but the CJK ideographs U+4E00..U+9FA5, A-Z, 0-9 and "(" ")" removed.
std::u16string normalizeFundText(std::string_view text);
FundQuerySignals parseFundQuerySignals(std::string_view text);
// Levenshtein distance divided by the longer length: 0 when both are empty, 1 when one is.
double normalizedEditDistance(std::u16string_view a, std::u16string_view b);

// The fuzzy score of a code list entry for a query (lower is better): the normalised edit distance of
// the two normalised texts, -0.25 when the name (or its normalised form) contains the query's, -0.18
// when its core contains the query's core, +0.22 when their first two characters differ, +0.18 and
// +0.12 when one has "ETF" or "LOF" and the other not, +0.7 for a feeder query and a name that is no
// feeder, +0.14 the other way round, -0.45 for the query's share class and +1.05 for another one,
// -1.0 for an equal code. `querySignals` and `nameSignals` are parseFundQuerySignals of each.
double fundSearchScore(std::string_view query, const FundQuerySignals& querySignals,
                       const FundCodeListEntry& entry, const FundQuerySignals& nameSignals);

// The entries of a code list script: the first "var r = [...];" array, each element of at least
// three items (code, pinyin, name, type) with a code and a name. Empty for a script without the
// array or with one that does not decode.
std::vector<FundCodeListEntry> parseFundCodeSearchList(std::string_view script);

// The code list with what the fuzzy ranking needs of every name worked out once, so a search costs
// one bounded edit distance per entry. Immutable; shared by the searches while it is cached.
class FundCodeSearchList {
public:
    // The best entries at most.
    static constexpr std::size_t kMaxRanked = 12;

    explicit FundCodeSearchList(std::vector<FundCodeListEntry> entries);
    ~FundCodeSearchList();
    FundCodeSearchList(const FundCodeSearchList&) = delete;
    FundCodeSearchList& operator=(const FundCodeSearchList&) = delete;

    const std::vector<FundCodeListEntry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

    // The entries whose code is `code`.
    std::vector<FundCodeListEntry> withCode(std::string_view code) const;

    // The fuzzy ranking: every entry scored by the edit distance of the normalised texts, adjusted
    // for containment, first characters, ETF/LOF/feeder marks, share class and an equal code; entries
    // scoring above 0.62 are dropped unless their name contains the query. The best 12, lowest score
    // first (equal scores in list order). Empty for a query whose normalised form is empty.
    std::vector<FundCodeListEntry> rank(std::string_view query) const;

private:
    struct Indexed;

    std::vector<FundCodeListEntry> entries_;
    std::vector<Indexed> index_;
    // Every name and code (UTF-8), and every normalised name and core (UTF-16), one after another.
    std::string bytes_;
    std::u16string units_;
};

} // namespace varnelo
