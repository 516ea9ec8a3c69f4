#pragma once

#include "core/async/clock.h"
#include "core/json/json.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace varnelo::testing {

// One request as the fake received it.
struct FakeHttpRequest {
    QByteArray method;
    // The request target exactly as it came on the request line (path and query, still encoded).
    QByteArray target;
    // Decoded path, without the query.
    QString path;
    // The query exactly as sent (still percent-encoded).
    QByteArray rawQuery;
    // The query decoded, in order.
    std::vector<std::pair<QString, QString>> query;
    // Header lines as sent.
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Path parameters of the matched route ("{code}" gives "code").
    std::map<QString, QString> params;

    bool hasQuery(const QString& key) const;
    // The first value of `key`, decoded; empty when absent.
    QString queryValue(const QString& key) const;
    // The first header of that name (any case); empty when absent.
    QByteArray header(const QByteArray& name) const;
    QString param(const QString& name) const;
};

// Misbehaviours a reply can script.
enum class FakeFault {
    none,
    // Reads the request and never answers.
    noReply,
    // Sends the status line and headers (announcing the whole body), then nothing.
    headersOnly,
    // Sends the headers and the first `partialBytes` of the body, then nothing.
    partialBody,
    // The same, then closes the connection.
    partialBodyThenClose,
    // Resets the connection as soon as the request is read.
    reset,
    // Sends the headers and the first `partialBytes` of the body, then resets the connection.
    partialBodyThenReset,
    // A body without end, as fast as the client takes it: announced with a Content-Length far
    // beyond any cap, ...
    endlessBodyWithLength,
    // ... without a length (it would end when the connection closes), ...
    endlessBodyUntilClose,
    // ... or in chunks.
    endlessChunkedBody,
};

struct FakeReply {
    int status = 200;
    QByteArray contentType = "application/json; charset=utf-8";
    QByteArray body;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    // Waited on the fake's clock before the reply is sent.
    Duration latency{0};
    FakeFault fault = FakeFault::none;
    qsizetype partialBytes = 0;

    static FakeReply json(const Json& value, int status = 200);
    static FakeReply text(QByteArray body, QByteArray contentType = "text/plain; charset=utf-8");
    static FakeReply failure(FakeFault fault, qsizetype partialBytes = 0);
    FakeReply& after(Duration delay) {
        latency = delay;
        return *this;
    }
};

using FakeHandler = std::function<FakeReply(const FakeHttpRequest&)>;

// A small HTTP/1.1 server on a loopback port for tests, benchmarks and local runs: routes with
// default handlers, replies scripted per path (status, latency on the given clock, stalls, partial
// bodies, resets), and a log of every request. Keep-alive connections; one request at a time per
// connection.
class FakeHttpServer {
public:
    explicit FakeHttpServer(Clock& clock = Clock::system());
    virtual ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    bool listen(quint16 port = 0, const QHostAddress& address = QHostAddress::LocalHost);
    quint16 port() const;
    // "http://<listen address>:<port>" ("http://127.0.0.1:<port>" by default)
    QString baseUrl() const;

    // Default handler of the requests of `method` whose path matches `pattern`. In a pattern,
    // "{name}" matches one path segment, or the start of one before a fixed ending ("/{code}.js").
    void route(const QByteArray& method, const QString& pattern, FakeHandler handler);
    // Answers the next `times` requests (any method) whose path matches `pattern` with `reply`,
    // ahead of the routes; `times` -1 answers every one. Scripts are used in the order added.
    void script(const QString& pattern, FakeReply reply, int times = 1);
    void clearScripts();

    // Connections whose first request asks for a WebSocket upgrade are handed, unread, to `handler`
    // (which takes the socket over, for example with QWebSocketServer::handleConnection). The
    // upgrade request is logged like any other.
    void setUpgradeHandler(std::function<void(QTcpSocket*)> handler) { upgradeHandler_ = std::move(handler); }

    // Added to the latency of every reply of the routes (not of scripted replies).
    void setDefaultLatency(Duration latency) { defaultLatency_ = latency; }

    // Stops reading from new connections, so a client sending a large body stalls.
    void setStallRequests(bool stall);
    // The address of a listener whose connection backlog is full: a connection to it never
    // completes (Linux drops the SYN). Created on first use.
    QString stalledConnectBaseUrl();

    const std::vector<FakeHttpRequest>& requests() const { return requests_; }
    // Requests whose path matches `pattern`.
    int hits(const QString& pattern) const;
    std::vector<FakeHttpRequest> requestsTo(const QString& pattern) const;
    void clearRequests() { requests_.clear(); }
    // Requests read whose reply has not been sent yet (held by a latency), and the most there were
    // at once since the start or the last reset: how many requests a client keeps going together.
    int repliesInFlight() const { return *repliesInFlight_; }
    int peakRepliesInFlight() const { return peakRepliesInFlight_; }
    void resetPeakRepliesInFlight() { peakRepliesInFlight_ = *repliesInFlight_; }
    int openConnections() const;
    // Body bytes handed to the sockets by endless replies so far.
    qint64 streamedBytes() const { return *streamedBytes_; }

protected:
    Clock& clock() const { return clock_; }
    // Called after a route's handler made its reply, before the reply is sent (a server that keeps
    // its data commits here, as a real one commits before it answers).
    virtual void afterRoute(const FakeHttpRequest&) {}

private:
    struct Route;
    struct Script;
    struct Connection;

    void _accept();
    void _readFrom(Connection& connection);
    bool _handOverUpgrade(Connection& connection);
    void _process(Connection& connection);
    FakeReply _answer(FakeHttpRequest& request);
    void _deliver(QTcpSocket* socket, const FakeReply& reply, bool closeAfter);
    void _streamEndlessly(QTcpSocket* socket, bool chunked);

    Clock& clock_;
    std::unique_ptr<QTcpServer> server_;
    std::unique_ptr<QTcpServer> stalledServer_;
    std::vector<std::unique_ptr<QTcpSocket>> stalledFillers_;
    std::vector<Route> routes_;
    std::vector<Script> scripts_;
    std::map<QTcpSocket*, std::unique_ptr<Connection>> connections_;
    std::vector<FakeHttpRequest> requests_;
    bool stallRequests_ = false;
    Duration defaultLatency_{0};
    std::function<void(QTcpSocket*)> upgradeHandler_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<qint64> streamedBytes_ = std::make_shared<qint64>(0);
    std::shared_ptr<int> repliesInFlight_ = std::make_shared<int>(0);
    int peakRepliesInFlight_ = 0;
};

} // namespace varnelo::testing
