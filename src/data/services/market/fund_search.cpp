/*
 * Finds the funds of a code list that best match a typed query. The list's script is cut down to
 * one JSON array and decoded into entries, and FundCodeSearchList then works out the signals of
 * every name once and stores them in shared buffers. A search puts the query through the same
 * normalisation, drops hopeless names by cheap lower bounds, and runs a bounded edit distance on
 * the rest. The score is that distance plus a fixed series of adjustments; fundSearchScore and
 * rank take them from the same helper, so a change to the adjustments reaches both.
 */
#include "data/services/market/fund_search.h"

#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"

#include <QString>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <tuple>

namespace varnelo {
namespace {

// A score exactly at the limit is still kept; above it, an entry stays only when its name contains
// the query as typed.
constexpr double kScoreLimit = 0.62;
// Pruning by a lower bound of the score keeps this much away from the limit, so rounding in the
// bound never drops an entry the exact score keeps.
constexpr double kPruneMargin = 1e-9;

constexpr char16_t kLei = u'类';

bool _isUpperLetter(char16_t c) {
    return c >= u'A' && c <= u'Z';
}

// Expects text that is already upper case with ASCII brackets: a lower-case letter or a full-width
// bracket is refused here, which is why normalizeFundText converts both first.
bool _isKept(char16_t c) {
    return (c >= 0x4E00 && c <= 0x9FA5) || _isUpperLetter(c) || (c >= u'0' && c <= u'9') || c == u'(' ||
           c == u')';
}

// `at` may equal the text's length, which compares an empty piece, but must not go beyond it,
// since substr throws there.
bool _startsWith(std::u16string_view text, std::size_t at, std::u16string_view part) {
    return text.substr(at, part.size()) == part;
}

// An empty `part` is found in any text, so callers that must not count that as a match test for it
// themselves.
bool _searchContains(std::u16string_view text, std::u16string_view part) {
    return text.find(part) != std::u16string_view::npos;
}

// One pass from left to right: pieces that join up after a removal are not looked at again, so
// taking "ETF" out of "EETFTF" leaves "ETF". `part` must not be empty, or the index would never
// advance.
void _removeAll(std::u16string& text, std::u16string_view part) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (_startsWith(text, i, part)) {
            i += part.size();
        } else {
            out += text[i++];
        }
    }
    text = std::move(out);
}

// The length of a share-class mark ending the text: a letter, or a letter and "类"; 0 when none.
std::size_t _shareClassMarkLength(std::u16string_view text) {
    const std::size_t n = text.size();
    if (n >= 2 && text[n - 1] == kLei && _isUpperLetter(text[n - 2])) {
        return 2;
    }
    return n >= 1 && _isUpperLetter(text[n - 1]) ? 1 : 0;
}

// Reduces a normalised text to the words that tell funds apart. "红利ETF联接C类" loses "ETF联接" and
// becomes "红利C类", then loses the final mark and becomes "红利". "ETF联接" has to go before "联接": the
// loop for the latter also eats the following letter, which would leave a "类" that no longer
// counts as a mark.
std::u16string _core(std::u16string text) {
    _removeAll(text, u"基金");
    _removeAll(text, u"ETF联接");
    // "联接" and the letter right after it, if any.
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (_startsWith(text, i, u"联接")) {
            i += 2;
            if (i < text.size() && _isUpperLetter(text[i])) {
                ++i;
            }
        } else {
            out += text[i++];
        }
    }
    text = std::move(out);
    _removeAll(text, u"ETF");
    _removeAll(text, u"LOF");
    // Measured only after "ETF" and "LOF" are gone, otherwise their final "F" would be taken for a
    // share class. The mark is never longer than the text, so the size cannot wrap below zero.
    text.resize(text.size() - _shareClassMarkLength(text));
    return text;
}

// The Levenshtein distance of `a` and `b`, or any number above `limit` once it is sure to exceed it.
std::size_t _levenshtein(std::u16string_view a, std::u16string_view b,
                         std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    // The distance is symmetric, so the shorter text can always supply the columns, which keeps
    // the row small.
    if (a.size() < b.size()) {
        std::swap(a, b);
    }
    // The lengths alone force this many insertions, so the table can be skipped. With the default
    // limit the test is never true, and `limit + 1` cannot overflow.
    if (a.size() - b.size() > limit) {
        return limit + 1;
    }
    // One row of the table; names are short, so it lives on the stack.
    constexpr std::size_t kStackRow = 128;
    std::size_t stackRow[kStackRow];
    std::vector<std::size_t> heapRow;
    std::size_t* row = stackRow;
    // Texts of up to 127 units fit the stack row; the heap is used only when the shorter one is
    // longer than that.
    if (b.size() + 1 > kStackRow) {
        heapRow.resize(b.size() + 1);
        row = heapRow.data();
    }
    // Row zero: building the first j units of `b` from nothing takes j insertions.
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous row's value one column to the left. It has to be saved before row[j]
        // is overwritten, because the substitution step of the next column reads it.
        std::size_t diagonal = row[0];
        row[0] = i;
        std::size_t rowMinimum = row[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
            rowMinimum = std::min(rowMinimum, row[j]);
        }
        // No later row goes below the smallest value of this one.
        if (rowMinimum > limit) {
            return limit + 1;
        }
    }
    return row[b.size()];
}

// Where the code list's array starts and ends: "var", white space, "r", optional white space, "=",
// optional white space, then "[" up to the first "];".
std::string_view _codeListArray(std::string_view script) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    // A candidate that fails any step below only moves the search to the next "var", so "var rows
    // = [" is passed over at the "o" and a later "var r = [" is still found.
    for (std::size_t at = script.find("var"); at != std::string_view::npos; at = script.find("var", at + 1)) {
        std::size_t i = at + 3;
        const std::size_t spaceStart = i;
        while (i < script.size() && isSpace(script[i])) {
            ++i;
        }
        if (i == spaceStart || i >= script.size() || script[i] != 'r') {
            continue;
        }
        ++i;
        while (i < script.size() && isSpace(script[i])) {
            ++i;
        }
        if (i >= script.size() || script[i] != '=') {
            continue;
        }
        ++i;
        while (i < script.size() && isSpace(script[i])) {
            ++i;
        }
        if (i >= script.size() || script[i] != '[') {
            continue;
        }
        // The cut keeps the "]" and leaves out the ";", so the result is a bare JSON array. An
        // array that is never closed ends the search with an empty view.
        const std::size_t end = script.find("];", i + 1);
        if (end == std::string_view::npos) {
            return {};
        }
        return script.substr(i, end + 1 - i);
    }
    return {};
}

// The score's adjustments of one entry, in the order they are added to its distance.
struct ScoreAdjustments {
    double values[9] = {};
    std::size_t count = 0;

    // Does not check for room. One entry gets at most eight values: two for containment and six
    // for the marks, as the two feeder cases exclude each other. Adding more kinds of adjustment
    // means checking the array's size.
    void add(double value) { values[count++] = value; }
    // Adds one value at a time in the stored order, because floating-point sums depend on it; the
    // same order gives the same score wherever it is worked out.
    double appliedTo(double distance) const {
        for (std::size_t i = 0; i < count; ++i) {
            distance += values[i];
        }
        return distance;
    }
};

// What the score reads of one entry.
struct NameView {
    // The texts are borrowed, from an entry and its signals in _viewOf or from the list's buffers
    // in rank, so the view must not outlive them.
    std::string_view name;
    std::string_view code;
    std::u16string_view normalized;
    std::u16string_view core;
    char16_t shareClass = 0;
    bool hasETF = false;
    bool hasLOF = false;
    bool hasLink = false;
};

NameView _viewOf(const FundCodeListEntry& entry, const FundQuerySignals& n) {
    return NameView{entry.name,   entry.code, n.normalized, n.core,
                    n.shareClass, n.hasETF,   n.hasLOF,     n.hasLink};
}

// The adjustments that do not depend on containment, in score order after the two containment ones.
void _addMarkAdjustments(ScoreAdjustments& adjustments, std::string_view query, const FundQuerySignals& q,
                         const NameView& n) {
    // Texts shorter than two units are left out of this comparison and take no penalty.
    if (q.normalized.size() >= 2 && n.normalized.size() >= 2 &&
        n.normalized.substr(0, 2) != std::u16string_view(q.normalized).substr(0, 2)) {
        adjustments.add(0.22);
    }
    if (q.hasETF != n.hasETF) {
        adjustments.add(0.18);
    }
    if (q.hasLOF != n.hasLOF) {
        adjustments.add(0.12);
    }
    if (q.hasLink && !n.hasLink) {
        adjustments.add(0.7);
    }
    if (!q.hasLink && n.hasLink) {
        adjustments.add(0.14);
    }
    // A query without a class letter is neutral here. With one, a name that has no letter at all
    // takes the same +1.05 as a name with a different letter.
    if (q.shareClass != 0) {
        adjustments.add(n.shareClass == q.shareClass ? -0.45 : 1.05);
    }
    // Compares the trimmed query, not its normalised form. The bonus is what lets a code find its
    // fund: "000123" against the name "红利混合" has distance 1, +0.22 for the first characters and
    // -1.0 for the code, so 0.22 and within the limit.
    if (n.code == query) {
        adjustments.add(-1.0);
    }
}

// `nameHasQuery` is passed in because rank needs it for its own decisions as well. The raw and the
// normalised containment share one bonus, so a name matching both ways still gets -0.25 once.
ScoreAdjustments _adjustmentsFor(std::string_view query, const FundQuerySignals& q, const NameView& n,
                                 bool nameHasQuery) {
    ScoreAdjustments adjustments;
    if (nameHasQuery || _searchContains(n.normalized, q.normalized)) {
        adjustments.add(-0.25);
    }
    // A query such as "ETF" has an empty core, which would be found in every name and hand out the
    // bonus to all of them.
    if (!q.core.empty() && _searchContains(n.core, q.core)) {
        adjustments.add(-0.18);
    }
    _addMarkAdjustments(adjustments, query, q, n);
    return adjustments;
}

} // namespace

Json FundCodeListEntry::toJson() const {
    Json row = Json::object();
    row["code"] = code;
    row["CODE"] = code;
    row["name"] = name;
    row["NAME"] = name;
    row["SHORTNAME"] = name;
    if (!pinyin.empty()) {
        row["pinyin"] = pinyin;
    }
    if (!type.empty()) {
        row["FundBaseType"] = type;
        row["CATEGORYDESC"] = type;
    }
    return row;
}

std::u16string normalizeFundText(std::string_view text) {
    const QString upper = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUpper();
    // Brackets are unified before the scan below, so that "（QDII）" is recognised in the same way
    // as "(QDII)".
    std::u16string bracketed;
    bracketed.reserve(static_cast<std::size_t>(upper.size()));
    for (const QChar c : upper) {
        const char16_t unit = c.unicode();
        bracketed += unit == u'（' ? u'(' : unit == u'）' ? u')' : unit;
    }
    std::u16string out;
    out.reserve(bracketed.size());
    for (std::size_t i = 0; i < bracketed.size();) {
        // "QDII" with an optional "(" before and ")" after it.
        const std::size_t open = bracketed[i] == u'(' && _startsWith(bracketed, i + 1, u"QDII") ? 1 : 0;
        // An opening bracket is skipped only when "QDII" follows it directly, and a closing one
        // only when it comes right after: "全球（QDII）a" ends up as "全球A".
        if (_startsWith(bracketed, i + open, u"QDII")) {
            i += open + 4;
            if (i < bracketed.size() && bracketed[i] == u')') {
                ++i;
            }
            continue;
        }
        if (_isKept(bracketed[i])) {
            out += bracketed[i];
        }
        ++i;
    }
    return out;
}

// Serves queries and fund names alike, so both sides of a comparison are reduced by the same
// rules. "红利ETF联接C类" gives the core "红利", the class "C", and the ETF and link flags set.
FundQuerySignals parseFundQuerySignals(std::string_view text) {
    FundQuerySignals parsed;
    parsed.normalized = normalizeFundText(text);
    const std::u16string& normalized = parsed.normalized;
    // Stepping back by the mark's length lands on the letter whether or not "类" follows it.
    if (const std::size_t mark = _shareClassMarkLength(normalized); mark > 0) {
        parsed.shareClass = normalized[normalized.size() - mark];
    }
    parsed.core = _core(normalized);
    parsed.hasETF = _searchContains(normalized, u"ETF");
    parsed.hasLOF = _searchContains(normalized, u"LOF");
    parsed.hasLink = _searchContains(normalized, u"联接");
    return parsed;
}

double normalizedEditDistance(std::u16string_view a, std::u16string_view b) {
    // Has to come before the division, which would be zero by zero.
    if (a.empty() && b.empty()) {
        return 0;
    }
    if (a.empty() || b.empty()) {
        return 1;
    }
    return static_cast<double>(_levenshtein(a, b)) / static_cast<double>(std::max(a.size(), b.size()));
}

std::vector<FundCodeListEntry> parseFundCodeSearchList(std::string_view script) {
    std::vector<FundCodeListEntry> entries;
    const std::string_view array = _codeListArray(script);
    if (array.empty()) {
        return entries;
    }
    const std::optional<Json> decoded = parseJson(array);
    if (!decoded || !decoded->is_array()) {
        return entries;
    }
    entries.reserve(decoded->size());
    for (const Json& element : *decoded) {
        // A malformed element costs only itself; the rest of the list is still read.
        if (!element.is_array() || element.size() < 3) {
            continue;
        }
        // Filled by position, so the array's order (code, pinyin, name, type) must stay the order
        // in which the struct declares its fields.
        FundCodeListEntry entry{asString(element[0]), asString(element[1]), asString(element[2]),
                                element.size() > 3 ? asString(element[3]) : std::string()};
        if (!entry.code.empty() && !entry.name.empty()) {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

double fundSearchScore(std::string_view rawQuery, const FundQuerySignals& querySignals,
                       const FundCodeListEntry& entry, const FundQuerySignals& nameSignals) {
    const std::string_view query = trimText(rawQuery);
    return _adjustmentsFor(query, querySignals, _viewOf(entry, nameSignals),
                           entry.name.find(query) != std::string::npos)
        .appliedTo(normalizedEditDistance(querySignals.normalized, nameSignals.normalized));
}

// One entry's texts as places in the list's shared buffers: a search walks them in memory order.
struct FundCodeSearchList::Indexed {
    // Offsets rather than views, because the buffers may move while the constructor is still
    // appending to them. Name and code count bytes in bytes_; the normalised text and core count
    // UTF-16 units in units_. Positions have to fit 32 bits.
    std::uint32_t nameAt = 0;
    std::uint32_t nameLength = 0;
    std::uint32_t codeAt = 0;
    std::uint32_t codeLength = 0;
    std::uint32_t normalizedAt = 0;
    std::uint32_t normalizedLength = 0;
    std::uint32_t coreAt = 0;
    std::uint32_t coreLength = 0;
    char16_t shareClass = 0;
    bool hasETF = false;
    bool hasLOF = false;
    bool hasLink = false;
};

FundCodeSearchList::FundCodeSearchList(std::vector<FundCodeListEntry> entries)
    : entries_(std::move(entries)) {
    index_.reserve(entries_.size());
    // Takes the position before appending, so it is where the new text starts.
    const auto place = [](auto& buffer, const auto& text) {
        const auto at = static_cast<std::uint32_t>(buffer.size());
        buffer.append(text);
        return std::pair{at, static_cast<std::uint32_t>(text.size())};
    };
    for (const FundCodeListEntry& entry : entries_) {
        const FundQuerySignals parsed = parseFundQuerySignals(entry.name);
        Indexed indexed;
        std::tie(indexed.nameAt, indexed.nameLength) = place(bytes_, entry.name);
        std::tie(indexed.codeAt, indexed.codeLength) = place(bytes_, entry.code);
        std::tie(indexed.normalizedAt, indexed.normalizedLength) = place(units_, parsed.normalized);
        std::tie(indexed.coreAt, indexed.coreLength) = place(units_, parsed.core);
        indexed.shareClass = parsed.shareClass;
        indexed.hasETF = parsed.hasETF;
        indexed.hasLOF = parsed.hasLOF;
        indexed.hasLink = parsed.hasLink;
        // One record for each entry, in the same order: rank relies on index_[i] describing
        // entries_[i].
        index_.push_back(indexed);
    }
}

// Defined here because the header only declares Indexed, and destroying the vector needs the
// complete type.
FundCodeSearchList::~FundCodeSearchList() = default;

// An exact comparison over the whole list; entries that share a code are all returned, as copies
// in list order.
std::vector<FundCodeListEntry> FundCodeSearchList::withCode(std::string_view code) const {
    std::vector<FundCodeListEntry> found;
    for (const FundCodeListEntry& entry : entries_) {
        if (entry.code == code) {
            found.push_back(entry);
        }
    }
    return found;
}

std::vector<FundCodeListEntry> FundCodeSearchList::rank(std::string_view rawQuery) const {
    const std::string query(trimText(rawQuery));
    if (query.empty()) {
        return {};
    }
    const FundQuerySignals q = parseFundQuerySignals(query);
    // Reached by a query of nothing but dropped characters, such as "---". Past this point the
    // normalised query has at least one unit, so the divisions by the longer length below are
    // never by zero.
    if (q.normalized.empty()) {
        return {};
    }
    // The query's characters, for a cheap lower bound of the distance.
    auto inQuery = std::make_unique<std::bitset<0x10000>>();
    // One bit for each possible UTF-16 unit, so any unit can index the set without a range check.
    for (const char16_t c : q.normalized) {
        inQuery->set(c);
    }
    // The most the two containment adjustments can take off.
    const double bestContainment = -0.25 + (q.core.empty() ? 0.0 : -0.18);
    const std::string_view bytes = bytes_;
    const std::u16string_view units = units_;

    struct Scored {
        std::size_t entry;
        double score;
    };
    std::vector<Scored> kept;
    for (std::size_t i = 0; i < index_.size(); ++i) {
        const Indexed& x = index_[i];
        const NameView n{bytes.substr(x.nameAt, x.nameLength),
                         bytes.substr(x.codeAt, x.codeLength),
                         units.substr(x.normalizedAt, x.normalizedLength),
                         units.substr(x.coreAt, x.coreLength),
                         x.shareClass,
                         x.hasETF,
                         x.hasLOF,
                         x.hasLink};
        // Compares the raw bytes, so case matters. A hit exempts the entry from the pruning, the
        // edit limit and the score limit below.
        const bool nameHasQuery = n.name.find(query) != std::string_view::npos;
        if (!nameHasQuery && !n.normalized.empty()) {
            // An alignment keeps at most min(lengths, name characters found in the query) characters,
            // so the distance is at least the rest: entries that cannot make the limit, even with
            // both containment bonuses, cost neither a containment test nor a distance.
            ScoreAdjustments marks;
            _addMarkAdjustments(marks, query, q, n);
            const double floor = marks.appliedTo(0.0) + bestContainment;
            const std::size_t shorter = std::min(q.normalized.size(), n.normalized.size());
            const double longer = static_cast<double>(std::max(q.normalized.size(), n.normalized.size()));
            // The first bound needs only the lengths. A 2-unit query against a 10-unit name costs
            // at least 0.8; with +0.22, +0.18 and both bonuses of -0.43 that is 0.77, and the
            // entry is out.
            if ((longer - static_cast<double>(shorter)) / longer + floor > kScoreLimit + kPruneMargin) {
                continue;
            }
            // Repeated characters count each time, so this can only overstate what the two texts
            // share. That keeps the bound at or below the real distance.
            std::size_t shared = 0;
            for (const char16_t c : n.normalized) {
                shared += (*inQuery)[c] ? 1 : 0;
            }
            const auto aligned = static_cast<double>(std::min(shorter, shared));
            if ((longer - aligned) / longer + floor > kScoreLimit + kPruneMargin) {
                continue;
            }
        }
        const ScoreAdjustments adjustments = _adjustmentsFor(query, q, n, nameHasQuery);
        const double longer = static_cast<double>(std::max(q.normalized.size(), n.normalized.size()));
        // A name that normalises to nothing counts as fully different, the value
        // normalizedEditDistance gives for it.
        double distance = n.normalized.empty() ? 1.0 : 0.0;
        if (!n.normalized.empty()) {
            // Beyond this many edits the entry is out (unless its name contains the query).
            const double room = (kScoreLimit + kPruneMargin - adjustments.appliedTo(0.0)) * longer;
            // With adjustments of +0.22 and a longer length of 10, (0.62 - 0.22) * 10 leaves 4
            // edits; the margin stops rounding from turning that into 3. No distance exceeds the
            // longer length, so more room than that needs no limit. Negative room is raised to 0
            // before the conversion to an unsigned type.
            const std::size_t limit = nameHasQuery || room >= longer
                                          ? std::numeric_limits<std::size_t>::max()
                                          : static_cast<std::size_t>(std::max(0.0, std::floor(room)));
            const std::size_t edits = _levenshtein(q.normalized, n.normalized, limit);
            if (edits > limit) {
                continue;
            }
            distance = static_cast<double>(edits) / longer;
        }
        const double score = adjustments.appliedTo(distance);
        // The exact test is still needed after the edit limit: with negative room raised to 0, an
        // identical text gets this far although its adjustments alone exceed the limit.
        if ((std::isnan(score) || score > kScoreLimit) && !nameHasQuery) {
            continue;
        }
        kept.push_back(Scored{i, score});
    }
    // The sort must be stable, since entries with equal scores are to stay in list order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Scored& a, const Scored& b) { return a.score < b.score; });
    std::vector<FundCodeListEntry> best;
    // Cut only after sorting, so entries are copied just for the places that are returned.
    for (std::size_t k = 0; k < kept.size() && k < kMaxRanked; ++k) {
        best.push_back(entries_[kept[k].entry]);
    }
    return best;
}

} // namespace varnelo
