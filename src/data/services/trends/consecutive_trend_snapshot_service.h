#pragma once

#include "core/async/cancel_token.h"
#include "core/async/clock.h"
#include "core/async/generation_counter.h"
#include "core/containers/ordered_set.h"
#include "core/errors/app_exception.h"
#include "core/json/json_fwd.h"
#include "data/services/local/app_cache_database.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnelo {

// The statuses of a consecutive-trend snapshot; any other text makes a payload invalid.
inline constexpr const char* kTrendStatusConfirmed = "confirmed";
inline constexpr const char* kTrendStatusInsufficient = "insufficient";
inline constexpr const char* kTrendStatusIncomplete = "incomplete";
inline constexpr const char* kTrendStatusUnsupported = "unsupported";
inline constexpr const char* kTrendStatusUnavailable = "unavailable";
// The only provider a valid snapshot is measured on.
inline constexpr const char* kTrendSourceEastmoney = "eastmoney";

// A fund's consecutive rise/fall streak ending on its latest official NAV date, as computed by the
// web API or locally. A plain value; fromJson reads leniently and does not validate (test the map
// with isValidConsecutiveTrendSnapshotPayload).
struct ConsecutiveTrendSnapshot {
    std::string code;
    // "up" or "down"; absent unless confirmed.
    std::optional<std::string> direction;
    std::int64_t days = 0;
    std::optional<std::string> navDate;
    std::string status = kTrendStatusUnavailable;
    std::string source;
    std::string version;
    std::string calculatedAt;

    static ConsecutiveTrendSnapshot fromJson(const Json& map);
    // The eight keys in order; an absent direction or navDate is null.
    Json toJson() const;
    bool isConfirmed() const;

    bool operator==(const ConsecutiveTrendSnapshot&) const = default;
};

using TrendSnapshotsByCode = std::map<std::string, ConsecutiveTrendSnapshot>;

// A fund's latest official NAV as the trend services take it: its date key and daily change (%).
// The controller gives one only for funds with a NAV date and a finite change.
struct LatestOfficialNav {
    std::string navDate;
    double growth = 0;
};

using LatestOfficialNavs = std::map<std::string, LatestOfficialNav>;
// Fund code to the version text of the snapshot stored for it.
using KnownTrendVersions = std::map<std::string, std::string>;

// What the web API answered for a batch: new snapshots, the codes whose stored snapshot still holds
// and the codes that got nothing.
struct ConsecutiveTrendBatchResult {
    std::vector<ConsecutiveTrendSnapshot> snapshots;
    OrderedStringSet unchangedCodes;
    OrderedStringSet failedCodes;
};

// The web API computes trends with another algorithm than this version of the app understands.
class ConsecutiveTrendCompatibilityException : public AppException {
public:
    ConsecutiveTrendCompatibilityException()
        : AppException("连涨连跌算法版本不兼容，请更新应用") {}
};

class AccessTokenSource;
class HttpClient;
struct HttpRequest;

// The client of the web API's consecutive-trend service, and the reader and writer of the stored
// snapshots. Batches of at most 200 funds go out with the signed-in user's bearer token (one renewal
// and resend after a 401 or 403); forced batches have their doubtful, failed and missing funds
// checked again one by one through the fund's period returns, at most 6 at a time.
// cancelPendingRequests aborts every request and makes every running call fail with a cancellation.
// The service must outlive its calls.
class ConsecutiveTrendSnapshotService {
public:
    static constexpr std::size_t kMaxBatchCodes = 200;
    static constexpr std::size_t kMaxConcurrentChecks = 6;
    static constexpr Duration kTokenRenewalLimit = std::chrono::seconds(10);
    static constexpr int kAlgorithmVersion = 7;
    static constexpr const char* kCancelReason = "趋势请求已取消";

    // `webApiBaseUrl` is the product web API's origin; `tokens` gives the signed-in user's access
    // token (the account service in the app) and must outlive the service.
    ConsecutiveTrendSnapshotService(Clock& clock, QString webApiBaseUrl, AppCacheDatabase database,
                                    AccessTokenSource& tokens);
    ~ConsecutiveTrendSnapshotService();
    ConsecutiveTrendSnapshotService(const ConsecutiveTrendSnapshotService&) = delete;
    ConsecutiveTrendSnapshotService& operator=(const ConsecutiveTrendSnapshotService&) = delete;

    // One batch: the trimmed six-digit codes, each once. `knownVersions` are the versions of the
    // stored snapshots (left out for forced codes), `latest` the funds' latest official NAVs. Fails
    // with AppException (more than 200 codes, no web API address, nobody signed in, a reply without
    // success), HttpException, ConsecutiveTrendCompatibilityException, or CancelledException after
    // cancelPendingRequests.
    QCoro::Task<ConsecutiveTrendBatchResult> fetchBatch(std::vector<std::string> codes, bool forceRefresh,
                                                        KnownTrendVersions knownVersions,
                                                        LatestOfficialNavs latest);

    // The confirmed trend the fund's period returns report, when valid; none for a code that is not
    // six digits (nothing sent) and for an HTTP failure.
    QCoro::Task<std::optional<ConsecutiveTrendSnapshot>> fetchPeriodReturnsSnapshot(std::string code);

    // The valid stored snapshots of the codes; unusable rows that carry a version are deleted (only
    // while their version is unchanged). Fails with the table's read failure.
    QCoro::Task<TrendSnapshotsByCode> loadCached(std::vector<std::string> codes);

    // Stores the valid snapshots; fails with the table's write failure.
    QCoro::Task<> save(std::vector<ConsecutiveTrendSnapshot> snapshots);

    void cancelPendingRequests();

    // Whether the snapshot's JSON form passes isValidConsecutiveTrendSnapshotPayload.
    static bool isValid(const ConsecutiveTrendSnapshot& snapshot);

    // Requests not ended yet.
    std::size_t liveRequestCount() const { return liveTokens_.size(); }

private:
    struct _Verification;
    class _LiveRequest;

    QString _apiUri(const QString& path) const;
    QString _requireAccessToken() const;
    HttpRequest _batchRequest(const std::vector<std::string>& codes, bool forceRefresh,
                              const KnownTrendVersions& knownVersions,
                              const LatestOfficialNavs& latest) const;
    QCoro::Task<bool> _renewAccessToken(CancelToken token);
    void _ensureActiveRequest(std::uint64_t generation) const;
    QCoro::Task<std::pair<std::vector<ConsecutiveTrendSnapshot>, OrderedStringSet>>
    _verifyPeriodReturns(OrderedStringSet codesToVerify, bool forceRefresh, std::uint64_t generation,
                         LatestOfficialNavs latest, std::vector<ConsecutiveTrendSnapshot> returned);
    QCoro::Task<> _recheck(std::shared_ptr<_Verification> verification, std::string code);

    Clock& clock_;
    QString webApiBaseUrl_;
    AppCacheDatabase database_;
    AccessTokenSource& tokens_;
    std::unique_ptr<HttpClient> client_;
    // The cancel tokens of the requests that have not ended, in start order.
    std::vector<CancelToken> liveTokens_;
    GenerationCounter generation_;
};

} // namespace varnelo
