#pragma once

#include "core/async/cancel_token.h"
#include "core/async/clock.h"
#include "core/async/life_flag.h"
#include "core/async/listener_list.h"
#include "core/http/http_client.h"
#include "core/json/json.h"
#include "core/supabase/realtime_client.h"
#include "core/supabase/supabase_auth.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnelo {

class SessionSecretStore;

struct SupabaseClientConfig {
    // The project's address ("https://<ref>.supabase.co") and its public key.
    QString url;
    QString anonKey;
    HttpClientOptions http;
    SupabaseAuthOptions auth;
    RealtimeOptions realtime;

    // The backend is used only when both the address and the key are set.
    bool isComplete() const { return !url.trimmed().isEmpty() && !anonKey.trimmed().isEmpty(); }
};

// A read of one table: "select" columns, equality filters, one order and a row limit.
struct TableQuery {
    std::string table;
    std::string columns = "*";
    std::vector<std::pair<std::string, std::string>> equals;
    std::optional<std::string> orderBy;
    bool ascending = true;
    bool nullsLast = false;
    std::optional<int> limit;
};

// The reply of a server function that answered with a status of 200-299.
struct FunctionResponse {
    int status = 0;
    // The body decoded, when it is JSON.
    std::optional<Json> json;
    std::string text;
};

// The client of the hosted backend: authentication (auth()), remote procedures, table reads,
// server functions and the realtime change feed, for the signed-in user. Requests carry the
// project key and the user's token, renewed first when it is about to expire; a request refused
// for an expired token is renewed and sent once more, but only while the same user is signed in. Failures are
// the SupabaseException types, HttpException for a connection that failed, and TimeoutException "操作超时"
// for a call that ran past its time limit (the request is then abandoned).
class SupabaseClient {
public:
    SupabaseClient(SupabaseClientConfig config, Clock& clock, std::unique_ptr<SessionSecretStore> store);
    ~SupabaseClient();
    SupabaseClient(const SupabaseClient&) = delete;
    SupabaseClient& operator=(const SupabaseClient&) = delete;

    SupabaseAuth& auth() { return *auth_; }
    const SupabaseAuth& auth() const { return *auth_; }
    RealtimeClient& realtime() { return *realtime_; }

    // POST /rest/v1/rpc/<name>: the function's result (null for a void function). With `userId`,
    // the call is sent only under that user's session (AuthSessionMissingException otherwise).
    QCoro::Task<Json> rpc(std::string name, Json params, std::optional<Duration> timeout = std::nullopt,
                          std::string userId = {});
    // GET /rest/v1/<table>: the visible rows, a JSON array. `userId` as for rpc.
    QCoro::Task<Json> select(TableQuery query, std::optional<Duration> timeout = std::nullopt,
                             std::string userId = {});
    // POST /functions/v1/<name> with a JSON body.
    QCoro::Task<FunctionResponse> invokeFunction(std::string name, Json body,
                                                 std::optional<Duration> timeout = std::nullopt);

    // A channel of the change feed, and its removal.
    std::shared_ptr<RealtimeChannel> channel(const std::string& name);
    QCoro::Task<> removeChannel(std::shared_ptr<RealtimeChannel> channel);

    const SupabaseClientConfig& config() const { return config_; }
    // Whether the client still stands: one that keeps a pointer to it across its own waits checks it.
    LifeFlag::Watch lifeWatch() const { return life_.watch(); }
    Clock& clock() const { return clock_; }
    // "sb-<first label of the host>-auth-token": the name the session is stored under.
    static std::string storageKeyFor(const QString& url);

    // The process-wide client: none until initializeShared has run with a complete configuration.
    static SupabaseClient* shared();
    // Creates the process-wide client once (later calls return it) and restores the stored
    // session. Does nothing and gives none when the configuration is incomplete. Without a store
    // the session goes to the OS credential store, or the key-value store where none answers.
    static QCoro::Task<SupabaseClient*> initializeShared(SupabaseClientConfig config, Clock& clock,
                                                         std::unique_ptr<SessionSecretStore> store = nullptr);
    // Drops the process-wide client (tests, and the end of the run).
    static void resetShared();

private:
    struct RestCall;
    QCoro::Task<QString> _requestBearer();
    std::string _sessionUserId() const;
    QCoro::Task<Json> _restWithRenewal(RestCall call, std::optional<CancelToken> token);
    QCoro::Task<Json> _rest(const RestCall& call, QString bearer, std::optional<CancelToken> token);
    QCoro::Task<FunctionResponse> _invoke(std::string name, Json body, std::optional<CancelToken> token);

    SupabaseClientConfig config_;
    QString baseUrl_;
    Clock& clock_;
    HttpClient http_;
    std::unique_ptr<SupabaseAuth> auth_;
    std::unique_ptr<RealtimeClient> realtime_;
    ListenerHandle tokenListener_;
    LifeFlag life_;
};

} // namespace varnelo
