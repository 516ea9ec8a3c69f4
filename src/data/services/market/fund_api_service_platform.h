#pragma once

#include "core/async/life_flag.h"
#include "core/async/single_flight.h"
#include "core/errors/app_exception.h"
#include "core/http/http_client.h"
#include "core/json/json_fwd.h"
#include "data/services/market/fund_data_hosts.h"
#include "data/services/market/fund_request_scope.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QThreadPool;

namespace varnelo {

class FundCodeSearchList;
struct ValuationRankingResult;

// A history fetch whose sources answered without a single row (as opposed to one that could not
// reach them): the F10 history had an empty list and neither fallback found rows.
class FundHistoryEmptyException : public AppException {
public:
    using AppException::AppException;
};

// Whether `error` is a FundHistoryEmptyException.
bool isFundHistoryEmpty(const std::exception_ptr& error);

// The desktop platform object of FundApiService: sends every outside request of the fund-data
// operations over the service's HTTP client and turns the replies into JSON maps in the fund
// record's vocabulary (see data/services/market/fund_valuation_payload.h for the payload shapes).
//
// Every fetcher takes the caller's FundRequestScope: its requests carry the scope's token, and once
// the scope is cancelled a chain of sources stops at its next step with CancelledException (the
// scope's reason) instead of trying the remaining sources. Failures are AppException with the Chinese
// texts documented per fetcher, HttpException, or CancelledException. Codes placed in a URL path go
// through fundCodePathSegment.
class IoFundApiServicePlatform {
public:
    IoFundApiServicePlatform(HttpClient& client, FundDataHosts hosts)
        : client_(client)
        , hosts_(std::move(hosts)) {}

    HttpClient& client() const { return client_; }
    const FundDataHosts& hosts() const { return hosts_; }

    // Where large replies (the per-fund data script, the code list) are parsed, off the UI thread:
    // the global thread pool unless set. The pool must outlive every fetch that uses it.
    void setParsePool(QThreadPool* pool) { parsePool_ = pool; }
    QThreadPool& parsePool() const;

    // Sends `request` as part of `scope`: a cancel of the scope aborts it, and once the scope has
    // ended it is refused before it is sent.
    QCoro::Task<HttpResponse> send(HttpRequest request, const FundRequestScope& scope);

    // The common headers of the Eastmoney requests, a new map on every call (callers may change
    // their copy, for example the Referer).
    HttpHeaders eastMoneyHeaders() const;

    // ---- Estimates and official NAVs.

    // The intraday estimate of `code`: for each id of `sourceIds` ([2, 3] when empty) the web API's
    // estimate of that source, the first one that is valid and whose "gztime" date is not before
    // `targetDate` (the expected estimate date when empty); failing that fetchValuationFromSources.
    // Fails with "Fund code is required" for an empty code.
    QCoro::Task<Json> fetchFundValuationData(std::string code, std::string targetDate,
                                             std::vector<int> sourceIds, FundRequestScope scope);
    // The public services in the order of `sourceIds`: Tiantian Fund for 1, the Sina series for 2 and
    // 3 (one Sina request serves both while it succeeds). A payload counts when valid and its date is
    // not before `minimumDate` (any date when empty). Fails with "估值源全部获取失败: " and the
    // sources' failure texts joined by " | ".
    QCoro::Task<Json> fetchValuationFromSources(std::string code, std::vector<int> sourceIds,
                                                std::string minimumDate, FundRequestScope scope);
    // Source 1: Tiantian Fund's valuation of `code` (see parseEastMoneyPassiveValuation).
    QCoro::Task<Json> fetchEastMoneyPassiveValuationData(std::string code, FundRequestScope scope);
    // Sources 2 and 3 from one Sina Finance JSONP request (see parseSinaValuationCandidates).
    QCoro::Task<std::map<int, Json>> fetchSinaValuationCandidates(std::string code, FundRequestScope scope);

    // The latest official NAV of `code`: the web API's when it is complete and not older than the
    // expected NAV date (nothing else is asked then); otherwise the best of it and
    // fetchFundRealNavDirect. Fails with the web failure (or "网页版真实净值接口失败"), "；" and the
    // direct failure (or "真实净值直连源失败"); "Fund code is required" for an empty code.
    QCoro::Task<Json> fetchFundRealNavData(std::string code, FundRequestScope scope);
    // The official NAV from the newest history rows: the F10 history (page 1 of 3 rows), then the
    // per-fund script, then Tonghuashun; the first expected payload ends it, else the latest complete
    // one. Fails with "EastMoney fund real nav payload fetch failed".
    QCoro::Task<Json> fetchFundRealNavDirect(std::string code, FundRequestScope scope);
    // Estimate and official NAV side by side, joined into one map (the official NAV's value wins on a
    // shared key); fails only when both fail, with both texts joined by "；" (or "估值获取失败" /
    // "真实净值获取失败").
    QCoro::Task<Json> fetchFundRealtimeData(std::string code, std::string targetDate,
                                            std::vector<int> sourceIds, FundRequestScope scope);

    // The web API's payload at `pathAndQuery` ("/api/funds/..."), with 3 s limits and no-cache
    // headers (see readWebFundPayload); "网页版基金接口地址未配置" without a web API address.
    QCoro::Task<Json> fetchWebFundData(QString pathAndQuery, FundRequestScope scope);

    // The source among `allowedSourceIds` whose estimate of `navDate` in the web API's valuation
    // history came closest to `actualChange` (the earlier row on a tie); none without a usable row,
    // and none without any request for an empty code, a `navDate` that is not 10 characters long or
    // a change that is not finite. Fails only when the request fails.
    QCoro::Task<std::optional<int>> selectBestValuationSource(std::string code,
                                                              std::vector<int> allowedSourceIds,
                                                              std::string navDate, double actualChange,
                                                              FundRequestScope scope);

    // ---- History.

    // A history document (see fund_history_document.h) of one page: the F10 history reply when it
    // has rows, else all rows of the per-fund script, else of Tonghuashun, paged here. Fails with
    // "EastMoney fund history json payload fetch failed: ", the first failure, "; fallback failed: "
    // and the fallback's failure ("fund history fallback rows empty"); as FundHistoryEmptyException
    // when the F10 history answered without rows and no fallback had any.
    QCoro::Task<std::string> fetchFundHistoryRaw(std::string code, int page, int pageSize,
                                                 FundRequestScope scope);
    // The F10 history reply, re-encoded; fails with "EastMoney fund history json payload fetch failed"
    // when the request fails or the reply is not an object with an object "Data".
    QCoro::Task<std::string> fetchFundHistoryJsonRaw(std::string code, int page, int pageSize,
                                                     FundRequestScope scope);
    // A fallback document from the script rows, else the Tonghuashun rows; fails with
    // FundHistoryEmptyException "fund history fallback rows empty".
    QCoro::Task<std::string> fetchFundHistoryFallbackRaw(std::string code, int page, int pageSize,
                                                         FundRequestScope scope);
    // History rows from the per-fund script (see historyRowsFromPingzhong); empty on any failure.
    QCoro::Task<std::vector<Json>> fetchFundHistoryFromPingzhong(std::string code, FundRequestScope scope);
    // History rows from Tonghuashun (see historyRowsFromTonghuashun); empty on any failure.
    QCoro::Task<std::vector<Json>> fetchFundHistoryFromTonghuashun(std::string code, FundRequestScope scope);

    // The variables of the per-fund data script (see parsePingzhongScript), downloaded afresh on every
    // call. Never fails: any failure, cancellation included, gives the empty map.
    QCoro::Task<Json> fetchFundPingzhongData(std::string code, FundRequestScope scope);

    // ---- Fund detail, period returns, holdings and rating.

    // "jsonpgz(", the valuation document of fetchValuationFromSources(code, sourceIds, no minimum
    // date) as JSON, ")"; its failure passes through.
    QCoro::Task<std::string> fetchFundDetailRaw(std::string code, std::vector<int> sourceIds,
                                                FundRequestScope scope);
    // The web API's period returns of the fund (its "data", or the reply itself without one), with the
    // client's default time-outs. Fails with "Fund code is required", "网页版基金接口地址未配置",
    // "网页版阶段收益接口响应无效", the reply's "error" or "网页版阶段收益接口失败", or
    // "网页版阶段收益接口缺少数据".
    QCoro::Task<Json> fetchFundPeriodReturnsData(std::string code, FundRequestScope scope);
    // The holdings payload (see fund_top_holdings.h): the F10 archive's top 10 with the script's
    // allocation, else what the script alone gives, else the empty map. Never fails (a cancelled
    // scope gives the empty map too).
    QCoro::Task<Json> fetchFundHoldingsData(std::string code, FundRequestScope scope);
    // The rating data of the F10 rating reply (see ratingDataFromReply); the empty map on any failure.
    QCoro::Task<Json> fetchFundRatingData(std::string code, FundRequestScope scope);

    // ---- Valuation ranking.

    // One fetch of the web API's valuation ranking (`count` rows, page 1, by estimated change,
    // descending; 3 s to connect, 4 s to receive), read by readValuationRankingReply. Fails with
    // "网页版排行接口地址未配置", that reader's texts or the transport failure.
    QCoro::Task<ValuationRankingResult> fetchFundValuationRankingData(int count);

    // ---- Public refresh snapshots.

    // The web API's refresh-state items of `codes` (six-digit codes only, trimmed, repeats dropped,
    // at most 500) in one request with no-cache headers and an 8 s receive limit; no request and no
    // items when no code is left. Fails with "网页版基金接口地址未配置" without a web API address, or
    // as readRefreshStateReply says.
    QCoro::Task<std::vector<Json>> fetchFundRefreshSnapshots(std::vector<std::string> codes,
                                                             FundRequestScope scope);

    // ---- Search.

    // Raw rows for a query, from the first source that gives any: the code list's entries of a
    // six-digit code, the Eastmoney fund search API (with the Eastmoney headers, then without), the
    // fuzzy ranking over the code list. Earlier sources' failures only move on; fails with
    // "基金搜索源全部失败: " and every failure text joined by " | " when the ranking fails too.
    QCoro::Task<std::vector<Json>> searchFunds(std::string query, FundRequestScope scope);
    // The fuzzy ranking (FundCodeSearchList::rank) of the code list as raw rows; fails when the code
    // list cannot be fetched.
    QCoro::Task<std::vector<Json>> searchFundsByCodeList(std::string query);
    // The fund code list, fetched on first use and kept 24 hours from the start of that fetch; calls
    // meanwhile share the fetch in flight. An empty list (a reply without the list) is handed on but
    // never kept, so the next search asks again. Runs outside any request scope: one search giving up
    // does not end the fetch the others wait for.
    QCoro::Task<std::shared_ptr<const FundCodeSearchList>> fetchFundCodeSearchList();
    QCoro::Task<std::shared_ptr<const FundCodeSearchList>> fetchFundCodeSearchListUncached();

private:
    // The search API's rows ("Datas" objects) for `query`, with or without the Eastmoney headers.
    QCoro::Task<std::vector<Json>> _fetchFundSearchApi(std::string query, bool eastMoneyHeaders,
                                                       FundRequestScope scope);
    // fetchWebFundData of "/api/funds/" + the code as a path segment + `endpoint`.
    QCoro::Task<Json> _fetchWebFundPayload(std::string code, QString endpoint, FundRequestScope scope);
    HttpRequest _eastMoneyRequest(QString url) const;
    // An Eastmoney request whose Referer is the root of the F10 archive pages.
    HttpRequest _f10Request(QString url) const;
    std::string _expectedRealNavDate() const;
    // China today: outside dates later than two days after it are broken replies.
    std::chrono::sys_days _chinaToday() const;
    std::string _expectedValuationDate() const;

    HttpClient& client_;
    FundDataHosts hosts_;
    QThreadPool* parsePool_ = nullptr;
    struct CodeListCache {
        std::shared_ptr<const FundCodeSearchList> list;
        Duration expiresAtMonotonic{};
    };
    // Shared with the fetch in flight: the list is read on a worker and may arrive after this
    // platform is gone.
    std::shared_ptr<CodeListCache> codeList_ = std::make_shared<CodeListCache>();
    SingleFlight<std::shared_ptr<const FundCodeSearchList>> codeListInFlight_;
    // Last member: ended first. The fund API service may go while a fetch waits for a reply (the
    // shut-down waits only so long); the fetch then ends at that reply with CancelledException (a
    // fetcher that never fails gives its empty value) instead of asking its next source through
    // the freed platform.
    LifeFlag life_;
};

// The platform object over `client`, with the fund-data request interceptor attached to it.
std::unique_ptr<IoFundApiServicePlatform> createPlatformFundApiService(HttpClient& client,
                                                                       FundDataHosts hosts);

// The one way a fund code (or any text) goes into a URL path: six ASCII digits unchanged, anything
// else through encodePathSegment, so it stays exactly one segment on the wire and can never change
// which path or query is asked for. A code of only dots, or an empty one, is refused with
// HttpException (invalidRequest, "请求地址无效") before any request is sent.
QString fundCodePathSegment(std::string_view code);

// Throws CancelledException with the scope's reason when the scope has been cancelled: the check a
// chain of sources makes after a failed step before it tries the next source.
void throwIfScopeCancelled(const FundRequestScope& scope);

} // namespace varnelo
