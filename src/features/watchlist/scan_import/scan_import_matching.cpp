/*
 * Matches recognised entries to funds. An entry with a code is looked up by that code alone; one
 * without is searched by name with ever looser queries, and the best-scoring candidate is taken if
 * it reaches the threshold. The results are gathered into parallel fund and preview lists, with
 * holding values kept apart for entries that have a usable amount. Searches run one after another,
 * and a failed search counts as empty, so one failure does not stop the rest of the batch.
 */
#include "features/watchlist/scan_import/scan_import_matching.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace varnelo {

namespace {

QString _withoutBracketedParts(QString text) {
    static const QRegularExpression bracketed(QStringLiteral("\\([^)]*\\)"));
    return text.remove(bracketed);
}

QString _scanTrimmed(const std::string& text) {
    return QString::fromStdString(text).trimmed();
}

Json _scanFundJson(const std::string& code, const std::string& name) {
    return Json{{"code", code}, {"name", name}};
}

// Built from an empty object, this is the "no match" result; resolveOcrEntries drops it because
// its code is empty.
FundSummary _unmatchedOcrFund() {
    return FundSummary::fromJson(Json::object());
}

// Awaits one search; a failure counts as no result.
QCoro::Task<std::vector<FundSummary>> _searchOrNothing(const OcrFundSearch& search, std::string query) {
    // `search` is only a reference here, which holds because the callers keep the function in
    // their own coroutine frame and await this task before they go on.
    try {
        auto searching = search(std::move(query));
        co_return co_await std::move(searching);
    } catch (const CancelledException&) {
        // Rethrown ahead of the general catch; otherwise a cancelled import would look like an
        // empty result and go on to its next query.
        throw;
    } catch (...) {
        co_return std::vector<FundSummary>{};
    }
}

} // namespace

// Both keys are written for each code, so a fund with an amount but no usable gains carries an
// empty "holdGains" text.
Json ResolvedOcrImport::holdingsJson() const {
    Json map = Json::object();
    for (const auto& [code, values] : holdingValues) {
        map[code] = Json{{"holdAmounts", values.holdAmounts}, {"holdGains", values.holdGains}};
    }
    return map;
}

// The order matters: lower-casing lets "QDII" match "qdii", and bracketed parts must go before the
// separators, which include the brackets themselves. Only ASCII brackets take their content with
// them: "X(LOF)A" becomes "xa", while "X（LOF）A" becomes "xlofa".
QString normalizeOcrFundName(const QString& name) {
    static const QRegularExpression separators(QStringLiteral("[\\s·・（）(),，\\-_/]+"));
    QString text = _withoutBracketedParts(name.toLower());
    text.remove(separators);
    for (const QString& word :
         {QStringLiteral("发起式"), QStringLiteral("基金"), QStringLiteral("指数"), QStringLiteral("qdii")}) {
        text.remove(word);
    }
    return text.trimmed();
}

double ocrNameScore(const QString& recognisedName, const QString& candidateName) {
    const QString a = normalizeOcrFundName(recognisedName);
    const QString b = normalizeOcrFundName(candidateName);
    // A name made up only of removed words normalises to nothing. Without this check, the
    // containment test would give 0.9 against any name, since every string contains the empty one,
    // and the division below could be by zero.
    if (a.isEmpty() || b.isEmpty()) {
        return 0;
    }
    if (a == b) {
        return 1.0;
    }
    if (a.contains(b) || b.contains(a)) {
        return 0.9;
    }
    // Compared by code point, without regard to order, and divided by the recognised name's
    // length, so the score is not symmetric: "abcd" against "abxyz" gives 2/4 = 0.5, the reverse
    // 2/5 = 0.4.
    const QList<uint> points = a.toUcs4();
    const QList<uint> other = b.toUcs4();
    const auto found =
        std::count_if(points.begin(), points.end(), [&other](uint point) { return other.contains(point); });
    return static_cast<double>(found) / static_cast<double>(points.size());
}

// Goes from the full name to looser forms. A ten-letter name without brackets or the removed words
// gives three queries: itself, its first 8 and its first 6 characters, as the other variants equal
// the name and are skipped. Lengths are in UTF-16 units. A name shorter than 4 gives no query at
// all, so it finds no candidates.
std::vector<QString> ocrNameQueries(const QString& name) {
    std::vector<QString> candidates{name, _withoutBracketedParts(name),
                                    QString(name).remove(QStringLiteral("发起式")),
                                    QString(name).remove(QStringLiteral("联接"))};
    if (name.size() > 8) {
        candidates.push_back(name.left(8));
    }
    if (name.size() > 6) {
        candidates.push_back(name.left(6));
    }
    std::vector<QString> queries;
    for (const QString& candidate : candidates) {
        if (candidate.trimmed().size() < 4 ||
            std::find(queries.begin(), queries.end(), candidate) != queries.end()) {
            continue;
        }
        queries.push_back(candidate);
    }
    return queries;
}

// Only the two known platforms are counted, so 3 "alipay", 2 "tiantian" and any number of other
// entries give "alipay". No entries at all is a tie of 0 and 0.
std::optional<std::string> inferOcrRecommendedPlatform(const std::vector<OcrParsedFundEntry>& entries) {
    const auto count = [&entries](std::string_view platform) {
        return std::count_if(entries.begin(), entries.end(),
                             [&](const OcrParsedFundEntry& entry) { return entry.platform == platform; });
    };
    const auto alipay = count("alipay");
    const auto tiantian = count("tiantian");
    if (alipay == tiantian) {
        return std::nullopt;
    }
    return alipay > tiantian ? "alipay" : "tiantian";
}

QString formatScanError(const QString& message) {
    const QString trimmed = message.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("请稍后重试") : trimmed;
}

// The function and the name are taken by value, because the coroutine still needs them after each
// wait, when a caller's temporaries may be gone.
QCoro::Task<std::vector<FundSummary>> searchOcrFundByName(OcrFundSearch search, QString name) {
    std::vector<FundSummary> kept;
    for (const QString& query : ocrNameQueries(name)) {
        auto searching = _searchOrNothing(search, query.toStdString());
        std::vector<FundSummary> found = co_await std::move(searching);
        for (FundSummary& fund : found) {
            // A result without a code is not kept, so a query that finds only such results does
            // not end the search.
            if (fund.code().empty()) {
                continue;
            }
            // A repeated code replaces the earlier fund but keeps its place in the list, which
            // later decides between equal scores.
            const auto same = std::find_if(kept.begin(), kept.end(), [&fund](const FundSummary& other) {
                return other.code() == fund.code();
            });
            if (same != kept.end()) {
                *same = std::move(fund);
            } else {
                kept.push_back(std::move(fund));
            }
        }
        if (!kept.empty()) {
            break;
        }
    }
    co_return kept;
}

QCoro::Task<FundSummary> resolveOcrFund(OcrFundSearch search, OcrParsedFundEntry entry) {
    const QString code = _scanTrimmed(entry.fundCode);
    const QString name = _scanTrimmed(entry.fundName);
    if (!code.isEmpty()) {
        auto searching = _searchOrNothing(search, code.toStdString());
        std::vector<FundSummary> found = co_await std::move(searching);
        for (FundSummary& fund : found) {
            if (_scanTrimmed(fund.code()) == code) {
                co_return std::move(fund);
            }
        }
        // The recognised code is trusted even when the search fails or lists no exact match: the
        // entry still becomes a fund, named by its recognised name or, without one, by the code.
        // The name search is not tried here.
        co_return FundSummary::fromJson(
            _scanFundJson(code.toStdString(), name.isEmpty() ? code.toStdString() : name.toStdString()));
    }
    if (name.isEmpty()) {
        co_return _unmatchedOcrFund();
    }
    auto finding = searchOcrFundByName(search, name);
    std::vector<FundSummary> candidates = co_await std::move(finding);
    if (candidates.empty()) {
        co_return _unmatchedOcrFund();
    }
    std::vector<std::pair<double, std::size_t>> scored;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        scored.emplace_back(ocrNameScore(name, QString::fromStdString(candidates[i].name())), i);
    }
    // The sort is stable, so candidates with equal scores stay in search order and the first one
    // found wins. With 10 characters recognised and no containment, 4 found score 0.4 and miss the
    // 0.45 threshold, while 5 score 0.5 and pass.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& left, const auto& right) { return left.first > right.first; });
    if (scored.front().first < kOcrNameMatchThreshold) {
        co_return _unmatchedOcrFund();
    }
    co_return std::move(candidates[scored.front().second]);
}

QCoro::Task<ResolvedOcrImport> resolveOcrEntries(OcrFundSearch search,
                                                 std::vector<OcrParsedFundEntry> entries) {
    ResolvedOcrImport resolved;
    for (const OcrParsedFundEntry& entry : entries) {
        auto resolving = resolveOcrFund(search, entry);
        FundSummary fund = co_await std::move(resolving);
        const std::string code = _scanTrimmed(fund.code()).toStdString();
        if (code.empty()) {
            continue;
        }
        const std::optional<double> amount = OcrScanService::parseAmount(entry.holdAmounts);
        const std::optional<double> gains = OcrScanService::parseAmount(entry.holdGains);
        // An amount of zero or below counts as not recognised, whereas gains may be zero or
        // negative.
        const bool amountUsable = amount && std::isfinite(*amount) && *amount > 0;
        const bool gainsUsable = gains && std::isfinite(*gains);

        // Built before the fund is moved into the list, as it still reads the fund's name. An
        // unusable amount overrides the entry's status with "missing"; unusable gains do so only
        // when the entry has no status of its own, so a "conflict" stays visible.
        BatchFundImportPreview preview{
            .name = fund.name().empty() ? _scanTrimmed(entry.fundName).toStdString() : fund.name(),
            .code = code,
            .amountText = amountUsable ? entry.holdAmounts : std::string(),
            .gainsText = gainsUsable ? entry.holdGains : std::string(),
            .amountStatus = amountUsable ? entry.amountStatus : std::string("missing"),
            .gainsStatus = !gainsUsable && _scanTrimmed(entry.gainStatus).isEmpty() ? std::string("missing")
                                                                                    : entry.gainStatus,
        };
        const auto position =
            std::find_if(resolved.funds.begin(), resolved.funds.end(),
                         [&code](const FundSummary& other) { return other.code() == code; });
        // Fund and preview are replaced at the same index, which keeps the two lists parallel.
        if (position != resolved.funds.end()) {
            const auto index = position - resolved.funds.begin();
            *position = std::move(fund);
            resolved.previews[static_cast<std::size_t>(index)] = std::move(preview);
        } else {
            resolved.funds.push_back(std::move(fund));
            resolved.previews.push_back(std::move(preview));
        }
        // Gains alone make no holding: without a usable amount, nothing is stored for the entry.
        if (amountUsable) {
            ScannedHoldingValues values{entry.holdAmounts, gainsUsable ? entry.holdGains : std::string()};
            const auto held = std::find_if(resolved.holdingValues.begin(), resolved.holdingValues.end(),
                                           [&code](const auto& item) { return item.first == code; });
            if (held != resolved.holdingValues.end()) {
                held->second = std::move(values);
            } else {
                resolved.holdingValues.emplace_back(code, std::move(values));
            }
        }
    }
    // Counts all recognised entries, including those that matched no fund.
    resolved.recommendedPlatform = inferOcrRecommendedPlatform(entries);
    co_return resolved;
}

} // namespace varnelo
