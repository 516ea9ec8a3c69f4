#pragma once

#include "core/async/clock.h"
#include "core/async/life_flag.h"
#include "core/json/json_fwd.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

class RealtimeClient;

// What a channel's subscribe callback hears.
enum class RealtimeSubscribeStatus { subscribed, timedOut, channelError, closed };

std::string_view enumValueName(RealtimeSubscribeStatus value);
std::string enumText(RealtimeSubscribeStatus value);

// One database-change listener: inserts (or "UPDATE", "DELETE", "*") on a table, optionally with
// one equality filter "column=eq.value".
struct PostgresChangeFilter {
    std::string event = "INSERT";
    std::string schema = "public";
    std::string table;
    std::string filter;
};

struct RealtimeOptions {
    Duration heartbeatInterval = std::chrono::seconds(25);
    Duration joinTimeout = std::chrono::seconds(10);
    Duration leaveTimeout = std::chrono::seconds(10);
    // Waits before the n-th reconnect or rejoin in a row; the last one repeats.
    std::vector<Duration> retryDelays = {std::chrono::seconds(1), std::chrono::seconds(2),
                                         std::chrono::seconds(5), std::chrono::seconds(10)};
};

// A channel of the change feed. Listeners are added before subscribe(); callbacks run on the UI
// thread. After a lost socket, a join time-out or a server error the channel rejoins by itself
// (reporting each status); after a close by the server it stays closed.
class RealtimeChannel {
public:
    using ChangeCallback = std::function<void(const Json& change)>;
    using StatusCallback = std::function<void(RealtimeSubscribeStatus status, const std::string& detail)>;

    RealtimeChannel(RealtimeClient* client, std::string name);
    RealtimeChannel(const RealtimeChannel&) = delete;
    RealtimeChannel& operator=(const RealtimeChannel&) = delete;

    const std::string& name() const { return name_; }
    // "realtime:" and the name.
    std::string topic() const;

    // `callback` gets the change's "data" member (schema, table, type, record, ...). A change whose
    // record does not satisfy the listener's equality filter is dropped.
    RealtimeChannel& onPostgresChanges(PostgresChangeFilter filter, ChangeCallback callback);
    // Joins the channel; `onStatus` hears every status from now on.
    void subscribe(StatusCallback onStatus = {});

    bool isJoined() const { return state_ == State::joined; }

private:
    friend class RealtimeClient;
    enum class State { closed, joining, joined, errored, leaving };
    struct Binding {
        PostgresChangeFilter filter;
        ChangeCallback callback;
        std::optional<std::int64_t> serverId;
    };

    Json _joinPayload(const std::string& accessToken) const;
    void _report(RealtimeSubscribeStatus status, const std::string& detail = {});
    bool _wantsJoin() const { return state_ == State::joining || state_ == State::errored; }

    RealtimeClient* client_;
    std::string name_;
    std::vector<Binding> bindings_;
    StatusCallback onStatus_;
    State state_ = State::closed;
    std::string joinRef_;
    TimerHandle joinTimer_;
    TimerHandle rejoinTimer_;
    int rejoinAttempts_ = 0;
};

// The change feed's socket (Phoenix channels, "vsn=1.0.0" frames over one WebSocket): connects on
// the first subscribe, sends heartbeats, reconnects with back-off on the clock, rejoins channels,
// and pushes a renewed access token to every joined channel.
class RealtimeClient {
public:
    // `socketUrl`: "ws(s)://host/realtime/v1/websocket"; `accessToken` gives the token a join carries.
    RealtimeClient(Clock& clock, QString socketUrl, QString apiKey, std::function<std::string()> accessToken,
                   RealtimeOptions options = {});
    ~RealtimeClient();
    RealtimeClient(const RealtimeClient&) = delete;
    RealtimeClient& operator=(const RealtimeClient&) = delete;

    // A new channel (not yet joined).
    std::shared_ptr<RealtimeChannel> channel(const std::string& name);
    // Leaves the channel (waiting for the server's reply within the leave time-out) and forgets it;
    // the socket closes with the last channel.
    QCoro::Task<> removeChannel(std::shared_ptr<RealtimeChannel> channel);
    // Sends a renewed access token to every joined channel; later joins carry it.
    void setAuth(const std::string& accessToken);

    std::size_t channelCount() const { return channels_.size(); }
    bool isConnected() const;

private:
    friend class RealtimeChannel;
    struct Socket;

    void _ensureConnected();
    void _connect();
    void _onOpen();
    void _onLost(const std::string& reason);
    void _onFrame(const QString& text);
    void _heartbeat();
    void _join(RealtimeChannel& channel);
    void _scheduleRejoin(RealtimeChannel& channel);
    void _handleJoinReply(RealtimeChannel& channel, const Json& payload);
    void _handleChange(RealtimeChannel& channel, const Json& payload);
    std::string _nextRef();
    void _send(const std::string& topic, const std::string& event, const Json& payload,
               const std::string& ref, const std::string& joinRef = {});
    Duration _retryDelay(int attempt) const;
    std::shared_ptr<RealtimeChannel> _find(const std::string& topic, const std::string& ref) const;

    Clock& clock_;
    QString socketUrl_;
    QString apiKey_;
    std::function<std::string()> accessToken_;
    RealtimeOptions options_;
    std::vector<std::shared_ptr<RealtimeChannel>> channels_;
    std::unique_ptr<Socket> socket_;
    TimerHandle heartbeatTimer_;
    TimerHandle reconnectTimer_;
    int reconnectAttempts_ = 0;
    std::string pendingHeartbeat_;
    std::uint64_t ref_ = 0;
    // Replies awaited for leaves: ref -> callback.
    std::map<std::string, std::function<void()>> leaveReplies_;
    LifeFlag life_;
};

} // namespace varnelo
