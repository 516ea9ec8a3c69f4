#pragma once

#include "app/services/ocr_scan_service.h"
#include "data/models/fund_models.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnelo {

// One line of the import preview. Status words as the OCR service sends them ("missing",
// "conflict", "uncertain", ...).
struct BatchFundImportPreview {
    std::string name;
    std::string code;
    std::string amountText;
    std::string gainsText;
    std::string amountStatus;
    std::string gainsStatus;

    bool operator==(const BatchFundImportPreview&) const = default;
};

// The recognised amount and gains of one fund, as texts.
struct ScannedHoldingValues {
    std::string holdAmounts;
    std::string holdGains;

    bool operator==(const ScannedHoldingValues&) const = default;
};

// The outcome of matching the recognised entries: one fund and one preview per code, in the order
// of the code's first appearance; the holding values of the codes with a usable amount; the
// platform the screenshots most likely come from ("alipay", "tiantian" or none).
struct ResolvedOcrImport {
    std::vector<FundSummary> funds;
    std::vector<BatchFundImportPreview> previews;
    std::vector<std::pair<std::string, ScannedHoldingValues>> holdingValues;
    std::optional<std::string> recommendedPlatform;

    // The holding values as the controller takes them: code -> {"holdAmounts", "holdGains"}.
    Json holdingsJson() const;
};

// The fund search the matching asks (the controller's searchFunds in the app); may fail.
using OcrFundSearch = std::function<QCoro::Task<std::vector<FundSummary>>(std::string query)>;

// Lower-cased, bracketed parts, blanks and separators and the words "发起式", "基金", "指数",
// "qdii" removed, trimmed.
QString normalizeOcrFundName(const QString& name);
// How alike a recognised name and a candidate's name are, from 0 to 1 (1 equal, 0.9 one contains
// the other, else the share of the recognised name's characters found in the candidate's).
double ocrNameScore(const QString& recognisedName, const QString& candidateName);
// The search texts tried for a name, in order, without repeats and without any shorter than 4.
std::vector<QString> ocrNameQueries(const QString& name);
// The platform most entries name; none on a tie.
std::optional<std::string> inferOcrRecommendedPlatform(const std::vector<OcrParsedFundEntry>& entries);
// A failure's text for a message: trimmed, or "请稍后重试" when empty.
QString formatScanError(const QString& message);

inline constexpr double kOcrNameMatchThreshold = 0.45;

// Candidates for a recognised name: the results of the first query that finds any, by code.
QCoro::Task<std::vector<FundSummary>> searchOcrFundByName(OcrFundSearch search, QString name);
// The fund an entry stands for; a fund with an empty code when it matches none.
QCoro::Task<FundSummary> resolveOcrFund(OcrFundSearch search, OcrParsedFundEntry entry);
// Matches every entry in order (one search at a time).
QCoro::Task<ResolvedOcrImport> resolveOcrEntries(OcrFundSearch search,
                                                 std::vector<OcrParsedFundEntry> entries);

} // namespace varnelo
