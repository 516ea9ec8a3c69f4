/*
 * Asks the web API and several public fund sites for one fund's estimate, official NAV, history,
 * holdings, rating or search rows, and turns the replies into JSON in a common form. Each request
 * is built here, passes through send(), which puts the caller's scope on it, and ends in a parser.
 * Where several sources serve the same data they are tried in a fixed order: a failure or an
 * unusable reply leads to the next one, while a cancelled scope ends the chain. The methods are
 * coroutines that may outlive the platform, so those that use members after a wait check the life
 * watch first.
 */
#include "data/services/market/fund_api_service_platform.h"

#include "core/async/capture.h"
#include "core/async/run_on_pool.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/text/plain_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"
#include "data/services/market/fund_data_source.h"
#include "data/services/market/fund_history_document.h"
#include "data/services/market/fund_rating_artifacts.h"
#include "data/services/market/fund_refresh_snapshot.h"
#include "data/services/market/fund_search.h"
#include "data/services/market/fund_top_holdings.h"
#include "data/services/market/fund_valuation_payload.h"
#include "data/services/market/pingzhong_script.h"
#include "data/services/market/valuation_ranking_round.h"
#include "data/services/refresh/ashare_calendar.h"
#include "shared/china_time.h"

#include <QThreadPool>

#include <algorithm>
#include <cmath>

namespace varnelo {
namespace {

using namespace std::chrono_literals;

// Both the page size asked of the F10 history and the number of leading rows used from any direct
// source, since a NAV payload is built from the newest rows alone.
constexpr int kRealNavDirectRows = 3;
// The limit handed to refreshStateCodes for one request. FundApiService sends batches of 200, so
// its batches stay below it.
constexpr std::size_t kRefreshStateCodesPerRequest = 500;
constexpr auto kCodeListLifetime = std::chrono::hours(24);
// Stands for both a failed request and a reply of the wrong shape, and also opens the combined
// message of fetchFundHistoryRaw.
constexpr const char* kHistoryJsonFailed = "EastMoney fund history json payload fetch failed";

// The length is passed along because a string_view need not end in a null character.
QString _platformText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Returns an owning string, so a caller can assign the result to the very string it passed in, as
// `code = _platformTrimmed(code)` does.
std::string _platformTrimmed(std::string_view text) {
    return std::string(trimText(text));
}

// The code as a path segment; none for a code that cannot be one (for sources that never fail).
std::optional<QString> _pathSegmentOrNone(std::string_view code) {
    // Turns the exception into an empty optional. The script and Tonghuashun readers then answer
    // with nothing and send no request.
    try {
        return fundCodePathSegment(code);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The message of a failure, or `fallback` when there is none (or it is empty).
std::string _failureText(const std::exception_ptr& error, const char* fallback) {
    // The pointer is null when a source did answer but its payload was thrown out, so `fallback`
    // then speaks for that source in a joined message.
    const std::string text = error ? describeError(error) : std::string();
    return text.empty() ? std::string(fallback) : text;
}

// Wall-clock time used as a changing query value or callback name, so requests made at different
// milliseconds have different URLs and a cache keyed by URL does not answer with an old reply.
QString _epochMilliseconds(const Clock& clock) {
    return QString::number(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
}

} // namespace

// The single way out to the client. This is a plain function, not a coroutine: `scope` is read
// before it returns, so a caller may pass a temporary such as FundRequestScope().
QCoro::Task<HttpResponse> IoFundApiServicePlatform::send(HttpRequest request, const FundRequestScope& scope) {
    scope.applyTo(request);
    return client_.send(std::move(request));
}

// Reads a member, so after a wait it may be called only once the platform is known to be alive.
QThreadPool& IoFundApiServicePlatform::parsePool() const {
    return parsePool_ != nullptr ? *parsePool_ : *QThreadPool::globalInstance();
}

HttpHeaders IoFundApiServicePlatform::eastMoneyHeaders() const {
    return HttpHeaders{
        {QStringLiteral("Referer"), hosts_.eastmoneyFundBaseUrl + QLatin1Char('/')},
        {QStringLiteral("User-Agent"),
         QStringLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                        "Chrome/136.0.0.0 Safari/537.36")},
        {QStringLiteral("Accept"),
         QStringLiteral(
             "text/html,application/xhtml+xml,application/xml;q=0.9,application/json,text/plain,*/*;q=0.8")},
        {QStringLiteral("Accept-Language"), QStringLiteral("zh-CN,zh;q=0.9,en;q=0.8")},
        {QStringLiteral("Cache-Control"), QStringLiteral("no-cache")},
        {QStringLiteral("Pragma"), QStringLiteral("no-cache")},
    };
}

HttpRequest IoFundApiServicePlatform::_eastMoneyRequest(QString url) const {
    HttpRequest request = HttpRequest::get(std::move(url));
    request.headers = eastMoneyHeaders();
    return request;
}

// The common headers with the Referer replaced by the archive site's root; the holdings and rating
// requests use it.
HttpRequest IoFundApiServicePlatform::_f10Request(QString url) const {
    HttpRequest request = _eastMoneyRequest(std::move(url));
    request.headers.set(QStringLiteral("Referer"),
                        withoutTrailingSlash(hosts_.eastmoneyArchiveBaseUrl) + QLatin1Char('/'));
    return request;
}

// The current day in China, whatever the device's time zone. The parsers and date checks measure a
// payload's date against it.
std::chrono::sys_days IoFundApiServicePlatform::_chinaToday() const {
    return chinaNow(client_.clock()).date();
}

// Worked out anew from the clock at each call. Callers compare it as text with a payload's date,
// so both sides must keep the same sortable date form.
std::string IoFundApiServicePlatform::_expectedRealNavDate() const {
    return latestExpectedRealNavDate(chinaNow(client_.clock()));
}

std::string IoFundApiServicePlatform::_expectedValuationDate() const {
    return latestExpectedValuationDate(chinaNow(client_.clock()));
}

// ---- Estimates and official NAVs.

QCoro::Task<Json> IoFundApiServicePlatform::fetchWebFundData(QString pathAndQuery, FundRequestScope scope) {
    // An empty address fails before a request is made. Callers that have direct sources capture
    // this failure and go on to those, so they still work without a web API.
    const QString base = withoutTrailingSlash(hosts_.webApiBaseUrl);
    if (base.isEmpty()) {
        throw AppException("网页版基金接口地址未配置");
    }
    HttpRequest request = HttpRequest::get(base + pathAndQuery);
    request.headers = HttpHeaders{{QStringLiteral("Cache-Control"), QStringLiteral("no-cache")},
                                  {QStringLiteral("Pragma"), QStringLiteral("no-cache")}};
    request.extra["shortRefreshSource"] = true;
    // Much shorter than the client's 10 s send and 20 s receive defaults. This API is asked before
    // the direct sources, and for estimates once per source id, so a slow reply would use up the
    // time the scope leaves for the fallbacks.
    request.sendTimeout = 3s;
    request.receiveTimeout = 3s;
    QCoro::Task<HttpResponse> sending = send(std::move(request), scope);
    const HttpResponse response = co_await std::move(sending);
    co_return readWebFundPayload(response.decodedJson());
}

QCoro::Task<Json> IoFundApiServicePlatform::_fetchWebFundPayload(std::string code, QString endpoint,
                                                                 FundRequestScope scope) {
    // The path is made inside the step, so a code that cannot be a path segment fails this step only.
    QCoro::Task<Json> fetching = fetchWebFundData(
        QStringLiteral("/api/funds/") + fundCodePathSegment(code) + endpoint, std::move(scope));
    co_return co_await std::move(fetching);
}

// Asks the web API for each source id in list order and returns the first estimate that is valid,
// has a plausible date and is not older than the wanted date. When none passes, the direct sources
// are tried with the same ids and the same date.
QCoro::Task<Json> IoFundApiServicePlatform::fetchFundValuationData(std::string code, std::string targetDate,
                                                                   std::vector<int> sourceIds,
                                                                   FundRequestScope scope) {
    // The platform may be destroyed while this coroutine waits. The watch is a local taken before
    // the first wait, so it can be asked afterwards without touching `this`; any member used after
    // a co_await has to come behind that check.
    const auto life = life_.watch();
    code = _platformTrimmed(code);
    if (code.empty()) {
        throw AppException("Fund code is required");
    }
    if (sourceIds.empty()) {
        sourceIds = {kSinaDs2SourceId, kSinaDs3SourceId};
    }
    // An empty target date means the newest date an estimate can be expected for now, so an
    // estimate left over from an earlier day is not accepted by accident.
    std::string minimumDate = _platformTrimmed(targetDate);
    if (minimumDate.empty()) {
        minimumDate = _expectedValuationDate();
    }
    for (const int id : sourceIds) {
        // capture() turns an exception into a value, which lets the loop go on to the next source
        // id instead of ending the call.
        QCoro::Task<Captured<Json>> fetching = capture<Json>(
            _fetchWebFundPayload(code, QStringLiteral("/valuation?source=%1&compact=1").arg(id), scope));
        Captured<Json> outcome = co_await std::move(fetching);
        life.throwIfGone();
        if (outcome.error) {
            // A request that failed because its scope was cancelled must end the call; otherwise
            // the loop would keep asking sources for a caller that has given up. Other failures
            // are dropped here, and their text does not reach the final message.
            throwIfScopeCancelled(scope);
            continue;
        }
        // All three checks must hold, and the date is compared as a text key. A payload that fails
        // one is passed over silently, like a failed request.
        if (hasValidValuationPayload(*outcome.value) &&
            hasPlausiblePayloadDate(*outcome.value, _chinaToday()) &&
            normalizeChinaDateKey(jsonField(*outcome.value, "gztime")) >= minimumDate) {
            co_return std::move(*outcome.value);
        }
    }
    QCoro::Task<Json> fallback = fetchValuationFromSources(code, sourceIds, minimumDate, scope);
    co_return co_await std::move(fallback);
}

// Walks the direct sources in list order. kFundgzSourceId is served by the EastMoney endpoint;
// every other id is looked up in the Sina reply. The first usable payload wins, and each source
// that gives none adds one text to the final exception.
QCoro::Task<Json> IoFundApiServicePlatform::fetchValuationFromSources(std::string code,
                                                                      std::vector<int> sourceIds,
                                                                      std::string minimumDate,
                                                                      FundRequestScope scope) {
    const auto life = life_.watch();
    std::vector<std::string> failures;
    // One Sina reply holds the candidates of several ids, so it is kept for the rest of the loop:
    // two Sina ids cost one request when the first succeeds. After a failed request it stays
    // empty, and the next Sina id asks again.
    std::optional<std::map<int, Json>> sinaCandidates;
    for (const int id : sourceIds) {
        std::optional<Json> payload;
        std::exception_ptr error;
        if (id == kFundgzSourceId) {
            QCoro::Task<Captured<Json>> fetching =
                capture<Json>(fetchEastMoneyPassiveValuationData(code, scope));
            Captured<Json> outcome = co_await std::move(fetching);
            life.throwIfGone();
            error = outcome.error;
            payload = std::move(outcome.value);
        } else {
            if (!sinaCandidates) {
                QCoro::Task<Captured<std::map<int, Json>>> fetching =
                    capture<std::map<int, Json>>(fetchSinaValuationCandidates(code, scope));
                Captured<std::map<int, Json>> outcome = co_await std::move(fetching);
                life.throwIfGone();
                error = outcome.error;
                sinaCandidates = std::move(outcome.value);
            }
            if (sinaCandidates) {
                if (const auto found = sinaCandidates->find(id); found != sinaCandidates->end()) {
                    payload = found->second;
                }
            }
        }
        // Only a failed request of this round sets `error`. An id missing from a good Sina reply
        // leaves both `error` and `payload` empty and is reported further down as invalid data.
        if (error) {
            throwIfScopeCancelled(scope);
            failures.push_back(_failureText(error, "估值源获取失败"));
            continue;
        }
        // An empty `minimumDate` switches off the age check, which is how fetchFundDetailRaw takes
        // the newest estimate there is. The plausibility check against today still applies.
        if (payload && hasValidValuationPayload(*payload) &&
            hasPlausiblePayloadDate(*payload, _chinaToday()) &&
            (minimumDate.empty() || normalizeChinaDateKey(jsonField(*payload, "gztime")) >= minimumDate)) {
            co_return std::move(*payload);
        }
        failures.push_back("估值源 " + std::to_string(id) + " 返回无效数据");
    }
    std::string message = "估值源全部获取失败: ";
    // Two failures read "A | B" after the prefix. An empty source list sends no request and
    // arrives here with the prefix alone.
    for (std::size_t i = 0; i < failures.size(); ++i) {
        message += (i > 0 ? " | " : "") + failures[i];
    }
    throw AppException(message);
}

QCoro::Task<Json> IoFundApiServicePlatform::fetchEastMoneyPassiveValuationData(std::string code,
                                                                               FundRequestScope scope) {
    const auto life = life_.watch();
    HttpRequest request = _eastMoneyRequest(withoutTrailingSlash(hosts_.tiantianBaseUrl) +
                                            QStringLiteral("/mm/newCore/FundValuationLast"));
    request.addQuery(QStringLiteral("FCODES"), _platformText(code));
    request.addQuery(QStringLiteral("FIELDS"), QStringLiteral("FCODE,SHORTNAME,GSZZL,GZTIME,GSZ"));
    QCoro::Task<HttpResponse> sending = send(std::move(request), scope);
    const HttpResponse response = co_await std::move(sending);
    // Needed before the parse, because _chinaToday() reads the client's clock through a member.
    life.throwIfGone();
    co_return parseEastMoneyPassiveValuation(response.decodedJson(), code, _chinaToday());
}

QCoro::Task<std::map<int, Json>>
IoFundApiServicePlatform::fetchSinaValuationCandidates(std::string code, FundRequestScope scope) {
    const auto life = life_.watch();
    HttpRequest request =
        _eastMoneyRequest(withoutTrailingSlash(hosts_.sinaBaseUrl) +
                          QStringLiteral("/fundInfo/api/openapi.php/FdFundService.getEstimateNetworthPic"));
    request.addQuery(QStringLiteral("symbol"), _platformText(code));
    // The reply is asked for under a callback name, so it is taken as text and handed whole to the
    // parser instead of being decoded as JSON by the client.
    request.addQuery(QStringLiteral("callback"),
                     QStringLiteral("varneloSina") + _epochMilliseconds(client_.clock()));
    request.responseType = HttpResponseType::text;
    QCoro::Task<HttpResponse> sending = send(std::move(request), scope);
    const HttpResponse response = co_await std::move(sending);
    life.throwIfGone();
    co_return parseSinaValuationCandidates(response.text, code, _chinaToday());
}

// Takes the web API's NAV at once when it is complete and has reached the expected date. Otherwise
// the direct sources are asked as well and the better of the two is returned, so an older web NAV
// still serves when the direct sources fail.
QCoro::Task<Json> IoFundApiServicePlatform::fetchFundRealNavData(std::string code, FundRequestScope scope) {
    const auto life = life_.watch();
    code = _platformTrimmed(code);
    if (code.empty()) {
        throw AppException("Fund code is required");
    }
    QCoro::Task<Captured<Json>> fetchingWeb =
        capture<Json>(_fetchWebFundPayload(code, QStringLiteral("/real-nav"), scope));
    Captured<Json> web = co_await std::move(fetchingWeb);
    life.throwIfGone();
    if (web.error) {
        throwIfScopeCancelled(scope);
    } else if (!hasPlausiblePayloadDate(*web.value, _chinaToday())) {
        // Dropped here so that a payload with an implausible date can neither be returned nor
        // compete with the direct one. `web.error` stays null in this case, so the final message
        // uses the fallback text for the web half.
        web.value.reset();
    }
    if (web.value && isCompleteRealNavPayload(*web.value) &&
        realNavDate(*web.value) >= _expectedRealNavDate()) {
        co_return std::move(*web.value);
    }
    QCoro::Task<Captured<Json>> fetchingDirect = capture<Json>(fetchFundRealNavDirect(code, scope));
    Captured<Json> direct = co_await std::move(fetchingDirect);
    life.throwIfGone();
    if (direct.error) {
        // A cancelled scope ends the call even when an older web payload is already at hand.
        throwIfScopeCancelled(scope);
    }
    std::vector<Json> candidates;
    for (Captured<Json>* outcome : {&web, &direct}) {
        if (outcome->value) {
            candidates.push_back(std::move(*outcome->value));
        }
    }
    // One candidate is enough. The exception below is reached when neither source left a payload,
    // or when pickBestRealNavPayload accepts none of them.
    if (auto best = pickBestRealNavPayload(candidates)) {
        co_return std::move(*best);
    }
    throw AppException(_failureText(web.error, "网页版真实净值接口失败") + "；" +
                       _failureText(direct.error, "真实净值直连源失败"));
}

// Reads up to three sources in turn: the F10 page, the fund's script and Tonghuashun. It stops at
// the first payload that isExpectedRealNavPayload accepts; when none does, it returns the latest
// complete payload among those gathered.
QCoro::Task<Json> IoFundApiServicePlatform::fetchFundRealNavDirect(std::string code, FundRequestScope scope) {
    const auto life = life_.watch();
    // Read once, so all three stages are measured against the same date even if the expected date
    // moves on while a request is running.
    const std::string expected = _expectedRealNavDate();
    std::vector<Json> candidates;
    // Each stage adds its payload; an expected one ends the read at once.
    const auto consider = [&](const std::vector<Json>& rows) -> bool {
        // A source without rows adds no candidate, so candidates.back() below is the payload of
        // the stage just read.
        if (rows.empty()) {
            return false;
        }
        // Relies on the rows being newest first. A script with 2,000 rows gives its first 3, a
        // source with 2 rows gives both.
        const std::vector<Json> newest(
            rows.begin(), rows.begin() + std::min<std::ptrdiff_t>(kRealNavDirectRows, rows.size()));
        candidates.push_back(buildRealNavPayloadFromRows(newest));
        return isExpectedRealNavPayload(candidates.back(), expected);
    };

    QCoro::Task<Captured<std::string>> fetchingJson =
        capture<std::string>(fetchFundHistoryJsonRaw(code, 1, kRealNavDirectRows, scope));
    Captured<std::string> json = co_await std::move(fetchingJson);
    life.throwIfGone();
    if (json.error) {
        throwIfScopeCancelled(scope);
    } else if (consider(parseFundHistoryJsonRows(*json.value))) {
        // Copies the element just added. consider() returns true only after its push_back, so the
        // vector is not empty here.
        co_return Json(candidates.back());
    }

    QCoro::Task<std::vector<Json>> fetchingScript = fetchFundHistoryFromPingzhong(code, scope);
    const std::vector<Json> scriptRows = co_await std::move(fetchingScript);
    life.throwIfGone();
    // The script and Tonghuashun readers report a failed request as no rows, so a cancellation
    // would not show by itself. Without this check the next source would be asked for a caller
    // that has given up.
    throwIfScopeCancelled(scope);
    if (consider(scriptRows)) {
        co_return Json(candidates.back());
    }

    QCoro::Task<std::vector<Json>> fetchingTonghuashun = fetchFundHistoryFromTonghuashun(code, scope);
    const std::vector<Json> tonghuashunRows = co_await std::move(fetchingTonghuashun);
    life.throwIfGone();
    throwIfScopeCancelled(scope);
    if (consider(tonghuashunRows)) {
        co_return Json(candidates.back());
    }

    if (auto latest = pickLatestCompleteRealNavPayload(candidates)) {
        co_return std::move(*latest);
    }
    throw AppException("EastMoney fund real nav payload fetch failed");
}

// Joins estimate and official NAV into one object. Both halves are captured, so one may fail and
// the other still be returned. After the waits only locals are used, so this method needs no life
// watch of its own.
QCoro::Task<Json> IoFundApiServicePlatform::fetchFundRealtimeData(std::string code, std::string targetDate,
                                                                  std::vector<int> sourceIds,
                                                                  FundRequestScope scope) {
    // Both start now and run side by side.
    QCoro::Task<Captured<Json>> valuationTask =
        capture<Json>(fetchFundValuationData(code, std::move(targetDate), std::move(sourceIds), scope));
    QCoro::Task<Captured<Json>> realNavTask = capture<Json>(fetchFundRealNavData(code, scope));
    Captured<Json> valuation = co_await std::move(valuationTask);
    Captured<Json> realNav = co_await std::move(realNavTask);
    // The call fails only when both halves are missing. Cancellation is checked first, so a
    // cancelled caller gets CancelledException and not the joined failure text.
    if (!valuation.value && !realNav.value) {
        throwIfScopeCancelled(scope);
        throw AppException(_failureText(valuation.error, "估值获取失败") + "；" +
                           _failureText(realNav.error, "真实净值获取失败"));
    }
    Json joined = Json::object();
    // The order decides who wins: the official NAV is copied last and replaces fields of the same
    // name. An estimate {"a":1,"b":2} and a NAV {"b":3} give {"a":1,"b":3}.
    for (const Captured<Json>* part : {&valuation, &realNav}) {
        if (part->value) {
            for (const auto& [key, value] : part->value->items()) {
                joined[key] = value;
            }
        }
    }
    co_return joined;
}

QCoro::Task<std::optional<int>>
IoFundApiServicePlatform::selectBestValuationSource(std::string code, std::vector<int> allowedSourceIds,
                                                    std::string navDate, double actualChange,
                                                    FundRequestScope scope) {
    code = _platformTrimmed(code);
    // Nothing is sent unless there is a code, a date of ten characters such as "2024-05-10" and a
    // finite change to measure against. A failure of the request itself passes to the caller.
    if (code.empty() || _platformText(navDate).size() != 10 || !std::isfinite(actualChange)) {
        co_return std::nullopt;
    }
    HttpRequest request =
        HttpRequest::get(withoutTrailingSlash(hosts_.webApiBaseUrl) +
                         QStringLiteral("/api/funds/%1/valuation-history").arg(fundCodePathSegment(code)));
    request.addQuery(QStringLiteral("start"), _platformText(navDate));
    request.receiveTimeout = 6s;
    QCoro::Task<HttpResponse> sending = send(std::move(request), scope);
    const HttpResponse response = co_await std::move(sending);
    const std::optional<Json> reply = response.decodedJson();
    // Refers into `reply`, which therefore has to stay in place until the loop is done.
    const Json& rows = reply ? jsonField(*reply, "data") : jsonNull();
    if (!rows.is_array()) {
        co_return std::nullopt;
    }
    std::optional<int> best;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (const Json& row : rows) {
        // The query sets only a start date, so the reply may hold rows of later days. Only
        // estimates made for exactly `navDate` can be compared with that day's official change.
        if (!row.is_object() || asString(jsonField(row, "trade_date"), "") != navDate) {
            continue;
        }
        const auto id = valuationSourceIdFromName(asString(jsonField(row, "source")));
        const auto estimate = asDouble(jsonField(row, "estimate_change_pct"));
        if (!id || !estimate ||
            std::find(allowedSourceIds.begin(), allowedSourceIds.end(), *id) == allowedSourceIds.end()) {
            continue;
        }
        const double distance = std::abs(*estimate - actualChange);
        // The strict comparison keeps the earlier row on a tie. With an official change of 1.25,
        // estimates of 1.0 and 1.5 are both 0.25 away, so the first one stays; an estimate of 1.2
        // would replace it.
        if (distance < bestDistance) {
            best = id;
            bestDistance = distance;
        }
    }
    co_return best;
}

// ---- History.

QCoro::Task<std::string> IoFundApiServicePlatform::fetchFundHistoryRaw(std::string code, int page,
                                                                       int pageSize, FundRequestScope scope) {
    // Returns the F10 page when it parses to at least one row, else a page built from the other
    // sources. The type of the final exception matters: FundHistoryEmptyException says the sources
    // answered without rows, AppException that they could not be read.
    const auto life = life_.watch();
    QCoro::Task<Captured<std::string>> fetchingJson =
        capture<std::string>(fetchFundHistoryJsonRaw(code, page, pageSize, scope));
    Captured<std::string> json = co_await std::move(fetchingJson);
    life.throwIfGone();
    std::string firstFailure;
    bool answeredWithoutRows = false;
    if (json.error) {
        throwIfScopeCancelled(scope);
        firstFailure = _failureText(json.error, kHistoryJsonFailed);
    } else if (!parseFundHistoryJsonRows(*json.value).empty()) {
        co_return std::move(*json.value);
    } else {
        firstFailure = "EastMoney fund history json rows empty";
        answeredWithoutRows = true;
    }
    QCoro::Task<Captured<std::string>> fetchingFallback =
        capture<std::string>(fetchFundHistoryFallbackRaw(code, page, pageSize, scope));
    Captured<std::string> fallback = co_await std::move(fetchingFallback);
    life.throwIfGone();
    if (fallback.value) {
        co_return std::move(*fallback.value);
    }
    throwIfScopeCancelled(scope);
    std::string text = std::string(kHistoryJsonFailed) + ": " + firstFailure + "; fallback failed: " +
                       _failureText(fallback.error, "fund history fallback rows empty");
    // Both conditions are needed. The fallback also throws its empty exception when its requests
    // failed, because its readers turn failures into no rows. So only an F10 reply that really
    // came back empty allows the claim that the fund has no history, which FundApiService answers
    // with a 900 s pause in backfills.
    if (answeredWithoutRows && isFundHistoryEmpty(fallback.error)) {
        throw FundHistoryEmptyException(std::move(text));
    }
    throw AppException(std::move(text));
}

QCoro::Task<std::string> IoFundApiServicePlatform::fetchFundHistoryJsonRaw(std::string code, int page,
                                                                           int pageSize,
                                                                           FundRequestScope scope) {
    const auto life = life_.watch();
    HttpRequest request =
        _eastMoneyRequest(withoutTrailingSlash(hosts_.eastmoneyF10ApiBaseUrl) + QStringLiteral("/f10/lsjz"));
    request.addQuery(QStringLiteral("fundCode"), _platformText(code));
    request.addQuery(QStringLiteral("pageIndex"), QString::number(page));
    request.addQuery(QStringLiteral("pageSize"), QString::number(pageSize));
    request.addQuery(QStringLiteral("startDate"), QString());
    request.addQuery(QStringLiteral("endDate"), QString());
    request.addQuery(QStringLiteral("_"), _epochMilliseconds(client_.clock()));
    // Captured so that an ordinary transport failure can be replaced by one fixed text, while a
    // cancelled scope still comes out as CancelledException.
    QCoro::Task<Captured<HttpResponse>> sending = capture<HttpResponse>(send(std::move(request), scope));
    const Captured<HttpResponse> response = co_await std::move(sending);
    life.throwIfGone();
    if (response.error) {
        throwIfScopeCancelled(scope);
        throw AppException(kHistoryJsonFailed);
    }
    const std::optional<Json> reply = response.value->decodedJson();
    // A reply that decodes but lacks a "Data" object counts as a failure, not as an empty history.
    // Otherwise an error document could pass for a fund without rows.
    if (!reply || !reply->is_object() || !jsonField(*reply, "Data").is_object()) {
        throw AppException(kHistoryJsonFailed);
    }
    // The text is written out again after the implausible rows are removed, so callers see the
    // filtered reply and not the bytes received.
    co_return dumpJson(withoutImplausibleF10Rows(*reply, _chinaToday()));
}

QCoro::Task<std::string> IoFundApiServicePlatform::fetchFundHistoryFallbackRaw(std::string code, int page,
                                                                               int pageSize,
                                                                               FundRequestScope scope) {
    // Builds a page in the F10 form from the first source that has rows. Both readers return their
    // whole list, so page and page size are applied here by buildFundHistoryJsonRaw. Rows of the
    // two sources are never mixed, and the page names its source.
    const auto life = life_.watch();
    QCoro::Task<std::vector<Json>> fetchingScript = fetchFundHistoryFromPingzhong(code, scope);
    const std::vector<Json> scriptRows = co_await std::move(fetchingScript);
    life.throwIfGone();
    if (!scriptRows.empty()) {
        co_return buildFundHistoryJsonRaw(scriptRows, page, pageSize, kPingzhongHistoryDataSource);
    }
    // No rows may also mean that the scope was cancelled during the request. Without this check a
    // cancellation would go on to the next source and could end as an empty history.
    throwIfScopeCancelled(scope);
    QCoro::Task<std::vector<Json>> fetchingTonghuashun = fetchFundHistoryFromTonghuashun(code, scope);
    const std::vector<Json> tonghuashunRows = co_await std::move(fetchingTonghuashun);
    life.throwIfGone();
    if (!tonghuashunRows.empty()) {
        co_return buildFundHistoryJsonRaw(tonghuashunRows, page, pageSize, kTonghuashunHistoryDataSource);
    }
    throwIfScopeCancelled(scope);
    throw FundHistoryEmptyException("fund history fallback rows empty");
}

QCoro::Task<std::vector<Json>>
IoFundApiServicePlatform::fetchFundHistoryFromPingzhong(std::string code, FundRequestScope scope) {
    const auto life = life_.watch();
    QCoro::Task<Json> fetching = fetchFundPingzhongData(code, scope);
    const Json variables = co_await std::move(fetching);
    // Returns no rows instead of throwing when the platform is gone. The callers make their own
    // life check right after this wait.
    if (!life.alive()) {
        co_return std::vector<Json>{};
    }
    co_return historyRowsFromPingzhong(variables, _chinaToday());
}

QCoro::Task<std::vector<Json>>
IoFundApiServicePlatform::fetchFundHistoryFromTonghuashun(std::string code, FundRequestScope scope) {
    // Bad codes, failed requests and a platform that has gone all come back as no rows, so callers
    // need no capture but must check the scope for cancellation themselves.
    const auto life = life_.watch();
    const std::optional<QString> segment = _pathSegmentOrNone(code);
    if (!segment) {
        co_return std::vector<Json>{};
    }
    HttpRequest request = _eastMoneyRequest(withoutTrailingSlash(hosts_.tonghuashunApiBaseUrl) +
                                            QStringLiteral("/quotation/fund_detail/v2/getNavData"));
    // Replaces the EastMoney Referer with the fund's own page on the Tonghuashun site, which is
    // why the code must be usable as a path segment even though the request path does not contain
    // it.
    request.headers.set(QStringLiteral("Referer"), withoutTrailingSlash(hosts_.tonghuashunSiteBaseUrl) +
                                                       QLatin1Char('/') + *segment +
                                                       QStringLiteral("/index.html"));
    request.addQuery(QStringLiteral("fundCode"), _platformText(code));
    request.addQuery(QStringLiteral("range"), QStringLiteral("month"));
    request.addQuery(QStringLiteral("type"), QStringLiteral("unit,adj"));
    request.addQuery(QStringLiteral("scale"), QStringLiteral("10"));
    QCoro::Task<Captured<HttpResponse>> sending = capture<HttpResponse>(send(std::move(request), scope));
    const Captured<HttpResponse> response = co_await std::move(sending);
    if (!life.alive()) {
        co_return std::vector<Json>{};
    }
    if (response.error) {
        co_return std::vector<Json>{};
    }
    co_return historyRowsFromTonghuashun(response.value->decodedJson().value_or(Json()), _chinaToday());
}

QCoro::Task<Json> IoFundApiServicePlatform::fetchFundPingzhongData(std::string code, FundRequestScope scope) {
    // Answers with an empty object when the code cannot be a path segment, the request fails or
    // the platform is gone. It keeps no copy of the script: history, official NAV and holdings
    // each request it anew when they need it.
    const auto life = life_.watch();
    const std::optional<QString> segment = _pathSegmentOrNone(code);
    if (!segment) {
        co_return Json::object();
    }
    HttpRequest request =
        _eastMoneyRequest(withoutTrailingSlash(hosts_.eastmoneyFundBaseUrl) +
                          QStringLiteral("/pingzhongdata/") + *segment + QStringLiteral(".js"));
    request.addQuery(QStringLiteral("v"), _epochMilliseconds(client_.clock()));
    request.responseType = HttpResponseType::text;
    QCoro::Task<Captured<HttpResponse>> sending = capture<HttpResponse>(send(std::move(request), scope));
    Captured<HttpResponse> response = co_await std::move(sending);
    // Comes before parsePool(), which reads a member. Once the parse is handed over, the coroutine
    // uses nothing of the platform.
    if (!life.alive()) {
        co_return Json::object();
    }
    if (response.error) {
        co_return Json::object();
    }
    // Some megabytes for a fund with a long history: read on a worker so the UI thread stays free.
    QCoro::Task<Json> reading = runOnPool(
        parsePool(), [text = std::move(response.value->text)] { return parsePingzhongScript(text); });
    co_return co_await std::move(reading);
}

// ---- Fund detail, period returns, holdings and rating.

QCoro::Task<std::string> IoFundApiServicePlatform::fetchFundDetailRaw(std::string code,
                                                                      std::vector<int> sourceIds,
                                                                      FundRequestScope scope) {
    // The empty minimum date accepts an estimate of any plausible day, so the detail view still
    // gets the last one when no newer exists. Unlike fetchFundValuationData, this goes straight to
    // the direct sources.
    QCoro::Task<Json> fetching = fetchValuationFromSources(std::move(code), std::move(sourceIds), {}, scope);
    const Json document = co_await std::move(fetching);
    // Puts the document into the wrapper that the detail reader takes off again: {"a":1} becomes
    // jsonpgz({"a":1}).
    co_return "jsonpgz(" + dumpJson(document) + ")";
}

QCoro::Task<Json> IoFundApiServicePlatform::fetchFundPeriodReturnsData(std::string code,
                                                                       FundRequestScope scope) {
    // Unlike the holdings and rating calls, this one throws for an empty code, a missing address
    // or a failed request; the caller decides whether to leave that part out. Nothing of the
    // platform is used after the wait.
    code = _platformTrimmed(code);
    if (code.empty()) {
        throw AppException("Fund code is required");
    }
    const QString base = withoutTrailingSlash(hosts_.webApiBaseUrl);
    if (base.isEmpty()) {
        throw AppException("网页版基金接口地址未配置");
    }
    HttpRequest request = HttpRequest::get(base + QStringLiteral("/api/funds/") + fundCodePathSegment(code) +
                                           QStringLiteral("/period-returns"));
    QCoro::Task<HttpResponse> sending = send(std::move(request), scope);
    const HttpResponse response = co_await std::move(sending);
    co_return readWebFundPayload(response.decodedJson(), kPeriodReturnsTexts);
}

QCoro::Task<Json> IoFundApiServicePlatform::fetchFundHoldingsData(std::string code, FundRequestScope scope) {
    // Uses the archive's holdings when it lists stocks and fills in only a missing allocation from
    // the script. Without stocks the archive is set aside, any allocation in it included, and the
    // whole payload is built from the script. An empty object means neither source had anything.
    const auto life = life_.watch();
    HttpRequest request = _f10Request(withoutTrailingSlash(hosts_.eastmoneyArchiveBaseUrl) +
                                      QStringLiteral("/FundArchivesDatas.aspx"));
    request.addQuery(QStringLiteral("type"), QStringLiteral("jjcc"));
    request.addQuery(QStringLiteral("code"), _platformText(code));
    request.addQuery(QStringLiteral("topline"), QStringLiteral("10"));
    request.addQuery(QStringLiteral("year"), QString());
    request.addQuery(QStringLiteral("month"), QString());
    request.addQuery(QStringLiteral("rt"), _epochMilliseconds(client_.clock()));
    request.responseType = HttpResponseType::text;
    QCoro::Task<Captured<HttpResponse>> sending = capture<HttpResponse>(send(std::move(request), scope));
    const Captured<HttpResponse> response = co_await std::move(sending);
    if (!life.alive()) {
        co_return Json::object();
    }
    // A failed request is treated like an archive without stocks, so the script still gets its
    // turn.
    Json archive = response.value ? parseFundHoldingsArchive(response.value->text) : Json::object();
    // Records what was asked: year and month were sent empty, hence null, and the top line was 10.
    // The script payload gets the same marks, so both routes give the same fields.
    const auto markRequest = [](Json& payload) {
        payload["requestYear"] = nullptr;
        payload["requestMonth"] = nullptr;
        payload["requestTopline"] = 10;
    };
    const Json& stocks = jsonField(archive, "fundStocks");
    if (stocks.is_array() && !stocks.empty()) {
        markRequest(archive);
        // Taken after markRequest has added its keys, and not read again after the assignment
        // below, which may replace the value it refers to.
        const Json& allocation = jsonField(archive, "assetAllocation");
        if (!allocation.is_array() || allocation.empty()) {
            // The archive has no allocation: the script's goes with it.
            QCoro::Task<Json> fetchingScript = fetchFundPingzhongData(code, scope);
            const Json script = co_await std::move(fetchingScript);
            // An allocation missing from the script as well leaves the archive as it was; the
            // stocks are still returned.
            if (Json slices = extractAssetAllocationFromPingzhong(script); !slices.empty()) {
                archive["assetAllocation"] = std::move(slices);
            }
        }
        co_return archive;
    }
    QCoro::Task<Json> fetchingScript = fetchFundPingzhongData(code, scope);
    const Json script = co_await std::move(fetchingScript);
    Json payload = buildPingzhongHoldingsPayload(script);
    // Checked before the marks are added, because they would make an empty payload look like one
    // with holdings.
    if (payload.empty()) {
        co_return Json::object();
    }
    markRequest(payload);
    co_return payload;
}

QCoro::Task<Json> IoFundApiServicePlatform::fetchFundRatingData(std::string code, FundRequestScope scope) {
    HttpRequest request =
        _f10Request(withoutTrailingSlash(hosts_.eastmoneyF10ApiBaseUrl) + QStringLiteral("/f10/JJPJ"));
    request.addQuery(QStringLiteral("fundCode"), _platformText(code));
    request.addQuery(QStringLiteral("callback"), QString());
    QCoro::Task<Captured<HttpResponse>> sending = capture<HttpResponse>(send(std::move(request), scope));
    const Captured<HttpResponse> response = co_await std::move(sending);
    // Any failure gives an empty object, and so does a cancelled scope: this method does not raise
    // CancelledException.
    if (!response.value) {
        co_return Json::object();
    }
    // Passes both the decoded JSON and the raw text, leaving it to ratingDataFromReply which of
    // them holds the rating.
    co_return ratingDataFromReply(response.value->json, response.value->text);
}

// ---- Valuation ranking.

QCoro::Task<ValuationRankingResult> IoFundApiServicePlatform::fetchFundValuationRankingData(int count) {
    // Asks for a single page sorted by estimated change, highest first. The page number is fixed
    // at 1, so a caller that needs more rows raises `count`. Failures are thrown, which lets the
    // ranking round count its tries.
    const QString base = withoutTrailingSlash(hosts_.webApiBaseUrl);
    if (base.isEmpty()) {
        throw AppException("网页版排行接口地址未配置");
    }
    HttpRequest request = HttpRequest::get(base + QStringLiteral("/api/funds/ranking/valuation"));
    request.addQuery(QStringLiteral("type"), QStringLiteral("all"));
    request.addQuery(QStringLiteral("sortKey"), QStringLiteral("estimateChange"));
    request.addQuery(QStringLiteral("sortOrder"), QStringLiteral("desc"));
    request.addQuery(QStringLiteral("page"), QStringLiteral("1"));
    request.addQuery(QStringLiteral("count"), QString::number(count));
    request.headers = HttpHeaders{{QStringLiteral("Accept"), QStringLiteral("application/json")}};
    // Shorter than the client's defaults of 20 s and 10 s, so that a try which hangs soon makes
    // room for the next.
    request.receiveTimeout = 4s;
    request.connectTimeout = 3s;
    // Shared by the ranking page and its background round, so it belongs to no scope.
    QCoro::Task<HttpResponse> sending = send(std::move(request), FundRequestScope());
    const HttpResponse response = co_await std::move(sending);
    co_return readValuationRankingReply(response.decodedJson());
}

// ---- Public refresh snapshots.

QCoro::Task<std::vector<Json>>
IoFundApiServicePlatform::fetchFundRefreshSnapshots(std::vector<std::string> codes, FundRequestScope scope) {
    const std::vector<std::string> kept = refreshStateCodes(codes, kRefreshStateCodesPerRequest);
    // Comes before the address check, so a call with no usable codes succeeds with no rows even
    // when no web API is set.
    if (kept.empty()) {
        co_return std::vector<Json>{};
    }
    const QString base = withoutTrailingSlash(hosts_.webApiBaseUrl);
    if (base.isEmpty()) {
        throw AppException("网页版基金接口地址未配置");
    }
    QStringList joined;
    for (const std::string& code : kept) {
        joined.push_back(_platformText(code));
    }
    HttpRequest request = HttpRequest::get(base + QStringLiteral("/api/funds/refresh-state"));
    // The codes travel in one parameter: "161725" and "000001" become "161725,000001".
    request.addQuery(QStringLiteral("codes"), joined.join(QLatin1Char(',')));
    request.headers = HttpHeaders{{QStringLiteral("Cache-Control"), QStringLiteral("no-cache")},
                                  {QStringLiteral("Pragma"), QStringLiteral("no-cache")}};
    request.receiveTimeout = 8s;
    QCoro::Task<HttpResponse> sending = send(std::move(request), scope);
    const HttpResponse response = co_await std::move(sending);
    co_return readRefreshStateReply(response.decodedJson());
}

// ---- Search.

QCoro::Task<std::vector<Json>> IoFundApiServicePlatform::searchFunds(std::string query,
                                                                     FundRequestScope scope) {
    // Goes from exact to broad: a six-digit query is looked up in the code list, then the search
    // API is asked with and without the EastMoney headers, then the code list is ranked against
    // the text. The first step that yields rows ends the search, and an empty answer is not
    // counted as a failure.
    const auto life = life_.watch();
    query = _platformTrimmed(query);
    if (query.empty()) {
        co_return std::vector<Json>{};
    }
    std::vector<std::string> failures;
    // Also the place where a cancelled scope leaves the search: it throws before the failure is
    // noted, so no further source is asked.
    const auto noteFailure = [&](const std::exception_ptr& error) {
        throwIfScopeCancelled(scope);
        failures.push_back(_failureText(error, "未知错误"));
    };
    if (query.size() == 6 && isAsciiDigits(query)) {
        QCoro::Task<Captured<std::shared_ptr<const FundCodeSearchList>>> listing =
            capture<std::shared_ptr<const FundCodeSearchList>>(fetchFundCodeSearchList());
        const Captured<std::shared_ptr<const FundCodeSearchList>> list = co_await std::move(listing);
        life.throwIfGone();
        if (list.error) {
            noteFailure(list.error);
        } else {
            std::vector<Json> rows;
            for (const FundCodeListEntry& entry : (*list.value)->withCode(query)) {
                rows.push_back(entry.toJson());
            }
            // A code the list does not know falls through to the search API, which may have it.
            if (!rows.empty()) {
                co_return rows;
            }
        }
    }
    // The second pass, with plain headers, runs both after a failure and after an answer without
    // rows.
    for (const bool withHeaders : {true, false}) {
        QCoro::Task<Captured<std::vector<Json>>> asking =
            capture<std::vector<Json>>(_fetchFundSearchApi(query, withHeaders, scope));
        Captured<std::vector<Json>> rows = co_await std::move(asking);
        life.throwIfGone();
        if (rows.error) {
            noteFailure(rows.error);
        } else if (!rows.value->empty()) {
            co_return std::move(*rows.value);
        }
    }
    QCoro::Task<Captured<std::vector<Json>>> ranking =
        capture<std::vector<Json>>(searchFundsByCodeList(query));
    Captured<std::vector<Json>> ranked = co_await std::move(ranking);
    life.throwIfGone();
    // The last step's answer is final even when it is empty: no match is then a valid result, and
    // failures of the earlier steps are dropped. The call throws only when this step fails too, so
    // the text below has at least one entry.
    if (ranked.value) {
        co_return std::move(*ranked.value);
    }
    noteFailure(ranked.error);
    std::string text = "基金搜索源全部失败: ";
    for (std::size_t i = 0; i < failures.size(); ++i) {
        text += (i == 0 ? "" : " | ") + failures[i];
    }
    throw AppException(text);
}

QCoro::Task<std::vector<Json>> IoFundApiServicePlatform::_fetchFundSearchApi(std::string query,
                                                                             bool eastMoneyHeaders,
                                                                             FundRequestScope scope) {
    const QString url = withoutTrailingSlash(hosts_.eastmoneySearchBaseUrl) +
                        QStringLiteral("/FundSearch/api/FundSearchAPI.ashx");
    // Within this method `eastMoneyHeaders` is the flag, which hides the member function of the
    // same name; _eastMoneyRequest is what calls that function.
    HttpRequest request = eastMoneyHeaders ? _eastMoneyRequest(url) : HttpRequest::get(url);
    request.addQuery(QStringLiteral("m"), QStringLiteral("1"));
    request.addQuery(QStringLiteral("key"), _platformText(query));
    QCoro::Task<HttpResponse> sending = send(std::move(request), scope);
    const HttpResponse response = co_await std::move(sending);
    const std::optional<Json> reply = response.decodedJson();
    std::vector<Json> rows;
    const Json& datas = reply ? jsonField(*reply, "Datas") : jsonNull();
    // A reply without a "Datas" array gives no rows and no error, so searchFunds simply moves on.
    // Entries that are not objects are left out.
    if (datas.is_array()) {
        for (const Json& row : datas) {
            if (row.is_object()) {
                rows.push_back(row);
            }
        }
    }
    co_return rows;
}

QCoro::Task<std::vector<Json>> IoFundApiServicePlatform::searchFundsByCodeList(std::string query) {
    query = _platformTrimmed(query);
    // Returns before the list is asked for, so an empty query never starts the download.
    if (query.empty()) {
        co_return std::vector<Json>{};
    }
    QCoro::Task<std::shared_ptr<const FundCodeSearchList>> listing = fetchFundCodeSearchList();
    const std::shared_ptr<const FundCodeSearchList> list = co_await std::move(listing);
    std::vector<Json> rows;
    for (const FundCodeListEntry& entry : list->rank(query)) {
        rows.push_back(entry.toJson());
    }
    co_return rows;
}

QCoro::Task<std::shared_ptr<const FundCodeSearchList>> IoFundApiServicePlatform::fetchFundCodeSearchList() {
    // Elapsed time: a wall clock set back must not keep the list for longer.
    const Duration now = client_.clock().monotonicNow();
    // An expired list is not removed here. It is replaced once a new one with entries arrives;
    // until then each call leads to another request.
    if (codeList_->list && now < codeList_->expiresAtMonotonic) {
        co_return std::shared_ptr<const FundCodeSearchList>(codeList_->list);
    }
    // `this` serves only to start the download; after the wait the lambda works with `cache`, its
    // own copy of the codeList_ pointer, and `now`. Captures live in the lambda object and not in
    // the coroutine frame, so that object must last until the run ends.
    std::function<QCoro::Task<std::shared_ptr<const FundCodeSearchList>>()> start =
        [this, cache = codeList_, now]() -> QCoro::Task<std::shared_ptr<const FundCodeSearchList>> {
        QCoro::Task<std::shared_ptr<const FundCodeSearchList>> fetching = fetchFundCodeSearchListUncached();
        std::shared_ptr<const FundCodeSearchList> list = co_await std::move(fetching);
        // An empty list is a bad reply, not a market without funds: keeping it would blank the
        // code search for a day.
        if (!list->empty()) {
            cache->list = list;
            // Counted from the moment of the call, not from the end of the download: a list asked
            // for at 100 s of elapsed time and received at 103 s expires at 86,500 s.
            cache->expiresAtMonotonic = now + kCodeListLifetime;
        }
        co_return list;
    };
    // Callers that arrive during a download wait for the same one, so a failure reaches all of
    // them. Nothing is cached in that case and a later call starts afresh.
    QCoro::Task<std::shared_ptr<const FundCodeSearchList>> running = codeListInFlight_.run(std::move(start));
    co_return co_await std::move(running);
}

QCoro::Task<std::shared_ptr<const FundCodeSearchList>>
IoFundApiServicePlatform::fetchFundCodeSearchListUncached() {
    HttpRequest request = _eastMoneyRequest(withoutTrailingSlash(hosts_.eastmoneyFundBaseUrl) +
                                            QStringLiteral("/js/fundcode_search.js"));
    request.addQuery(QStringLiteral("_"), _epochMilliseconds(client_.clock()));
    request.responseType = HttpResponseType::text;
    // Taken before the wait: the platform may be gone when the reply arrives.
    QThreadPool& pool = parsePool();
    // Shared by every search waiting for it, so it belongs to none of their scopes.
    QCoro::Task<HttpResponse> sending = send(std::move(request), FundRequestScope());
    HttpResponse response = co_await std::move(sending);
    // About 3 MB of script for some 25,000 funds: read on a worker so the UI thread stays free.
    QCoro::Task<std::shared_ptr<const FundCodeSearchList>> reading =
        runOnPool(pool, [text = std::move(response.text)] {
            return std::make_shared<const FundCodeSearchList>(parseFundCodeSearchList(text));
        });
    co_return co_await std::move(reading);
}

std::unique_ptr<IoFundApiServicePlatform> createPlatformFundApiService(HttpClient& client,
                                                                       FundDataHosts hosts) {
    // Does not take over the client, which has to outlive the platform. FundApiService declares
    // its client before the platform, so the platform is destroyed first.
    auto platform = std::make_unique<IoFundApiServicePlatform>(client, std::move(hosts));
    FundRequestScope::attach(client);
    return platform;
}

QString fundCodePathSegment(std::string_view code) {
    // Six ASCII digits, such as "161725", need no escaping and go through unchanged. Anything else
    // is encoded, so that a slash or question mark in a typed code cannot change the path of the
    // request.
    const bool sixDigits = code.size() == 6 && isAsciiDigits(code);
    const QString text = _platformText(code);
    return sixDigits ? text : encodePathSegment(text);
}

// Rethrowing is how the type behind an exception_ptr is found out. A null pointer and every other
// exception type give false; nothing leaves this function.
bool isFundHistoryEmpty(const std::exception_ptr& error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const FundHistoryEmptyException&) {
        return true;
    } catch (...) {
    }
    return false;
}

// A failure may just be the effect of a cancellation, so callers ask this before they note the
// failure or try another source. A scope without a token cannot be cancelled and passes.
void throwIfScopeCancelled(const FundRequestScope& scope) {
    if (scope.currentToken() && scope.currentToken()->isCancelled()) {
        throw CancelledException(scope.currentToken()->reason());
    }
}

} // namespace varnelo
