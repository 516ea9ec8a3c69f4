/*
 * Fetches trend snapshots in batches, checks them against the latest official NAVs and keeps them
 * in a local table. A batch renews the access token at most once, sorts the requested codes into
 * returned, unchanged and unsettled, and on a forced refresh rechecks doubtful funds one by one
 * through a second endpoint. It remembers the generation it started in: cancelPendingRequests
 * bumps that number and cancels the live tokens, so work resuming after an await ends as cancelled
 * instead of delivering outdated results. Received and stored payloads pass the same contract
 * check before they are handed on.
 */
#include "data/services/trends/consecutive_trend_snapshot_service.h"

#include "core/async/capture.h"
#include "core/async/concurrency.h"
#include "core/async/race.h"
#include "core/containers/ordered_map.h"
#include "core/http/http_client.h"
#include "core/json/json_text.h"
#include "core/supabase/access_token_source.h"
#include "core/text/plain_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"
#include "data/services/local/trend_snapshot_table.h"
#include "data/services/trends/consecutive_trend_contract.h"
#include "shared/china_time.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace varnelo {
namespace {

std::optional<std::string> _snapshotOptionalText(const Json& value) {
    std::string text = asString(value);
    // Empty text counts as no value, so toJson later writes null for it.
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

// Accepts a whole number or a text that is one from end to end: "12" gives 12, while "12 days", an
// empty text or a number too large for 64 bits gives 0.
std::int64_t _days(const Json& value) {
    if (value.is_number_integer()) {
        return asInt(value).value_or(0);
    }
    const std::string text = asString(value);
    std::int64_t days = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), days);
    return error == std::errc() && end == text.data() + text.size() ? days : 0;
}

// An integer as it is; anything else read as a whole number from its text; -1 when that fails.
std::int64_t _readResponseInt(const Json& value) {
    if (value.is_number_integer()) {
        return asInt(value).value_or(-1);
    }
    // The text is not trimmed, so "7" reads as 7 but " 7" as -1. The callers need a matching
    // version or at least 3 days, and -1 gives neither.
    const std::string text = consecutiveTrendValueText(value);
    std::int64_t number = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size() && !text.empty() ? number : -1;
}

// Returns a reference, so the empty map has to be static to outlive the call, and the argument
// must outlive the use of the result.
const Json& _asJsonMap(const Json& value) {
    static const Json kEmpty = Json::object();
    return value.is_object() ? value : kEmpty;
}

// The six-digit codes of a list, trimmed, each once.
OrderedStringSet _readCodeSet(const Json& value) {
    OrderedStringSet codes;
    if (!value.is_array()) {
        return codes;
    }
    for (const Json& element : value) {
        std::string code = asString(element);
        if (isConsecutiveTrendFundCode(code)) {
            codes.insert(std::move(code));
        }
    }
    return codes;
}

std::optional<std::string> _directionNameOf(double growth) {
    if (growth > 0) {
        return "up";
    }
    if (growth < 0) {
        return "down";
    }
    // A flat day has no direction, so it never agrees with a confirmed snapshot.
    return std::nullopt;
}

// Whether a confirmed snapshot agrees with the fund's latest official NAV: same date, same direction.
bool _isSnapshotConsistentWithLatestRealNav(const ConsecutiveTrendSnapshot& snapshot,
                                            const LatestOfficialNav& latest) {
    const std::string navDate(trimText(latest.navDate));
    // A missing date or a change that is not finite gives no ground for agreement, so the snapshot
    // counts as doubtful.
    if (!snapshot.isConfirmed() || navDate.empty() || !std::isfinite(latest.growth)) {
        return false;
    }
    const auto direction = _directionNameOf(latest.growth);
    return direction && snapshot.direction == direction &&
           std::string(trimText(snapshot.navDate.value_or(""))) == navDate;
}

// Inconsistent snapshots, and consistent ones at the shortest streak (one more day could break it).
bool _shouldRecheckConsecutiveTrendSnapshot(const ConsecutiveTrendSnapshot& snapshot,
                                            const LatestOfficialNav& latest) {
    // Eight days up that match the latest date and direction are left alone. Three matching days
    // are rechecked, and so are eight days up when the latest change is negative.
    return !_isSnapshotConsistentWithLatestRealNav(snapshot, latest) || snapshot.days <= 3;
}

// An exception_ptr can only be examined by rethrowing it; what is caught here goes no further.
// These two statuses are the ones that lead to a token renewal, and other errors go straight to
// the caller.
bool _isAuthorizationRefusal(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpException& e) {
        return e.statusCode() == 401 || e.statusCode() == 403;
    } catch (...) {
        return false;
    }
}

// Separates failures that may leave a single fund unsettled from errors of other types, which have
// to reach the caller.
bool _isHttpFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Turns any exception of the renewal into false, so fetchBatch can report the original refusal
// instead of a renewal error.
QCoro::Task<bool> _renewQuietly(AccessTokenSource* tokens) {
    try {
        QCoro::Task<bool> renewing =
            tokens->renewAccessToken(ConsecutiveTrendSnapshotService::kTokenRenewalLimit);
        co_return co_await std::move(renewing);
    } catch (...) {
        co_return false;
    }
}

} // namespace

// Reads leniently and does not judge: an unknown direction is dropped and unreadable days become
// 0. Validity therefore has to be tested on the raw map, since this reading could hide what was
// wrong with it.
ConsecutiveTrendSnapshot ConsecutiveTrendSnapshot::fromJson(const Json& map) {
    ConsecutiveTrendSnapshot snapshot;
    snapshot.code = asString(jsonField(map, "code"));
    const Json& direction = jsonField(map, "direction");
    if (direction.is_string() && (direction == "up" || direction == "down")) {
        snapshot.direction = direction.get<std::string>();
    }
    snapshot.days = _days(jsonField(map, "days"));
    snapshot.navDate = _snapshotOptionalText(jsonField(map, "navDate"));
    snapshot.status = asString(jsonField(map, "status"), kTrendStatusUnavailable);
    snapshot.source = asString(jsonField(map, "source"));
    snapshot.version = asString(jsonField(map, "version"));
    snapshot.calculatedAt = asString(jsonField(map, "calculatedAt"));
    return snapshot;
}

Json ConsecutiveTrendSnapshot::toJson() const {
    Json map = Json::object();
    map["code"] = code;
    // An absent direction or date is written as null, so the key is still there. isValid runs the
    // payload check on exactly this form.
    map["direction"] = direction ? Json(*direction) : Json();
    map["days"] = days;
    map["navDate"] = navDate ? Json(*navDate) : Json();
    map["status"] = status;
    map["source"] = source;
    map["version"] = version;
    map["calculatedAt"] = calculatedAt;
    return map;
}

bool ConsecutiveTrendSnapshot::isConfirmed() const {
    // The status alone is not enough, because fromJson can yield a confirmed status with 0 days or
    // no direction.
    return status == kTrendStatusConfirmed && days >= 3 && (direction == "up" || direction == "down");
}

// ---- Trend snapshot client.

// Keeps a request's cancel token in the live set while the request runs.
class ConsecutiveTrendSnapshotService::_LiveRequest {
public:
    explicit _LiveRequest(std::vector<CancelToken>& live)
        : live_(live) {
        live_.push_back(token_);
    }
    // Finds the token by equality and does nothing when cancelPendingRequests has already emptied
    // the list.
    ~_LiveRequest() { std::erase(live_, token_); }
    // A copy would take the shared entry out of the list as soon as either object is destroyed,
    // leaving a running request that can no longer be cancelled.
    _LiveRequest(const _LiveRequest&) = delete;
    _LiveRequest& operator=(const _LiveRequest&) = delete;

    const CancelToken& token() const { return token_; }

private:
    // Refers to the service's own list, so this object must not outlive the service.
    std::vector<CancelToken>& live_;
    CancelToken token_;
};

// The state shared by the concurrent checks of one verification. Each check holds it through a
// shared_ptr and changes only the entries of its own code.
struct ConsecutiveTrendSnapshotService::_Verification {
    std::uint64_t generation = 0;
    LatestOfficialNavs latest;
    // The snapshots the server returned.
    std::map<std::string, ConsecutiveTrendSnapshot> returned;
    // Starts as the returned snapshots; a check replaces or adds the entry of its code.
    OrderedStringMap<ConsecutiveTrendSnapshot> results;
    // Starts with all codes to verify and shrinks as checks settle them; what is left is reported
    // as failed.
    OrderedStringSet failed;
};

namespace {

HttpClientOptions _clientOptions() {
    HttpClientOptions options;
    options.connectTimeout = std::chrono::seconds(10);
    options.receiveTimeout = std::chrono::seconds(15);
    options.sendTimeout = std::chrono::seconds(15);
    // The service bounds its own checks (6 per batch) and batches may overlap: the client's
    // per-host queue must not be the limit that holds.
    options.maxConnectionsPerHost = 12;
    return options;
}

// The incomplete snapshot of a fund whose server snapshot contradicts its latest official NAV.
ConsecutiveTrendSnapshot _invalidatedConsecutiveTrendSnapshot(const std::string& code,
                                                              const std::string& navDate,
                                                              const Clock& clock) {
    ConsecutiveTrendSnapshot snapshot;
    snapshot.code = code;
    snapshot.days = 0;
    // A date that cannot be normalized becomes null, which an incomplete snapshot may have; the
    // raw text would fail the payload check.
    snapshot.navDate = normalizeConsecutiveTrendDate(navDate, clock, false);
    snapshot.status = kTrendStatusIncomplete;
    snapshot.source = kTrendSourceEastmoney;
    // Built from the same values as the fields, since validation rebuilds this text and compares
    // it.
    snapshot.version =
        buildConsecutiveTrendVersion(0, std::nullopt, snapshot.navDate, kTrendStatusIncomplete);
    snapshot.calculatedAt = toIsoUtc(clock.now());
    return snapshot;
}

} // namespace

ConsecutiveTrendSnapshotService::ConsecutiveTrendSnapshotService(Clock& clock, QString webApiBaseUrl,
                                                                 AppCacheDatabase database,
                                                                 AccessTokenSource& tokens)
    : clock_(clock)
    , webApiBaseUrl_(std::move(webApiBaseUrl))
    , database_(std::move(database))
    , tokens_(tokens)
    , client_(std::make_unique<HttpClient>(clock, _clientOptions())) {}

ConsecutiveTrendSnapshotService::~ConsecutiveTrendSnapshotService() = default;

bool ConsecutiveTrendSnapshotService::isValid(const ConsecutiveTrendSnapshot& snapshot) {
    // Goes through toJson so that snapshots built in memory meet the same rule as received ones.
    return isValidConsecutiveTrendSnapshotPayload(snapshot.toJson());
}

QString ConsecutiveTrendSnapshotService::_apiUri(const QString& path) const {
    // The paths begin with a slash, so one left on the base address would be doubled.
    const QString base = withoutTrailingSlash(webApiBaseUrl_);
    // A missing address concerns all funds, so it is thrown as an error that _recheck passes on
    // and does not count as one failed check.
    if (base.isEmpty()) {
        throw AppException("网页服务地址未配置，请重新安装正式版本");
    }
    return base + path;
}

// Asks the source anew for each request, so a retry after a renewal carries the token the source
// holds by then.
QString ConsecutiveTrendSnapshotService::_requireAccessToken() const {
    const std::string token(trimText(tokens_.currentAccessToken()));
    if (token.empty()) {
        throw AppException("登录状态已失效，请重新登录");
    }
    return QString::fromStdString(token);
}

// Call this after an await and before using what it delivered: cancelPendingRequests may have
// bumped the generation in the meantime.
void ConsecutiveTrendSnapshotService::_ensureActiveRequest(std::uint64_t generation) const {
    if (!generation_.isCurrent(generation)) {
        throw CancelledException(kCancelReason);
    }
}

HttpRequest ConsecutiveTrendSnapshotService::_batchRequest(const std::vector<std::string>& codes,
                                                           bool forceRefresh,
                                                           const KnownTrendVersions& knownVersions,
                                                           const LatestOfficialNavs& latest) const {
    Json versions = Json::object();
    Json navs = Json::object();
    for (const std::string& code : codes) {
        // Only codes of this batch are sent, even when the maps hold more, and an empty known
        // version is treated as none.
        if (const auto known = knownVersions.find(code);
            known != knownVersions.end() && !known->second.empty()) {
            versions[code] = known->second;
        }
        if (const auto nav = latest.find(code); nav != latest.end()) {
            navs[code] = Json{{"navDate", nav->second.navDate}, {"growth", nav->second.growth}};
        }
    }
    Json body = Json::object();
    body["codes"] = Json(codes);
    body["knownVersions"] = std::move(versions);
    body["latestRealNav"] = std::move(navs);
    body["forceRefresh"] = forceRefresh;
    HttpRequest request;
    request.method = HttpMethod::post;
    // This call and the token lookup below can both throw, so a missing address or sign-in ends
    // the attempt before anything is sent.
    request.url = _apiUri(QStringLiteral("/api/funds/consecutive-trends"));
    request.headers.set(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + _requireAccessToken());
    request.headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    request.body = QByteArray::fromStdString(dumpJson(body));
    return request;
}

// Works in three layers: the quiet renewal turns errors into false, the time limit answers false
// on expiry, and the race ends the wait when the request's token is cancelled.
QCoro::Task<bool> ConsecutiveTrendSnapshotService::_renewAccessToken(CancelToken token) {
    // The lambdas capture these pointers and not `this`, so a renewal that runs on after a lost
    // race does not go through the service object.
    AccessTokenSource* tokens = &tokens_;
    Clock* clock = &clock_;
    std::function<QCoro::Task<bool>()> limited = [tokens, clock]() {
        std::function<QCoro::Task<bool>()> renew = [tokens]() { return _renewQuietly(tokens); };
        std::function<bool()> onExpiry = []() { return false; };
        // renewAccessToken receives the same limit; this outer one holds even if the renewal does
        // not keep to it.
        return withTimeLimit<bool>(std::move(renew), *clock, kTokenRenewalLimit, std::move(onExpiry));
    };
    QCoro::Task<bool> racing = raceCancel<bool>(std::move(limited), std::move(token));
    co_return co_await std::move(racing);
}

QCoro::Task<ConsecutiveTrendBatchResult>
ConsecutiveTrendSnapshotService::fetchBatch(std::vector<std::string> codes, bool forceRefresh,
                                            KnownTrendVersions knownVersions, LatestOfficialNavs latest) {
    // Read before the first await, so a cancellation at any later point is noticed.
    const std::uint64_t generation = generation_.current();
    std::vector<std::string> batch;
    OrderedStringSet requested;
    for (const std::string& code : codes) {
        std::string trimmed(trimText(code));
        // The insert doubles as the test for repeats, so the batch keeps the caller's order with
        // each code once.
        if (isConsecutiveTrendFundCode(trimmed) && requested.insert(trimmed)) {
            batch.push_back(std::move(trimmed));
        }
    }
    // Counted after trimming, filtering and dropping repeats: 250 entries with 60 repeats leave
    // 190 and pass a limit of 200.
    if (batch.size() > kMaxBatchCodes) {
        throw AppException("单批趋势请求最多 200 只基金");
    }
    if (batch.empty()) {
        co_return ConsecutiveTrendBatchResult();
    }
    std::optional<HttpResponse> response;
    {
        // One token covers both attempts and the renewal between them; the end of this scope takes
        // it out of the live list.
        const _LiveRequest live(liveTokens_);
        bool retried = false;
        // At most two sends happen, because `retried` makes a second refusal final.
        while (!response) {
            _ensureActiveRequest(generation);
            // Built anew in each round, since the Authorization header must carry the renewed
            // token.
            HttpRequest request = _batchRequest(batch, forceRefresh, knownVersions, latest);
            request.cancelToken = live.token();
            // The failure is captured as a value because C++ forbids co_await inside a catch
            // block, and the renewal below has to be awaited.
            QCoro::Task<Captured<HttpResponse>> sending =
                capture<HttpResponse>(client_->send(std::move(request)));
            Captured<HttpResponse> outcome = co_await std::move(sending);
            if (!outcome.error) {
                response = std::move(outcome.value);
                break;
            }
            if (retried || !_isAuthorizationRefusal(outcome.error)) {
                std::rethrow_exception(outcome.error);
            }
            // Keeps a cancelled batch from starting a token renewal.
            _ensureActiveRequest(generation);
            QCoro::Task<bool> renewing = _renewAccessToken(live.token());
            const bool renewed = co_await std::move(renewing);
            retried = true;
            // The caller then sees the original refusal, which says more than a failed renewal
            // would.
            if (!renewed) {
                std::rethrow_exception(outcome.error);
            }
        }
    }
    // The reply may have arrived although the batch was cancelled meanwhile, so this comes before
    // anything is read from it.
    _ensureActiveRequest(generation);

    // A reply that is not a JSON object reads as an empty one.
    std::optional<Json> decoded = response->decodedJson();
    const Json reply = decoded && decoded->is_object() ? std::move(*decoded) : Json::object();
    const Json& success = jsonField(reply, "success");
    // Only a JSON true counts as success; a missing field or the text "true" is treated as an
    // error.
    if (!success.is_boolean() || !success.get<bool>()) {
        // A blank error text says no more than none.
        const std::string error = asString(jsonField(reply, "error"));
        throw AppException(error.empty() ? std::string("连涨连跌服务暂时不可用") : error);
    }
    // Tested before the results are read, so no snapshot of another algorithm gets through. A
    // missing or unreadable version reads as -1 and is refused the same way.
    if (_readResponseInt(jsonField(reply, "algorithmVersion")) != kAlgorithmVersion) {
        throw ConsecutiveTrendCompatibilityException();
    }

    std::vector<ConsecutiveTrendSnapshot> returned;
    OrderedStringSet returnedCodes;
    const Json& results = jsonField(reply, "results");
    // The conditional yields a temporary, which the range-for keeps alive for the whole loop.
    for (const Json& element : results.is_array() ? results : Json::array()) {
        // An invalid element does not fail the batch: its code counts as not returned and goes on
        // to verification.
        if (!element.is_object() || !isValidConsecutiveTrendSnapshotPayload(element)) {
            continue;
        }
        ConsecutiveTrendSnapshot snapshot = ConsecutiveTrendSnapshot::fromJson(element);
        // The first valid snapshot of a code wins, and codes nobody asked for are ignored.
        if (requested.contains(snapshot.code) && returnedCodes.insert(snapshot.code)) {
            returned.push_back(std::move(snapshot));
        }
    }
    OrderedStringSet unchanged;
    for (const std::string& code : _readCodeSet(jsonField(reply, "unchangedCodes"))) {
        // "Unchanged" counts only for a code the caller named a known version for, and a returned
        // snapshot outranks it.
        if (requested.contains(code) && !returnedCodes.contains(code) && knownVersions.contains(code)) {
            unchanged.insert(code);
        }
    }
    OrderedStringSet toVerify;
    for (const std::string& code : _readCodeSet(jsonField(reply, "failedCodes"))) {
        if (requested.contains(code) && !returnedCodes.contains(code) && !unchanged.contains(code)) {
            toVerify.insert(code);
        }
    }
    // Adds the codes the reply did not mention, so each requested code ends up in exactly one
    // group. With 000001 returned and 000002 unchanged, a 000003 that the reply leaves out lands
    // here.
    for (const std::string& code : batch) {
        if (!returnedCodes.contains(code) && !unchanged.contains(code)) {
            toVerify.insert(code);
        }
    }

    auto verifying = _verifyPeriodReturns(std::move(toVerify), forceRefresh, generation, std::move(latest),
                                          std::move(returned));
    auto [snapshots, failed] = co_await std::move(verifying);
    _ensureActiveRequest(generation);
    ConsecutiveTrendBatchResult result;
    result.snapshots = std::move(snapshots);
    result.unchangedCodes = std::move(unchanged);
    result.failedCodes = std::move(failed);
    co_return result;
}

QCoro::Task<std::pair<std::vector<ConsecutiveTrendSnapshot>, OrderedStringSet>>
ConsecutiveTrendSnapshotService::_verifyPeriodReturns(OrderedStringSet codesToVerify, bool forceRefresh,
                                                      std::uint64_t generation, LatestOfficialNavs latest,
                                                      std::vector<ConsecutiveTrendSnapshot> returned) {
    // Without a forced refresh nothing is rechecked: the returned snapshots stand as they are and
    // the unsettled codes are reported as failed.
    if (!forceRefresh) {
        co_return std::pair(std::move(returned), std::move(codesToVerify));
    }
    auto verification = std::make_shared<_Verification>();
    verification->generation = generation;
    verification->failed = codesToVerify;
    for (const ConsecutiveTrendSnapshot& snapshot : returned) {
        verification->results.insertOrAssign(snapshot.code, snapshot);
        verification->returned.emplace(snapshot.code, snapshot);
    }
    // Doubtful returned snapshots first, then the codes the server did not settle; a code without a
    // latest official NAV cannot be judged and stays failed.
    OrderedStringSet recheck;
    for (const auto& [code, nav] : latest) {
        const auto found = verification->returned.find(code);
        if (found != verification->returned.end() &&
            _shouldRecheckConsecutiveTrendSnapshot(found->second, nav)) {
            recheck.insert(code);
        }
    }
    for (const std::string& code : codesToVerify) {
        if (latest.contains(code)) {
            recheck.insert(code);
        }
    }
    // Moved only now, because the loops above still read it; from here on the checks read the
    // shared copy.
    verification->latest = std::move(latest);
    // The shared_ptr keeps the state alive for as long as any check needs it, but `this` is
    // captured bare, so the service must outlive the verification.
    std::function<QCoro::Task<>(std::string)> check = [this, verification](std::string code) {
        return _recheck(verification, std::move(code));
    };
    QCoro::Task<> checking = forEachConcurrently<std::string>(recheck.values(), kMaxConcurrentChecks, check);
    co_await std::move(checking);
    std::vector<ConsecutiveTrendSnapshot> snapshots;
    snapshots.reserve(verification->results.size());
    for (const auto& entry : verification->results) {
        snapshots.push_back(entry.second);
    }
    co_return std::pair(std::move(snapshots), OrderedStringSet(verification->failed));
}

QCoro::Task<> ConsecutiveTrendSnapshotService::_recheck(std::shared_ptr<_Verification> verification,
                                                        std::string code) {
    // Checks that were still waiting for their turn stop here once the batch is cancelled, before
    // sending anything.
    _ensureActiveRequest(verification->generation);
    // at() cannot miss, since only codes with an entry in `latest` were queued.
    const LatestOfficialNav latest = verification->latest.at(code);
    QCoro::Task<Captured<std::optional<ConsecutiveTrendSnapshot>>> fetching =
        capture<std::optional<ConsecutiveTrendSnapshot>>(fetchPeriodReturnsSnapshot(code));
    Captured<std::optional<ConsecutiveTrendSnapshot>> outcome = co_await std::move(fetching);
    // A failed check only leaves the fund unsettled; a cancellation or a missing address or sign-in
    // ends the whole verification.
    if (outcome.error && !_isHttpFailure(outcome.error)) {
        std::rethrow_exception(outcome.error);
    }
    _ensureActiveRequest(verification->generation);
    // The order guards the dereferences: first no error, then a snapshot present, then its
    // agreement with the official NAV.
    if (!outcome.error && *outcome.value && _isSnapshotConsistentWithLatestRealNav(**outcome.value, latest)) {
        verification->results.insertOrAssign(code, std::move(**outcome.value));
        verification->failed.erase(code);
        co_return;
    }
    // With no usable check, a returned snapshot that contradicts the NAV must not stand: 5 days up
    // against a latest change of -0.3 become an incomplete snapshot with 0 days. A consistent one
    // is kept, and a code without a returned snapshot stays failed.
    const auto returned = verification->returned.find(code);
    if (returned != verification->returned.end() &&
        !_isSnapshotConsistentWithLatestRealNav(returned->second, latest)) {
        verification->results.insertOrAssign(
            code, _invalidatedConsecutiveTrendSnapshot(code, std::string(trimText(latest.navDate)), clock_));
        verification->failed.erase(code);
    }
}

// Derives a confirmed snapshot from the period returns of one fund. Nullopt covers an invalid
// code, an HTTP failure, a reply without an official streak and a result the contract refuses, so
// the caller cannot tell these apart.
QCoro::Task<std::optional<ConsecutiveTrendSnapshot>>
ConsecutiveTrendSnapshotService::fetchPeriodReturnsSnapshot(std::string code) {
    code = std::string(trimText(code));
    if (!isConsecutiveTrendFundCode(code)) {
        co_return std::nullopt;
    }
    std::optional<HttpResponse> response;
    {
        const _LiveRequest live(liveTokens_);
        HttpRequest request = HttpRequest::get(_apiUri(QStringLiteral("/api/funds/") +
                                                       encodePathSegment(QString::fromStdString(code)) +
                                                       QStringLiteral("/period-returns")));
        request.headers.set(QStringLiteral("Authorization"),
                            QStringLiteral("Bearer ") + _requireAccessToken());
        request.cancelToken = live.token();
        QCoro::Task<Captured<HttpResponse>> sending =
            capture<HttpResponse>(client_->send(std::move(request)));
        Captured<HttpResponse> outcome = co_await std::move(sending);
        if (outcome.error) {
            // A refused access token also ends as nullopt here; unlike fetchBatch, this request
            // does not try a renewal.
            if (_isHttpFailure(outcome.error)) {
                co_return std::nullopt;
            }
            std::rethrow_exception(outcome.error);
        }
        response = std::move(outcome.value);
    }
    // A reply that is not a JSON object reads as an empty one.
    std::optional<Json> decoded = response->decodedJson();
    const Json reply = decoded && decoded->is_object() ? std::move(*decoded) : Json::object();
    // The payload may sit under "data" or at the top level. A "data" that is set but no map reads
    // as empty and ends in nullopt. These are references into `reply` or the static empty map, so
    // `reply` must stay alive while they are used.
    const Json& data = jsonField(reply, "data").is_null() ? reply : _asJsonMap(jsonField(reply, "data"));
    const Json& trend = _asJsonMap(jsonField(data, "consecutiveTrend"));
    const Json& official = jsonField(data, "consecutiveTrendOfficialAvailable");
    const std::int64_t days = _readResponseInt(jsonField(trend, "days"));
    const std::string type = consecutiveTrendValueText(jsonField(trend, "type"));
    const std::string asOfDate = asString(jsonField(data, "asOfDate"));
    // Unreadable days arrive as -1 and fail the same test as a streak that is too short.
    if (!official.is_boolean() || !official.get<bool>() || (type != "up" && type != "down") || days < 3 ||
        asOfDate.empty()) {
        co_return std::nullopt;
    }
    ConsecutiveTrendSnapshot snapshot;
    snapshot.code = code;
    snapshot.direction = type;
    snapshot.days = days;
    snapshot.navDate = asOfDate;
    snapshot.status = kTrendStatusConfirmed;
    snapshot.source = kTrendSourceEastmoney;
    snapshot.version = buildConsecutiveTrendVersion(days, type, asOfDate, kTrendStatusConfirmed);
    snapshot.calculatedAt = toIsoUtc(clock_.now());
    // The date was taken over as it came, so an impossible or malformed one is caught only here,
    // as are days above the contract's maximum.
    if (!isValid(snapshot)) {
        co_return std::nullopt;
    }
    co_return snapshot;
}

QCoro::Task<TrendSnapshotsByCode>
ConsecutiveTrendSnapshotService::loadCached(std::vector<std::string> codes) {
    QCoro::Task<std::map<std::string, Json>> loading = loadFundTrendSnapshots(database_, std::move(codes));
    const std::map<std::string, Json> stored = co_await std::move(loading);
    TrendSnapshotsByCode result;
    std::map<std::string, std::string> stale;
    for (const auto& [code, map] : stored) {
        ConsecutiveTrendSnapshot snapshot = ConsecutiveTrendSnapshot::fromJson(map);
        // Judges the stored map itself, not the lenient reading of it, and requires the code
        // inside to match the key of its row. A bad row without a version is left out but not
        // deleted, as there is nothing to match the deletion on.
        if (isValidConsecutiveTrendSnapshotPayload(map) && snapshot.code == code) {
            result.emplace(code, std::move(snapshot));
        } else if (std::string version = asString(jsonField(map, "version")); !version.empty()) {
            // Deleted only while it still holds this version, so a newer snapshot survives.
            stale.emplace(code, std::move(version));
        }
    }
    if (!stale.empty()) {
        QCoro::Task<> deleting = deleteFundTrendSnapshotsIfVersion(database_, std::move(stale));
        co_await std::move(deleting);
    }
    co_return result;
}

QCoro::Task<> ConsecutiveTrendSnapshotService::save(std::vector<ConsecutiveTrendSnapshot> snapshots) {
    std::vector<Json> maps;
    for (const ConsecutiveTrendSnapshot& snapshot : snapshots) {
        // Invalid snapshots are dropped without telling the caller, so this method does not write
        // rows that loadCached would have to throw out again.
        if (isValid(snapshot)) {
            maps.push_back(snapshot.toJson());
        }
    }
    QCoro::Task<> saving = saveFundTrendSnapshots(database_, std::move(maps));
    co_await std::move(saving);
}

void ConsecutiveTrendSnapshotService::cancelPendingRequests() {
    // Bumped before the tokens are cancelled, so a request that ends at once already finds its
    // generation outdated.
    generation_.bump();
    // Cancelling may end a request at once, which takes its token out of the live set.
    const std::vector<CancelToken> live = std::exchange(liveTokens_, {});
    for (const CancelToken& token : live) {
        if (!token.isCancelled()) {
            // The listed tokens are const, so a copy is cancelled; this relies on copies of a
            // token sharing one state, as the copy inside the request does.
            CancelToken copy = token;
            copy.cancel(kCancelReason);
        }
    }
}

} // namespace varnelo
