/*
 * Carries database change notices to any number of channels over one WebSocket, using JSON frames
 * with a topic, an event, a payload and a ref. Subscribing opens the socket if needed and sends a
 * join; the server's reply gives each binding an id, and later change frames are matched to
 * callbacks by those ids. Every request takes a fresh ref, which ties replies, timeouts and late
 * frames to the request they belong to. A lost socket marks its channels errored and reconnects
 * after a delay, and opening the new socket joins them again. Bindings should be added before
 * subscribing, since the join sends them.
 */
#include "core/supabase/realtime_client.h"

#include "core/async/shared_result.h"
#include "core/http/http_request.h"
#include "core/json/json_text.h"
#include "core/log/log.h"
#include "core/text/enum_names.h"

#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>

namespace varnelo {
namespace {

constexpr EnumNameTable<RealtimeSubscribeStatus, 4> kRealtimeStatusNames{{
    {RealtimeSubscribeStatus::subscribed, "subscribed"},
    {RealtimeSubscribeStatus::timedOut, "timedOut"},
    {RealtimeSubscribeStatus::channelError, "channelError"},
    {RealtimeSubscribeStatus::closed, "closed"},
}};

// Gives one text form to values that may arrive as text or as numbers, so 42 and "42" compare
// equal and true reads as "true". Null, arrays and objects give an empty text.
std::string _realtimeText(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number_integer() || value.is_number_float() || value.is_boolean()) {
        return dumpJson(value);
    }
    return {};
}

// "column=eq.value" holds for the record when its column reads as that value.
bool _recordMatches(const std::string& filter, const Json& record) {
    if (filter.empty()) {
        return true;
    }
    const auto equals = filter.find("=eq.");
    if (equals == std::string::npos) {
        return true; // other operators are the server's business
    }
    // For "fund=eq.7" the operator starts at 4, so the column is "fund" and the expected text
    // starts at 8: "7". A record holding the number 7 matches too.
    const std::string column = filter.substr(0, equals);
    const std::string expected = filter.substr(equals + 4);
    const Json& value = jsonField(record, column);
    // A null column never matches, not even a filter that expects an empty text.
    return !value.is_null() && _realtimeText(value) == expected;
}

} // namespace

std::string_view enumValueName(RealtimeSubscribeStatus value) {
    return enumNameIn(kRealtimeStatusNames, value);
}

std::string enumText(RealtimeSubscribeStatus value) {
    return qualifiedEnumText("RealtimeSubscribeStatus", enumValueName(value));
}

// ---- channel

RealtimeChannel::RealtimeChannel(RealtimeClient* client, std::string name)
    : client_(client)
    , name_(std::move(name)) {}

// The name "funds" gives "realtime:funds". Incoming frames are routed by comparing their topic
// with this text, so both directions must use the same form.
std::string RealtimeChannel::topic() const {
    return "realtime:" + name_;
}

// The binding has no server id until a join reply brings one, and without an id it receives
// nothing. One added to a joined channel therefore stays silent until the next join; one added
// while a join is under way makes the counts differ in _handleJoinReply and closes the channel.
RealtimeChannel& RealtimeChannel::onPostgresChanges(PostgresChangeFilter filter, ChangeCallback callback) {
    bindings_.push_back(Binding{std::move(filter), std::move(callback), std::nullopt});
    return *this;
}

// On a channel that is joining or joined, this only replaces the status callback. Once the channel
// has been removed or its client destroyed, client_ is null and no join follows.
void RealtimeChannel::subscribe(StatusCallback onStatus) {
    onStatus_ = std::move(onStatus);
    if (!client_ || state_ == State::joining || state_ == State::joined) {
        return;
    }
    state_ = State::joining;
    rejoinAttempts_ = 0;
    client_->_ensureConnected();
    // When the socket is not open yet, nothing is sent here; _onOpen sends the join later.
    if (client_->isConnected()) {
        client_->_join(*this);
    }
}

// The bindings go out in the order of bindings_, and _handleJoinReply compares the server's list
// with them position by position, so this order must be kept.
Json RealtimeChannel::_joinPayload(const std::string& accessToken) const {
    Json changes = Json::array();
    for (const Binding& binding : bindings_) {
        Json item{{"event", binding.filter.event},
                  {"schema", binding.filter.schema},
                  {"table", binding.filter.table}};
        if (!binding.filter.filter.empty()) {
            item["filter"] = binding.filter.filter;
        }
        changes.push_back(std::move(item));
    }
    return Json{{"config",
                 {{"broadcast", {{"ack", false}, {"self", false}}},
                  {"presence", {{"enabled", false}, {"key", ""}}},
                  {"postgres_changes", std::move(changes)},
                  {"private", false}}},
                {"access_token", accessToken}};
}

void RealtimeChannel::_report(RealtimeSubscribeStatus status, const std::string& detail) {
    if (onStatus_) {
        // A copy: the callback may subscribe again or drop the channel.
        const StatusCallback callback = onStatus_;
        callback(status, detail);
    }
}

// ---- socket

struct RealtimeClient::Socket {
    std::unique_ptr<QWebSocket, void (*)(QWebSocket*)> webSocket{nullptr, [](QWebSocket* s) {
                                                                     if (s) {
                                                                         // Disconnecting first keeps the signals of abort()
                                                                         // from reaching the client. deleteLater is needed
                                                                         // because the socket may be released inside a
                                                                         // handler of one of its own signals, where deleting
                                                                         // it at once would destroy the object that is still
                                                                         // emitting.
                                                                         QObject::disconnect(
                                                                             s, nullptr, nullptr, nullptr);
                                                                         s->abort();
                                                                         s->deleteLater();
                                                                     }
                                                                 }};
    bool open = false;
};

RealtimeClient::RealtimeClient(Clock& clock, QString socketUrl, QString apiKey,
                               std::function<std::string()> accessToken, RealtimeOptions options)
    : clock_(clock)
    , socketUrl_(std::move(socketUrl))
    , apiKey_(std::move(apiKey))
    , accessToken_(std::move(accessToken))
    , options_(std::move(options)) {}

RealtimeClient::~RealtimeClient() {
    // The life must end before the leave callbacks below run: removeChannel tests it when it wakes
    // up and then leaves the client's members alone.
    life_.end();
    heartbeatTimer_.cancel();
    reconnectTimer_.cancel();
    for (const auto& channel : channels_) {
        channel->joinTimer_.cancel();
        channel->rejoinTimer_.cancel();
        // Callers may hold a channel longer than the client lives; the null pointer turns a later
        // subscribe into a mere change of callback.
        channel->client_ = nullptr;
    }
    socket_.reset();
    // A removal still waiting for the server's leave reply ends now (it sees the client gone);
    // otherwise it would wait for ever.
    for (auto& [ref, callback] : std::exchange(leaveReplies_, {})) {
        callback();
    }
}

// Each call makes a new channel, even for a name already in use; such channels share a topic and
// are told apart by their join refs. The client keeps the channel until removeChannel, and nothing
// is sent before subscribe.
std::shared_ptr<RealtimeChannel> RealtimeClient::channel(const std::string& name) {
    auto created = std::make_shared<RealtimeChannel>(this, name);
    channels_.push_back(created);
    return created;
}

// False while the socket is still connecting, since open is set only in _onOpen.
bool RealtimeClient::isConnected() const {
    return socket_ && socket_->open;
}

// One counter serves joins, leaves, heartbeats and token updates, so a ref never stands for two
// requests of this client.
std::string RealtimeClient::_nextRef() {
    return std::to_string(++ref_);
}

// Attempts count from 1 and the last delay repeats. With delays of 1, 2 and 5 seconds, attempt 1
// waits 1, attempt 3 waits 5, and attempt 8 gives index min(7, 2) = 2, again 5. An attempt below 1
// counts as 1.
Duration RealtimeClient::_retryDelay(int attempt) const {
    if (options_.retryDelays.empty()) {
        return std::chrono::seconds(10);
    }
    const auto index = std::min<std::size_t>(static_cast<std::size_t>(std::max(attempt, 1) - 1),
                                             options_.retryDelays.size() - 1);
    return options_.retryDelays[index];
}

// A socket that is still connecting counts as present. A waiting reconnect is left to run, so
// subscribing does not cut its delay short.
void RealtimeClient::_ensureConnected() {
    if (socket_ || reconnectTimer_.isActive()) {
        return;
    }
    _connect();
}

void RealtimeClient::_connect() {
    QUrl url(socketUrl_);
    const bool secure = url.scheme() == QLatin1String("wss") || isLoopbackHost(url.host());
    if (!url.isValid() || !secure) {
        // The join carries the user's token: never over an unencrypted socket to another machine.
        for (const auto& channel : std::vector(channels_)) {
            if (channel->_wantsJoin()) {
                channel->state_ = RealtimeChannel::State::errored;
                channel->_report(RealtimeSubscribeStatus::channelError, "insecure realtime address");
            }
        }
        // No reconnect is scheduled here; the errored channels try the address again only when
        // something subscribes.
        return;
    }
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("apikey"), apiKey_);
    // This version of the Phoenix protocol uses JSON objects as frames, the form _send writes and
    // _onFrame reads.
    query.addQueryItem(QStringLiteral("vsn"), QStringLiteral("1.0.0"));
    // Replaces any query already present in the socket address.
    url.setQuery(query);

    socket_ = std::make_unique<Socket>();
    socket_->webSocket.reset(new QWebSocket());
    QWebSocket* ws = socket_->webSocket.get();
    // Used only for comparison, never dereferenced. A failure can raise both an error and a
    // disconnect; the first handler to run resets socket_, so the second no longer matches and the
    // loss is counted once.
    Socket* current = socket_.get();
    QObject::connect(ws, &QWebSocket::connected, ws, [this, current] {
        if (socket_.get() == current) {
            _onOpen();
        }
    });
    QObject::connect(ws, &QWebSocket::disconnected, ws, [this, current] {
        if (socket_.get() == current) {
            _onLost("socket closed");
        }
    });
    QObject::connect(ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), ws,
                     [this, current](QAbstractSocket::SocketError) {
                         if (socket_.get() == current) {
                             _onLost("socket error");
                         }
                     });
    QObject::connect(ws, &QWebSocket::textMessageReceived, ws, [this, current](const QString& text) {
        if (socket_.get() == current) {
            _onFrame(text);
        }
    });
    ws->open(url);
}

void RealtimeClient::_onOpen() {
    socket_->open = true;
    // The next loss starts again from the first retry delay.
    reconnectAttempts_ = 0;
    pendingHeartbeat_.clear();
    heartbeatTimer_.cancel();
    heartbeatTimer_ = clock_.schedule(options_.heartbeatInterval, [this, alive = life_.watch()] {
        if (alive.alive()) {
            _heartbeat();
        }
    });
    // Loops over a copy and tests the socket for each channel, because _join calls the token
    // function, which is outside code.
    for (const auto& channel : std::vector(channels_)) {
        if (channel->_wantsJoin() && socket_ && socket_->open) {
            channel->rejoinTimer_.cancel();
            _join(*channel);
        }
    }
}

// The socket goes first, so a status callback that subscribes again finds none and opens a new
// one. Joined and joining channels become errored and are told the reason; per-channel rejoin
// timers are cancelled because the reconnect joins those channels itself.
void RealtimeClient::_onLost(const std::string& reason) {
    socket_.reset();
    heartbeatTimer_.cancel();
    pendingHeartbeat_.clear();
    // Loops over a copy because a callback can wake removeChannel, which erases its own entry.
    // Without these calls a removal would wait for its full timeout, as no reply can come over a
    // lost socket.
    for (auto& [ref, callback] : std::map(leaveReplies_)) {
        callback();
    }
    leaveReplies_.clear();
    bool wanted = false;
    for (const auto& channel : std::vector(channels_)) {
        channel->joinTimer_.cancel();
        channel->rejoinTimer_.cancel();
        if (channel->state_ == RealtimeChannel::State::joined ||
            channel->state_ == RealtimeChannel::State::joining) {
            channel->state_ = RealtimeChannel::State::errored;
            channel->_report(RealtimeSubscribeStatus::channelError, reason);
        }
        wanted = wanted || channel->_wantsJoin();
    }
    // With no channel left to join, the client stays disconnected until the next subscribe.
    if (!wanted || !life_.alive()) {
        return;
    }
    ++reconnectAttempts_;
    reconnectTimer_ = clock_.schedule(_retryDelay(reconnectAttempts_), [this, alive = life_.watch()] {
        // A subscribe made from a status callback during the loss may already have opened a
        // socket; this timer must not replace it.
        if (alive.alive() && !socket_) {
            _connect();
        }
    });
}

// Each run checks the heartbeat before it and then sends the next. With an interval of 30 seconds,
// one sent at 30 and unanswered ends the connection at 60.
void RealtimeClient::_heartbeat() {
    if (!isConnected()) {
        return;
    }
    if (!pendingHeartbeat_.empty()) {
        // The previous heartbeat was never answered: the connection is dead even if the socket
        // has not noticed.
        _onLost("heartbeat timeout");
        return;
    }
    pendingHeartbeat_ = _nextRef();
    _send("phoenix", "heartbeat", Json::object(), pendingHeartbeat_);
    heartbeatTimer_ = clock_.schedule(options_.heartbeatInterval, [this, alive = life_.watch()] {
        if (alive.alive()) {
            _heartbeat();
        }
    });
}

// A frame sent while the socket is not open is dropped, not queued. Joins survive this because
// _onOpen sends them afresh.
void RealtimeClient::_send(const std::string& topic, const std::string& event, const Json& payload,
                           const std::string& ref, const std::string& joinRef) {
    if (!isConnected()) {
        return;
    }
    Json frame{{"topic", topic}, {"event", event}, {"payload", payload}, {"ref", ref}};
    // Frames that belong to no join, such as heartbeats, carry a null join_ref.
    frame["join_ref"] = joinRef.empty() ? Json() : Json(joinRef);
    socket_->webSocket->sendTextMessage(QString::fromStdString(dumpJson(frame)));
}

// Every join gets a new ref, which makes replies and errors for an earlier join stop matching in
// _find. The token is asked for each time, so a rejoin after a long break uses the current one.
void RealtimeClient::_join(RealtimeChannel& channel) {
    channel.state_ = RealtimeChannel::State::joining;
    channel.joinRef_ = _nextRef();
    _send(channel.topic(), "phx_join", channel._joinPayload(accessToken_ ? accessToken_() : std::string()),
          channel.joinRef_, channel.joinRef_);
    channel.joinTimer_.cancel();
    const auto alive = life_.watch();
    RealtimeChannel* target = &channel;
    const std::string joinRef = channel.joinRef_;
    channel.joinTimer_ = clock_.schedule(options_.joinTimeout, [this, alive, target, joinRef] {
        // The life is tested first, because neither the client nor the channel may be touched once
        // the client is gone. The ref test stops a timer of an earlier join from failing a newer
        // one.
        if (!alive.alive() || target->joinRef_ != joinRef ||
            target->state_ != RealtimeChannel::State::joining) {
            return;
        }
        target->state_ = RealtimeChannel::State::errored;
        target->_report(RealtimeSubscribeStatus::timedOut, "join timed out");
        _scheduleRejoin(*target);
    });
}

// Retries a single channel while the socket stays open. The attempt count grows with each failure
// and returns to zero on a successful join or a new subscribe.
void RealtimeClient::_scheduleRejoin(RealtimeChannel& channel) {
    channel.rejoinTimer_.cancel();
    if (!isConnected()) {
        return; // the reconnect rejoins it
    }
    ++channel.rejoinAttempts_;
    const auto alive = life_.watch();
    RealtimeChannel* target = &channel;
    channel.rejoinTimer_ = clock_.schedule(_retryDelay(channel.rejoinAttempts_), [this, alive, target] {
        // The state is tested again because a subscribe during the delay may already have started
        // a join; a second one would make its reply stale.
        if (alive.alive() && target->state_ == RealtimeChannel::State::errored && isConnected()) {
            _join(*target);
        }
    });
}

std::shared_ptr<RealtimeChannel> RealtimeClient::_find(const std::string& topic,
                                                       const std::string& ref) const {
    for (const auto& channel : channels_) {
        // A frame without a ref goes to the first channel with that topic; otherwise the ref must
        // be that of the channel's latest join.
        if (channel->topic() == topic && (ref.empty() || channel->joinRef_ == ref)) {
            return channel;
        }
    }
    return nullptr;
}

void RealtimeClient::_onFrame(const QString& text) {
    const auto frame = parseJson(text.toStdString());
    if (!frame || !frame->is_object()) {
        return;
    }
    const std::string topic = _realtimeText(jsonField(*frame, "topic"));
    const std::string event = _realtimeText(jsonField(*frame, "event"));
    const std::string ref = _realtimeText(jsonField(*frame, "ref"));
    const Json& payload = jsonField(*frame, "payload");

    if (event == "phx_reply") {
        if (topic == "phoenix") {
            // Only the reply to the latest heartbeat counts as a sign of life.
            if (ref == pendingHeartbeat_) {
                pendingHeartbeat_.clear();
            }
            return;
        }
        const auto leave = leaveReplies_.find(ref);
        if (leave != leaveReplies_.end()) {
            // Copied and erased before the call, since the callback can wake removeChannel, which
            // erases the same ref. The reply's status is not read: any answer ends the wait.
            const auto callback = leave->second;
            leaveReplies_.erase(leave);
            callback();
            return;
        }
        if (const auto channel = _find(topic, ref)) {
            // A reply that comes after the join timed out is ignored, as the channel is errored by
            // then. Replies to token updates find no channel, because their ref is not a join ref.
            if (channel->state_ == RealtimeChannel::State::joining) {
                _handleJoinReply(*channel, payload);
            }
        }
        return;
    }
    if (event == "phx_error" || event == "phx_close") {
        // Only for the current join; late frames of an earlier join are ignored.
        const auto channel = _find(topic, ref);
        // A channel being removed ignores these frames, because removeChannel reports its closing
        // itself.
        if (!channel || channel->state_ == RealtimeChannel::State::closed ||
            channel->state_ == RealtimeChannel::State::leaving) {
            return;
        }
        channel->joinTimer_.cancel();
        // A close from the server is final until the next subscribe, while an error leads to a
        // rejoin after a delay.
        if (event == "phx_close") {
            channel->state_ = RealtimeChannel::State::closed;
            channel->_report(RealtimeSubscribeStatus::closed);
        } else {
            channel->state_ = RealtimeChannel::State::errored;
            channel->_report(RealtimeSubscribeStatus::channelError, "server channel error");
            _scheduleRejoin(*channel);
        }
        return;
    }
    if (event == "postgres_changes") {
        // Channels may share a topic, so each joined one is offered the change. The copy keeps the
        // loop valid when a callback removes a channel, and the state test then skips the removed
        // one.
        for (const auto& channel : std::vector(channels_)) {
            if (channel->topic() == topic && channel->state_ == RealtimeChannel::State::joined) {
                _handleChange(*channel, payload);
            }
        }
    }
    // "system" messages are informational.
}

void RealtimeClient::_handleJoinReply(RealtimeChannel& channel, const Json& payload) {
    channel.joinTimer_.cancel();
    const std::string status = _realtimeText(jsonField(payload, "status"));
    const Json& response = jsonField(payload, "response");
    if (status != "ok") {
        channel.state_ = RealtimeChannel::State::errored;
        channel._report(RealtimeSubscribeStatus::channelError, _realtimeText(jsonField(response, "reason")));
        _scheduleRejoin(channel);
        return;
    }
    const Json& echoed = jsonField(response, "postgres_changes");
    const std::size_t echoedCount = echoed.is_array() ? echoed.size() : 0;
    // The server must echo the same bindings in the same order: two bindings echoed the other way
    // round are a mismatch. A channel without bindings passes when the reply holds no list.
    bool matches = echoedCount == channel.bindings_.size();
    for (std::size_t i = 0; matches && i < echoedCount; ++i) {
        const Json& server = echoed[i];
        const PostgresChangeFilter& mine = channel.bindings_[i].filter;
        matches = _realtimeText(jsonField(server, "event")) == mine.event &&
                  _realtimeText(jsonField(server, "schema")) == mine.schema &&
                  _realtimeText(jsonField(server, "table")) == mine.table &&
                  _realtimeText(jsonField(server, "filter")) == mine.filter &&
                  jsonField(server, "id").is_number_integer();
    }
    if (!matches) {
        // Closed rather than errored, so no rejoin follows: it would send the same bindings again.
        channel.state_ = RealtimeChannel::State::closed;
        channel._report(RealtimeSubscribeStatus::channelError,
                        "mismatch between server and client bindings for postgres changes");
        _send(channel.topic(), "phx_leave", Json::object(), _nextRef(), channel.joinRef_);
        return;
    }
    for (std::size_t i = 0; i < echoedCount; ++i) {
        channel.bindings_[i].serverId = echoed[i]["id"].get<std::int64_t>();
    }
    channel.state_ = RealtimeChannel::State::joined;
    channel.rejoinAttempts_ = 0;
    channel._report(RealtimeSubscribeStatus::subscribed);
}

// A binding fires when the server lists its id and its event and filter agree. With ids [12] and
// type "UPDATE", a binding "*" with id 12 fires, while an "INSERT" binding with id 11 does not.
// Event names are compared exactly, including case.
void RealtimeClient::_handleChange(RealtimeChannel& channel, const Json& payload) {
    const Json& ids = jsonField(payload, "ids");
    const Json& data = jsonField(payload, "data");
    if (!ids.is_array() || !data.is_object()) {
        return;
    }
    const std::string type = _realtimeText(jsonField(data, "type"));
    // A deleted row has no new values, so the filter is tested against the old ones.
    const Json& record = jsonField(data, type == "DELETE" ? "old_record" : "record");
    // Copies: a callback may remove the channel.
    const auto bindings = channel.bindings_;
    for (const auto& binding : bindings) {
        const bool listed = binding.serverId && std::any_of(ids.begin(), ids.end(), [&](const Json& id) {
                                return id.is_number_integer() && id.get<std::int64_t>() == *binding.serverId;
                            });
        const bool eventMatches = binding.filter.event == "*" || binding.filter.event == type;
        if (listed && eventMatches && _recordMatches(binding.filter.filter, record) && binding.callback) {
            binding.callback(data);
        }
    }
}

// Sends the new token to joined channels only and does not keep it. Later joins ask accessToken_,
// so that function must return the new token as well.
void RealtimeClient::setAuth(const std::string& accessToken) {
    for (const auto& channel : channels_) {
        if (channel->state_ == RealtimeChannel::State::joined) {
            _send(channel->topic(), "access_token", Json{{"access_token", accessToken}}, _nextRef(),
                  channel->joinRef_);
        }
    }
}

// Taking the pointer by value keeps the channel alive while the task waits. The wait ends with the
// server's reply, the leave timeout, a lost socket or the client's destruction, whichever comes
// first.
QCoro::Task<> RealtimeClient::removeChannel(std::shared_ptr<RealtimeChannel> channel) {
    if (!channel) {
        co_return;
    }
    const auto alive = life_.watch();
    channel->joinTimer_.cancel();
    channel->rejoinTimer_.cancel();
    const bool wasJoined = channel->state_ == RealtimeChannel::State::joined ||
                           channel->state_ == RealtimeChannel::State::joining;
    if (wasJoined && isConnected()) {
        // In this state changes are no longer delivered and a close frame is not reported a second
        // time.
        channel->state_ = RealtimeChannel::State::leaving;
        SharedResult<> replied;
        const std::string ref = _nextRef();
        leaveReplies_[ref] = [replied]() mutable { replied.setValue(); };
        _send(channel->topic(), "phx_leave", Json::object(), ref, channel->joinRef_);
        TimerHandle limit =
            clock_.schedule(options_.leaveTimeout, [replied]() mutable { replied.setValue(); });
        co_await replied.wait();
        limit.cancel();
        if (!alive.alive()) {
            // Only the channel is left here, so the closed status is not reported in this case.
            co_return;
        }
        // After a timeout the entry is still in the map; after a reply it is already gone and this
        // does nothing.
        leaveReplies_.erase(ref);
    }
    channel->state_ = RealtimeChannel::State::closed;
    channel->client_ = nullptr;
    std::erase(channels_, channel);
    // A channel that was neither joined nor joining is removed without a report.
    if (wasJoined) {
        channel->_report(RealtimeSubscribeStatus::closed);
    }
    // The last removal closes the connection. The reconnect timer must stop too, or it would open
    // a socket that no channel uses.
    if (channels_.empty()) {
        reconnectTimer_.cancel();
        heartbeatTimer_.cancel();
        socket_.reset();
    }
}

} // namespace varnelo
